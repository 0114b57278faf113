#include "util/string/Utf8.h"

#include <cstring>

void MakeUtf8String(std::string& out, const char* text, size_t length, int* status) {
  if (text == nullptr) {
    out.clear();
    if (status != nullptr) *status = 0;
    return;
  }
  if (length == static_cast<size_t>(-1)) length = strlen(text);
  out.assign(text, length);
  if (status != nullptr) *status = 0;
}

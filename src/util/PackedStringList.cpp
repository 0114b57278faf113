#include "util/PackedStringList.h"

#include <cstring>

int FindStringIndex(const char* text, const char* list) {
  if (text == nullptr || list == nullptr) return -1;
  int index = 0;
  for (const char* entry = list; *entry != '\0'; entry += strlen(entry) + 1, ++index) {
    if (strcmp(entry, text) == 0) return index;
  }
  return -1;
}

#include "crypto/Secrets.h"

#include <cstring>
#include <utility>

namespace Secrets {

namespace {

constexpr unsigned char kWipePattern = 0xAA;

// Whether the text's bytes sit inside the std::string object (the small-string
// buffer), so that a move copies them instead of handing a buffer over.
bool IsInlineText(const std::string& text) {
  static const size_t inlineCapacity = std::string().capacity();
  return text.capacity() <= inlineCapacity;
}

}  // namespace

void WipeMemory(void* data, size_t length) {
  if (length == 0) return;
  memset(data, kWipePattern, length);
  // Tells the compiler the bytes are read afterwards, so that a wipe just
  // before the memory is freed or goes out of scope is not dropped as a dead
  // store.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

String::String(std::string&& text) {
  if (IsInlineText(text)) {
    text_.assign(text);
    WipeMemory(text.data(), text.size());
    text.clear();
  } else {
    text_ = std::move(text);
  }
}

void String::Wipe() {
  WipeMemory(text_.data(), text_.size());
}

std::string String::ToStored() const {
  return text_;
}

}  // namespace Secrets

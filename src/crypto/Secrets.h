#pragma once

#include <cstddef>
#include <string>

namespace Secrets {

// Sets every byte of [data, data + length) to 0xAA, the wipe pattern, in a way
// the compiler keeps even right before the memory is released. A length of 0
// writes nothing.
void WipeMemory(void* data, size_t length);

// A secret text that overwrites its bytes with the wipe pattern before they
// are released. Not copyable: every copy of a secret is one more buffer to
// wipe. Used by one thread at a time.
class String {
 public:
  // Takes the text over. A text short enough to live inside the std::string
  // object itself cannot hand its buffer over, so its bytes are copied and
  // wiped where they were: no clear copy stays behind in the source.
  explicit String(std::string&& text);
  ~String() { Wipe(); }
  String(const String&) = delete;
  String& operator=(const String&) = delete;

  // Overwrites the text with the wipe pattern; the length stays.
  void Wipe();

  const std::string& Text() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The form in which the agent stores the secret: the text itself while no
  // settings key is loaded. Cannot fail.
  std::string ToStored() const;

 private:
  std::string text_;
};

}  // namespace Secrets

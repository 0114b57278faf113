#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/BencEntity.h"

// Writes one bencoded value as compact JSON (dictionary keys in the order
// the dictionary keeps them, no white space) into a buffer that keeps
// kHeaderRoom bytes in front, so that a frame length can be put there without
// moving the text. While writing it keeps a copy for the log in which the
// value of every credential key (Bencoding::IsSensitiveKey, at any depth)
// reads "***"; the copy starts at the first such key, so a text without one
// costs nothing more. The text itself is never masked.
//
// A plain value of its user; one thread.
class BencJsonStreamWriter {
 public:
  static constexpr size_t kHeaderRoom = 40;

  explicit BencJsonStreamWriter(size_t initialCapacity = 1024);

  void Write(const BencEntity& value);

  // The JSON text written so far.
  std::string_view Text() const {
    return std::string_view(buffer_.data() + kHeaderRoom, size_ - kHeaderRoom);
  }
  // The whole buffer: kHeaderRoom bytes of room, then the text.
  char* Buffer() { return buffer_.data(); }
  size_t Size() const { return size_; }
  // The masked copy, when a credential key occurred.
  bool HasLogCopy() const { return logging_; }
  const std::string& LogCopy() const { return logCopy_; }
  // The text for the log: the masked copy, or the text when nothing needed
  // masking.
  std::string_view LogText() const { return logging_ ? std::string_view(logCopy_) : Text(); }

 private:
  void WriteValue(const BencEntity& value, int depth);
  void WriteString(std::string_view text);
  void Append(const char* data, size_t length);
  void Append(char c) { Append(&c, 1); }
  void Reserve(size_t more);

  std::vector<char> buffer_;
  size_t size_ = kHeaderRoom;
  std::string logCopy_;
  bool logging_ = false;
  // Above 0 while the value of a credential key is written.
  int masking_ = 0;
};

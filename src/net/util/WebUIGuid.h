#pragma once

#include <cstddef>
#include <string_view>

// The id of a web UI session: 20 characters of the 62 letters and digits and
// a terminating zero byte. The default value is all zero, the empty id, which
// no generated id equals. A plain value: it owns nothing and carries no lock.
class WebUIGuid {
 public:
  static constexpr size_t kLength = 20;
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

  WebUIGuid() = default;
  WebUIGuid(const WebUIGuid& other);
  WebUIGuid& operator=(const WebUIGuid& other);

  // Fills the characters from the kernel's secure generator, each drawn
  // evenly from the alphabet (bytes above the largest multiple of 62 are
  // drawn again). False, with the id left empty, when the generator fails.
  bool Generate();

  // Accepts exactly 20 alphabet characters followed by the end of text or
  // ';' (a cookie header's separator); anything else returns false and leaves
  // the id unchanged.
  bool Parse(std::string_view text);

  bool IsEmpty() const;
  // The 20 characters (the empty id gives 20 zero bytes).
  std::string_view View() const { return std::string_view(chars_, kLength); }
  const char* CString() const { return chars_; }

  bool operator==(const WebUIGuid& other) const;
  bool operator!=(const WebUIGuid& other) const { return !(*this == other); }
  bool operator<(const WebUIGuid& other) const;

 private:
  // Reports a terminator that is not zero (a value overwritten from outside).
  void CheckTerminator() const;

  char chars_[kLength + 1] = {};
};

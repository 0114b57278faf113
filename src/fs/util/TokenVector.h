#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/StringSerializable.h"

// A list of owned strings kept as one text with a one-byte separator: cipher
// lists and transport lists (";"), paths inside an unpacked archive ("/",
// WebPathVector). Splitting drops empty pieces without a word, so a token
// never holds the separator or is empty; there is no quoting or trimming. A
// value used by one thread at a time.
class TokenVector : public StringSerializable {
 public:
  TokenVector(std::string_view text, char separator);
  TokenVector(const std::vector<std::string>& tokens, char separator);

  // The tokens of text with the current separator, in place of the old ones.
  virtual void Assign(std::string_view text);
  // The tokens joined by the own separator, none in front.
  std::string ToString() const override { return Join(0, false); }

  // The first count tokens (all for 0) with one separator (the own one for 0)
  // between two of them, and one in front when leading is set: an empty list
  // with leading gives the separator alone.
  std::string Join(size_t count, bool leading, char separator = 0) const;

  size_t Size() const { return tokens_.size(); }
  bool IsEmpty() const { return tokens_.empty(); }
  const std::string& operator[](size_t index) const { return tokens_[index]; }
  const std::vector<std::string>& GetTokens() const { return tokens_; }
  char GetSeparator() const { return separator_; }

  // The same separator and the same tokens in the same order.
  bool operator==(const TokenVector& other) const {
    return separator_ == other.separator_ && tokens_ == other.tokens_;
  }

 private:
  std::vector<std::string> tokens_;
  char separator_;
};

// A path inside the web interface's archive while it is unpacked: tokens at
// "/", and whether the text began with "/". ToString never adds the leading
// "/"; GetPath does.
class WebPathVector : public TokenVector {
 public:
  WebPathVector() : TokenVector(std::string_view(), '/') {}
  explicit WebPathVector(std::string_view text)
      : TokenVector(text, '/'), absolute_(!text.empty() && text[0] == '/') {}

  bool IsAbsolute() const { return absolute_; }
  // The first count tokens (all for 0) joined by "/", after "/" when absolute.
  std::string GetPath(size_t count = 0) const { return Join(count, absolute_, '/'); }
  // "" for at most one token, else GetPath of all but the last.
  std::string GetParentPath() const { return Size() <= 1 ? std::string() : GetPath(Size() - 1); }

  bool operator==(const WebPathVector& other) const {
    return absolute_ == other.absolute_ && TokenVector::operator==(other);
  }

 private:
  bool absolute_ = false;
};

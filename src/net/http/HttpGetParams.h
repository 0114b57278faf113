#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The query of a URL text split into name and value pairs: values are
// URL-decoded ("+" a blank, "%41" an "A"), names are not; a parameter with an
// empty name or without "=" is skipped. Names, and values in HasValue, are
// compared without regard to ASCII case. Plain value of its thread.
class HttpGetParams {
 public:
  explicit HttpGetParams(const char* url);
  HttpGetParams(const HttpGetParams&) = delete;
  HttpGetParams& operator=(const HttpGetParams&) = delete;

  // The first value of name, or null.
  const char* Get(const char* name) const;
  // The value of the next parameter named name at or after *position, or
  // null; *position is left past the parameter examined last, so repeated
  // calls walk through repeated names.
  const char* GetNext(const char* name, int32_t* position) const;
  bool HasValue(const char* name, const char* value) const;
  int32_t Count() const { return count_; }

 private:
  static constexpr int32_t kInlinePairs = 7;
  struct Pair {
    uint32_t name;
    uint32_t value;
  };

  std::unique_ptr<char[]> text_;
  Pair inline_[kInlinePairs] = {};
  std::vector<Pair> heap_;
  Pair* positions_ = inline_;
  int32_t count_ = 0;
};

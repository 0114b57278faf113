#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/ErrorInfo.h"

// One enumeration of a paged listing, whatever the provider: every page's
// keys and the token it hands on pass here before the next page is asked
// for. The enumeration ends, with an error and one log line, on a token
// already sent in it (the same, alternating, any cycle), on a page that
// starts at or before the previous page's last key where the service lists
// in key order, and at a bound of pages or keys: a hostile or broken service
// cannot keep the caller listing for ever. Used by one thread.
class CloudEnumeration {
 public:
  static constexpr int32_t kMaxPages = 1000000;
  static constexpr uint64_t kMaxKeys = 10000000;

  // tag names the provider in the log line, listed what is listed; first
  // the token the first page is asked with (empty for none). keyOrdered:
  // the service lists in byte order of its keys, each page after the last.
  CloudEnumeration(std::string tag, std::string listed, bool keyOrdered,
                   const std::string& first = std::string());

  // Lower bounds (a listing of a few names of its own); bytes bounds the
  // answers of all pages together (Read), for a listing kept whole.
  void SetBounds(int32_t pages, uint64_t keys, uint64_t bytes = UINT64_MAX);
  // One key (or name, or rolled-up prefix) of the page just read.
  void Key(std::string_view key);
  // The bytes of the page's answer.
  void Read(uint64_t bytes) { bytes_ += bytes; }
  // The page is read; next asks for the one after it (empty: the last).
  // False, with GetError, when the enumeration ends here instead (and for
  // every page after that).
  bool EndPage(const std::string& next);
  const ErrorInfo& GetError() const { return error_; }
  int32_t Pages() const { return pages_; }

 private:
  bool Fail(const char* why);

  std::string tag_;
  std::string listed_;
  bool keyOrdered_;
  int32_t maxPages_ = kMaxPages;
  uint64_t maxKeys_ = kMaxKeys;
  uint64_t maxBytes_ = UINT64_MAX;
  uint64_t bytes_ = 0;
  // Hashes of the tokens sent: a token may be long, and a collision only
  // ends a listing early with an error.
  std::unordered_set<uint64_t> sent_;
  int32_t pages_ = 0;
  uint64_t keys_ = 0;
  bool pageHasKeys_ = false;
  std::string pageFirst_;
  std::string pageLast_;
  bool hasPrevious_ = false;
  std::string previousLast_;
  ErrorInfo error_;
};

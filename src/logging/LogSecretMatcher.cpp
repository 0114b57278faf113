#include "logging/LogSecretMatcher.h"

#include <string.h>

#include <algorithm>
#include <cstring>

namespace {

// Windows longer than this gain little and would not fit the shift table's
// bytes.
constexpr size_t kMostWindow = 64;

}  // namespace

LogSecretMatcher::LogSecretMatcher(std::vector<std::string> values) {
  std::erase_if(values, [](const std::string& value) { return value.size() < kLeastLength; });
  if (values.empty()) return;
  window_ = kMostWindow;
  for (const std::string& value : values) window_ = std::min(window_, value.size());
  const auto lastBlockHash = [this](const std::string& value) {
    return BlockHash(value.data() + window_ - 1);
  };
  std::sort(values.begin(), values.end(), [&](const std::string& a, const std::string& b) {
    return lastBlockHash(a) < lastBlockHash(b);
  });
  values_ = std::move(values);
  shift_.fill(static_cast<uint8_t>(window_ - kBlock + 1));
  for (const std::string& value : values_) {
    for (size_t end = kBlock; end <= window_; ++end) {
      const size_t hash = BlockHash(value.data() + end - 1);
      shift_[hash] = std::min<uint8_t>(shift_[hash], static_cast<uint8_t>(window_ - end));
    }
  }
  ends_.reserve(values_.size());
  for (const std::string& value : values_) {
    ends_.push_back(static_cast<uint16_t>(lastBlockHash(value)));
  }
}

LogSecretMatcher::~LogSecretMatcher() {
  for (std::string& value : values_) explicit_bzero(value.data(), value.size());
}

size_t LogSecretMatcher::LongestAt(const char* text, size_t length, size_t start,
                                   size_t hash) const {
  size_t longest = 0;
  const auto [first, last] = std::equal_range(ends_.begin(), ends_.end(), hash);
  for (auto at = first; at != last; ++at) {
    const std::string& value = values_[static_cast<size_t>(at - ends_.begin())];
    if (value.size() > longest && value.size() <= length - start &&
        memcmp(text + start, value.data(), value.size()) == 0) {
      longest = value.size();
    }
  }
  return longest;
}

size_t LogSecretMatcher::Mask(char* text, size_t length) const {
  if (window_ == 0 || length < window_) return length;
  // Bytes before read are final and end at written; what lies from read on
  // is still the original text, which the scan reads.
  size_t written = 0;
  size_t read = 0;
  size_t end = window_ - 1;
  while (end < length) {
    const size_t hash = BlockHash(text + end);
    const uint8_t shift = shift_[hash];
    if (shift != 0) {
      end += shift;
      continue;
    }
    const size_t start = end + 1 - window_;
    const size_t found = LongestAt(text, length, start, hash);
    if (found == 0) {
      ++end;
      continue;
    }
    memmove(text + written, text + read, start - read);
    written += start - read;
    memcpy(text + written, kMask, kMaskLength);
    written += kMaskLength;
    read = start + found;
    end = read + window_ - 1;
  }
  if (read == 0) return length;
  memmove(text + written, text + read, length - read);
  return written + (length - read);
}

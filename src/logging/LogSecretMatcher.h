#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A fixed set of secret values and the one pass that replaces each occurrence
// of any of them in a text by "***". Built once, then only read: any number of
// threads may mask with one matcher at the same time.
//
// The scan is a multi-pattern Horspool (Wu-Manber, blocks of three bytes): a
// window as long as the shortest value slides over the text, and the last
// three bytes of the window say how far it may jump; the values are compared
// only where those bytes end the shortest value's prefix of one of them. A
// line that holds no value costs about one table look-up per window length
// of its bytes.
class LogSecretMatcher {
 public:
  // What stands in for a value in a masked text.
  static constexpr char kMask[] = "***";
  static constexpr size_t kMaskLength = sizeof(kMask) - 1;
  // The shortest value a matcher takes; a longer mask than value could not
  // be written in place.
  static constexpr size_t kLeastLength = 4;

  // values: distinct, each at least kLeastLength bytes long.
  explicit LogSecretMatcher(std::vector<std::string> values);
  LogSecretMatcher(const LogSecretMatcher&) = delete;
  LogSecretMatcher& operator=(const LogSecretMatcher&) = delete;
  // Wipes the copies of the values.
  ~LogSecretMatcher();

  // Replaces, left to right, every occurrence of a value in the length bytes
  // at text (the longest where several begin at one byte) by kMask, moving
  // the rest down; the new length. Nothing is written when no value occurs.
  size_t Mask(char* text, size_t length) const;

 private:
  static constexpr size_t kBlock = 3;
  static constexpr size_t kTableBits = 15;
  static constexpr size_t kTableSize = size_t{1} << kTableBits;
  static_assert(kTableBits <= 16, "a block's hash is kept in 16 bits");

  // The hash of the block that ends at end.
  static size_t BlockHash(const char* end) {
    const auto byte = [end](int back) {
      return static_cast<size_t>(static_cast<unsigned char>(end[-back]));
    };
    return ((byte(2) << 10) ^ (byte(1) << 5) ^ byte(0)) & (kTableSize - 1);
  }
  // The longest value that begins at start in the length bytes at text and
  // whose window ends in the block of hash; 0 when none does.
  size_t LongestAt(const char* text, size_t length, size_t start, size_t hash) const;

  // Sorted by the hash of their window's last block, which ends_ holds (in
  // the same order): a window whose shift is 0 looks its values up there.
  std::vector<std::string> values_;
  std::vector<uint16_t> ends_;
  size_t window_ = 0;
  std::array<uint8_t, kTableSize> shift_{};
};

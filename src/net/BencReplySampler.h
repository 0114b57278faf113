#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "util/ByteVector.h"

// Reads a bencoded dictionary too long to hold, as it streams in, into one
// of at most a given number of bytes: the keys and values that fit as they
// come (a value that does not is left out) and, of the list under "peers",
// a sample of its entries (dictionaries with a 20-byte "p", the only ones a
// discovery reads), at most kMaxElements of them, drawn uniformly whatever
// their order: each element gets a random key and the smallest keys are
// kept while they fit. Whoever sends the reply chooses its order, not which
// entries are read.
//
// Reading stops at the first byte that breaks the encoding (or a string
// longer than what is left of the frame); what came whole before it stays.
// Memory: the bound, one element of at most kMaxElementBytes, and a little.
//
// Threads: any one at a time.
class BencReplySampler {
 public:
  static constexpr size_t kMaxElements = 4096;
  static constexpr size_t kMaxElementBytes = 64 * 1024;
  static constexpr size_t kMaxDepth = 64;

  // length: the frame's length; bound: what Take may return at most.
  BencReplySampler(size_t bound, uint64_t length);

  void Feed(std::span<const uint8_t> bytes);
  // The dictionary read; when the frame did not start as one, its first
  // bytes as they came (so that they are shown as what was received).
  ByteVector Take();

  // Elements of the list met whole, and of them those kept.
  uint64_t ElementsSeen() const { return seen_; }
  size_t ElementsKept() const { return kept_.size(); }
  bool Broken() const { return mode_ == Mode::kBroken; }

 private:
  enum class Mode { kValue, kInteger, kLength, kString, kDone, kBroken };
  enum class Capture { kNone, kKey, kValue, kElement };
  struct Level {
    bool dict;
    bool expectKey;
  };
  struct Kept {
    uint64_t key;
    std::string bytes;
  };

  void BeginValue(uint8_t first);
  void ValueEnded();
  void Append(const uint8_t* bytes, size_t length);
  void Offer();
  void Break() { mode_ = Mode::kBroken; }

  uint64_t left_;
  size_t othersBound_;
  size_t elementsBound_;
  Mode mode_ = Mode::kValue;
  std::vector<Level> levels_;
  bool started_ = false;
  std::string head_;
  // The value being read.
  uint64_t number_ = 0;
  size_t digits_ = 0;
  // What is being collected, from the stack height its value began at.
  Capture capture_ = Capture::kNone;
  size_t captureLevel_ = 0;
  bool overflow_ = false;
  std::string collected_;
  std::string key_;
  std::string keyBytes_;
  // The dictionary's other keys with their values, before and after the
  // list, and the list's kept elements (a heap on their keys).
  bool listSeen_ = false;
  bool inList_ = false;
  std::string before_;
  std::string after_;
  std::vector<Kept> kept_;
  size_t keptBytes_ = 0;
  uint64_t seen_ = 0;
  std::mt19937_64 random_;
};

/*
 * Scans a bencoded frame byte by byte with a state machine kept in members, so a frame may be
 * split anywhere between Feed calls. For a value inside the outer dictionary, BeginValue decides
 * whether to collect it, Append copies its bytes while they fit, and ValueEnded files the
 * collected text and flips the enclosing dictionary between key and value. Offer keeps the list's
 * random sample, and Take assembles the result.
 */
#include "net/BencReplySampler.h"

#include <algorithm>
#include <utility>

#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"
#include "util/Random.h"

namespace {

constexpr size_t kHeadBytes = 64;
// Counts the length prefix too: the longest key kept has 252 characters, as "252:" takes the other
// 4 bytes.
constexpr size_t kMaxKeyBytes = 256;
constexpr size_t kMaxOthersBytes = 16 * 1024;
// "d", "5:peersl", "e" and the closing "e".
constexpr size_t kFrameBytes = 11;
// A length or integer of more digits than these is no reply's.
constexpr size_t kMaxLengthDigits = 10;
constexpr size_t kMaxIntegerDigits = 21;
constexpr size_t kPeerIdBytes = 20;

bool IsDigit(uint8_t byte) {
  return byte >= '0' && byte <= '9';
}

bool WholeValue(const char* begin, size_t length) {
  BencEntity value;
  return Bencoding::ParseAll(begin, length, value, ParseBounds::kPeerPacket.treeBytes);
}

// An element the discovery reads at all: a dictionary with a 20-byte "p".
bool IsEntry(const std::string& bytes) {
  BencEntity value;
  if (!Bencoding::ParseAll(bytes.data(), bytes.size(), value, ParseBounds::kPeerPacket.treeBytes) ||
      !value.IsDict())
    return false;
  const BencEntity* id = value.AsDict().Find("p");
  return id != nullptr && id->IsString() && id->GetStringView().size() == kPeerIdBytes;
}

}  // namespace

// othersBound_ must be declared before elementsBound_, which is computed from it. A bound of
// 1048576 gives 16384 bytes to the other keys and 1048576 - 16384 - 11 = 1032181 to the list's
// elements.
BencReplySampler::BencReplySampler(size_t bound, uint64_t length)
    : left_(length),
      othersBound_(std::min(bound / 16, kMaxOthersBytes)),
      elementsBound_(bound > othersBound_ + kFrameBytes ? bound - othersBound_ - kFrameBytes : 0) {
  uint64_t seed = 0;
  RandomBytes(&seed, sizeof seed);
  random_.seed(seed);
}

void BencReplySampler::Feed(std::span<const uint8_t> bytes) {
  if (head_.size() < kHeadBytes) {
    head_.append(reinterpret_cast<const char*>(bytes.data()),
                 std::min(bytes.size(), kHeadBytes - head_.size()));
  }
  // What is left of the frame after these bytes.
  left_ -= std::min<uint64_t>(left_, bytes.size());
  const uint8_t* at = bytes.data();
  const uint8_t* const end = at + bytes.size();
  while (at < end && mode_ != Mode::kDone && mode_ != Mode::kBroken) {
    switch (mode_) {
      case Mode::kString: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(number_, end - at));
        Append(at, take);
        at += take;
        number_ -= take;
        if (number_ == 0) {
          mode_ = Mode::kValue;
          ValueEnded();
        }
        break;
      }
      case Mode::kInteger: {
        const uint8_t byte = *at++;
        Append(&byte, 1);
        if (byte == 'e' && digits_ != 0) {
          mode_ = Mode::kValue;
          ValueEnded();
        } else if (!(IsDigit(byte) || (byte == '-' && digits_ == 0)) ||
                   ++digits_ > kMaxIntegerDigits) {
          Break();
        }
        break;
      }
      // left_ already excludes this whole chunk, so the length check adds back its unread rest,
      // end - at. An eleventh digit fails the first test and, not being a colon, breaks the
      // reading. A zero length ends the value here, as kString would act only once another byte
      // came.
      case Mode::kLength: {
        const uint8_t byte = *at++;
        Append(&byte, 1);
        if (IsDigit(byte) && ++digits_ <= kMaxLengthDigits) {
          number_ = number_ * 10 + (byte - '0');
        } else if (byte != ':') {
          Break();
        } else if (number_ > left_ + static_cast<uint64_t>(end - at)) {
          // A length beyond the frame's data.
          Break();
        } else if (number_ == 0) {
          mode_ = Mode::kValue;
          ValueEnded();
        } else {
          mode_ = Mode::kString;
        }
        break;
      }
      case Mode::kValue: {
        const uint8_t byte = *at++;
        if (!started_) {
          started_ = true;
          if (byte != 'd') {
            Break();
            break;
          }
        }
        if (byte == 'e') {
          // A key without its value, as in "d1:ae", breaks the reading.
          if (levels_.back().dict && !levels_.back().expectKey) {
            Break();
            break;
          }
          // The closing byte is collected before the level is popped; ValueEnded runs after the
          // pop, so that it sees the height the container began at.
          Append(&byte, 1);
          if (inList_ && levels_.size() == 2) inList_ = false;
          levels_.pop_back();
          if (levels_.empty()) {
            mode_ = Mode::kDone;
          } else {
            ValueEnded();
          }
          break;
        }
        if (!levels_.empty() && levels_.back().dict && levels_.back().expectKey && !IsDigit(byte)) {
          Break();
          break;
        }
        BeginValue(byte);
        if (byte == 'd' || byte == 'l') {
          if (levels_.size() >= kMaxDepth) {
            Break();
            break;
          }
          Append(&byte, 1);
          levels_.push_back({byte == 'd', true});
        } else if (byte == 'i') {
          Append(&byte, 1);
          mode_ = Mode::kInteger;
          digits_ = 0;
        } else if (IsDigit(byte)) {
          Append(&byte, 1);
          mode_ = Mode::kLength;
          number_ = byte - '0';
          digits_ = 1;
        } else {
          Break();
        }
        break;
      }
      case Mode::kDone:
      case Mode::kBroken:
        break;
    }
  }
}

void BencReplySampler::BeginValue(uint8_t first) {
  if (capture_ != Capture::kNone || levels_.empty()) return;
  const size_t height = levels_.size();
  collected_.clear();
  overflow_ = false;
  if (height == 1 && levels_[0].expectKey) {
    capture_ = Capture::kKey;
  } else if (height == 1) {
    if (key_ == "peers") {
      // The list is sampled; a second one under the same key is left out.
      if (!listSeen_ && first == 'l') {
        listSeen_ = true;
        inList_ = true;
      }
      return;
    }
    // The key goes in front of its value, so both count against othersBound_ and are kept or
    // dropped together. keyBytes_ is empty only when the key outgrew its room, and the value is
    // then skipped.
    capture_ = Capture::kValue;
    collected_ = keyBytes_;
    overflow_ = keyBytes_.empty();
  } else if (height == 2 && inList_) {
    capture_ = Capture::kElement;
  } else {
    return;
  }
  captureLevel_ = height;
}

void BencReplySampler::Append(const uint8_t* bytes, size_t length) {
  if (capture_ == Capture::kNone || overflow_) return;
  size_t room = 0;
  switch (capture_) {
    case Capture::kKey:
      room = kMaxKeyBytes;
      break;
    case Capture::kValue:
      room = othersBound_ - std::min(othersBound_, before_.size() + after_.size());
      break;
    case Capture::kElement:
      room = std::min(kMaxElementBytes, elementsBound_);
      break;
    case Capture::kNone:
      break;
  }
  // One byte too many drops the whole value, so no cut piece is filed; overflow_ then ignores the
  // rest until the next capture.
  if (collected_.size() + length > room) {
    overflow_ = true;
    collected_.clear();
    return;
  }
  collected_.append(reinterpret_cast<const char*>(bytes), length);
}

void BencReplySampler::ValueEnded() {
  // Nested values end at a greater height: an element captured at 2 ignores its own keys, which
  // end at 3, and is filed when its closing byte brings the stack back to 2.
  if (capture_ != Capture::kNone && levels_.size() == captureLevel_) {
    switch (capture_) {
      case Capture::kKey:
        keyBytes_ = overflow_ ? std::string() : collected_;
        key_ = overflow_ ? std::string() : collected_.substr(collected_.find(':') + 1);
        break;
      case Capture::kValue:
        if (!overflow_ && WholeValue(collected_.data() + keyBytes_.size(),
                                     collected_.size() - keyBytes_.size())) {
          (listSeen_ ? after_ : before_) += collected_;
        }
        break;
      case Capture::kElement:
        ++seen_;
        if (!overflow_ && !collected_.empty() && collected_[0] == 'd') Offer();
        break;
      case Capture::kNone:
        break;
    }
    capture_ = Capture::kNone;
    collected_.clear();
  }
  // There is a container here on every call: the first byte had to open the outer dictionary, and
  // closing that one goes to kDone instead.
  Level& container = levels_.back();
  if (container.dict) container.expectKey = !container.expectKey;
}

void BencReplySampler::Offer() {
  const auto later = [](const Kept& a, const Kept& b) { return a.key < b.key; };
  const uint64_t key = random_();
  // kept_ is a max-heap with its largest key in front. With 4096 elements kept, a key not below
  // the front one could not stay, so it is refused before parsing.
  if (kept_.size() >= kMaxElements && key >= kept_.front().key) return;
  // Only an element that would be kept is parsed: a few per kept one once
  // the sample is full, and never more bytes than the list holds.
  if (!IsEntry(collected_)) return;
  keptBytes_ += collected_.size();
  // A copy of its own size: the collecting buffer keeps the room a longer
  // element before it grew, which would otherwise go with every kept entry.
  kept_.push_back({key, std::string(collected_)});
  std::push_heap(kept_.begin(), kept_.end(), later);
  // The newcomer may itself be popped. Append held it to elementsBound_, so at least one element
  // remains when the loop ends.
  while (kept_.size() > kMaxElements || keptBytes_ > elementsBound_) {
    std::pop_heap(kept_.begin(), kept_.end(), later);
    keptBytes_ -= kept_.back().bytes.size();
    kept_.pop_back();
  }
}

ByteVector BencReplySampler::Take() {
  // levels_ is empty after a finished dictionary as well; mode_ tells that from a first byte other
  // than 'd'.
  if (!started_ || (levels_.empty() && mode_ == Mode::kBroken)) {
    return ByteVector(head_.data(), head_.size());
  }
  // The closing bytes are written here whether or not the frame's own came, so a broken or
  // unfinished frame still yields a closed dictionary, without the value being collected at that
  // point.
  std::string out = "d" + before_;
  if (listSeen_) {
    out += "5:peersl";
    for (const Kept& element : kept_) out += element.bytes;
    out += "e";
  }
  out += after_;
  out += "e";
  return ByteVector(out.data(), out.size());
}

// The zlib-compressed form of bencoding: written through a 1024-byte staging
// buffer into a growing packet block, read through a 1024-byte inflate window.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/UnexpectedErrors.h"
#include "logging/Log.h"
#include "util/Bencoding.h"
#include "util/BencodingReader.h"
#include "util/BencodingWriter.h"

namespace {

constexpr size_t kStageSize = 1024;
constexpr size_t kWindowSize = 1024;
// zlib counts input and output in 32-bit words.
constexpr size_t kMaxZlibCount = std::numeric_limits<uInt>::max();

// Collects the writer's pieces and hands them to deflate a stage at a time,
// the compressed bytes going straight into the packet buffer.
class DeflateSink {
 public:
  explicit DeflateSink(PacketBuffer& out) : out_(out) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    // Only memory can fail here, and the writers end the process when
    // memory fails.
    if (deflateInit(&stream_, Z_DEFAULT_COMPRESSION) != Z_OK) ASSERT_FATAL();
  }
  ~DeflateSink() { deflateEnd(&stream_); }
  DeflateSink(const DeflateSink&) = delete;
  DeflateSink& operator=(const DeflateSink&) = delete;

  void Append(const char* bytes, size_t length) {
    while (length > 0 && !failed_) {
      const size_t take = std::min(length, kStageSize - staged_);
      memcpy(stage_ + staged_, bytes, take);
      staged_ += take;
      bytes += take;
      length -= take;
      if (staged_ == kStageSize) Deflate(Z_NO_FLUSH);
    }
  }

  void Finish() {
    if (!failed_) Deflate(Z_FINISH);
  }

 private:
  // Hands the stage to deflate; with Z_FINISH, until the stream ends. A
  // deflate error keeps what was compressed so far and drops the rest.
  void Deflate(int flush) {
    stream_.next_in = stage_;
    stream_.avail_in = static_cast<uInt>(staged_);
    for (;;) {
      out_.EnsureRoom(1);
      const size_t room = std::min(out_.Room(), kMaxZlibCount);
      stream_.next_out = out_.WritePosition();
      stream_.avail_out = static_cast<uInt>(room);
      const int status = deflate(&stream_, flush);
      out_.Advance(room - stream_.avail_out);
      if (status == Z_STREAM_END) break;
      if ((status != Z_OK && status != Z_BUF_ERROR) || (status == Z_BUF_ERROR && room != 0)) {
        failed_ = true;
        break;
      }
      if (flush == Z_NO_FLUSH && stream_.avail_in == 0) break;
    }
    staged_ = 0;
  }

  PacketBuffer& out_;
  z_stream stream_{};
  unsigned char stage_[kStageSize];
  size_t staged_ = 0;
  bool failed_ = false;
};

// The inflated content seen through a fixed window: memory stays the same
// whatever the message's size, apart from the value being built.
class InflatingInput {
 public:
  InflatingInput(const void* data, size_t length, size_t maxInflated)
      : input_(static_cast<const unsigned char*>(data)), inputLeft_(length), budget_(maxInflated) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    stream_.next_in = Z_NULL;
    stream_.avail_in = 0;
    ready_ = inflateInit(&stream_) == Z_OK;
    if (!ready_) ended_ = true;
  }
  ~InflatingInput() {
    if (ready_) inflateEnd(&stream_);
  }
  InflatingInput(const InflatingInput&) = delete;
  InflatingInput& operator=(const InflatingInput&) = delete;

  bool HasByte() { return position_ != end_ || Refill(); }
  char Peek() const { return window_[position_]; }
  void Skip() { ++position_; }

  bool ReadInteger(int64_t& value) {
    const BencodingTokens::Token token = ScanToken(&BencodingTokens::ScanInteger);
    if (token.scan != BencodingTokens::Scan::kDone) return false;
    value = token.value;
    position_ += token.consumed;
    return true;
  }

  bool ReadLength(uint64_t& length) {
    const BencodingTokens::Token token = ScanToken(&BencodingTokens::ScanLength);
    if (token.scan != BencodingTokens::Scan::kDone) return false;
    length = static_cast<uint64_t>(token.value);
    position_ += token.consumed;
    return true;
  }

  bool ReadString(uint64_t length, BencEntity& out) {
    std::string text;
    if (!ReadBytes(length, text)) return false;
    out.TakeString(std::move(text));
    return true;
  }

  bool ReadKey(uint64_t length, std::string& key) { return ReadBytes(length, key); }

  // Inflates what is left of the stream, within the budget, dropping it.
  // True when the stream ended as zlib defines it, checksum included.
  bool FinishStream() {
    while (!ended_) {
      position_ = end_;
      Refill();
    }
    return complete_;
  }

 private:
  using Scanner = BencodingTokens::Token (*)(const char*, const char*, bool);

  // A number token is read whole from the window: when it runs to the
  // window's end, the unread bytes move to the front and the window is
  // filled up. A token longer than the whole window fails.
  BencodingTokens::Token ScanToken(Scanner scan) {
    for (;;) {
      const BencodingTokens::Token token = scan(window_ + position_, window_ + end_, ended_);
      if (token.scan != BencodingTokens::Scan::kNeedMore) return token;
      if (position_ == 0 && end_ == kWindowSize) return {BencodingTokens::Scan::kFailed, 0, 0};
      Refill();
    }
  }

  // Bytes arrive as inflate gives them; nothing is reserved up front, so a
  // declared length costs memory only once the bytes are there.
  bool ReadBytes(uint64_t length, std::string& out) {
    const uint64_t inWindow = end_ - position_;
    if (length > inWindow && length - inWindow > (ended_ ? 0 : budget_)) return false;
    while (length > 0) {
      if (position_ == end_ && !Refill()) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(length, end_ - position_));
      out.append(window_ + position_, take);
      position_ += take;
      length -= take;
    }
    return true;
  }

  // Moves the unread bytes to the front and inflates into the rest of the
  // window. False when no byte was added; then either the window is full or
  // the input has ended (ended_), cleanly or not.
  bool Refill() {
    if (position_ != 0) {
      memmove(window_, window_ + position_, end_ - position_);
      end_ -= position_;
      position_ = 0;
    }
    const size_t before = end_;
    while (!ended_ && end_ == before && end_ < kWindowSize) InflateOnce();
    return end_ != before;
  }

  void InflateOnce() {
    if (stream_.avail_in == 0 && inputLeft_ != 0) {
      const size_t chunk = std::min(inputLeft_, kMaxZlibCount);
      stream_.next_in = const_cast<Bytef*>(input_);
      stream_.avail_in = static_cast<uInt>(chunk);
      input_ += chunk;
      inputLeft_ -= chunk;
    }
    // One byte past the budget shows content that is too long, while a
    // stream that ends right at the budget can still be seen to end.
    const size_t windowRoom = kWindowSize - end_;
    const size_t room = budget_ < windowRoom ? static_cast<size_t>(budget_) + 1 : windowRoom;
    const uInt inputBefore = stream_.avail_in;
    stream_.next_out = reinterpret_cast<Bytef*>(window_ + end_);
    stream_.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream_, Z_FINISH);
    const size_t produced = room - stream_.avail_out;
    if (produced > budget_) {
      end_ += static_cast<size_t>(budget_);
      budget_ = 0;
      ended_ = true;
      return;
    }
    end_ += produced;
    budget_ -= produced;
    if (status == Z_STREAM_END) {
      ended_ = complete_ = true;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      ended_ = true;
    } else if (produced == 0 && stream_.avail_in == inputBefore && inputLeft_ == 0) {
      // Truncated: zlib wants input that will never come.
      ended_ = true;
    }
  }

  z_stream stream_{};
  const unsigned char* input_;
  size_t inputLeft_;
  // Bytes that may still be inflated.
  uint64_t budget_;
  char window_[kWindowSize];
  size_t position_ = 0;
  size_t end_ = 0;
  bool ready_ = false;
  bool ended_ = false;
  bool complete_ = false;
};

}  // namespace

namespace Bencoding {

PacketSpan SerializeCompressed(const BencEntity& value, size_t capacity, size_t headroom) {
  PacketBuffer out(capacity, PacketBuffer::HeapAllocator(headroom));
  {
    DeflateSink sink(out);
    BencodingWriter<DeflateSink>(sink).Write(value);
    sink.Finish();
  }
  return out.Finish();
}

BencEntity& ParseCompressed(BencEntity& out, const void* data, size_t length,
                            size_t maxInflatedSize, size_t maxTreeBytes) {
  InflatingInput input(data, length, maxInflatedSize);
  BencEntity value;
  // The stream is read to its end: a value is taken only from a stream that
  // is whole and undamaged.
  const bool parsed =
      BencodingReader<InflatingInput>(input, maxTreeBytes).ReadValue(value) && input.FinishStream();
  if (!parsed) {
    UnexpectedErrors::Check(UnexpectedErrors::kBencodingDecode);
    value.FreeMembers();
  }
  out = std::move(value);
  return out;
}

}  // namespace Bencoding

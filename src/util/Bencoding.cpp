#include "util/Bencoding.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/UnexpectedErrors.h"
#include "util/BencodedDict.h"
#include "util/BencodingReader.h"
#include "util/BencodingWriter.h"

namespace {

constexpr size_t kSerializeReserve = 4096;
// The free room in front of SerializeReserved's data beyond what the caller asks.
constexpr size_t kReservedSlack = 40;

// Appends through a raw pointer: the vector is grown ahead a step at a time
// and cut back to what was written when the sink goes.
class ByteVectorSink {
 public:
  explicit ByteVectorSink(ByteVector& out) : out_(out), used_(out.size()) {}
  ~ByteVectorSink() { out_.resize(used_); }
  ByteVectorSink(const ByteVectorSink&) = delete;
  ByteVectorSink& operator=(const ByteVectorSink&) = delete;

  void Append(const char* bytes, size_t length) {
    if (length > out_.size() - used_) Grow(length);
    memcpy(out_.data() + used_, bytes, length);
    used_ += length;
  }

 private:
  // Bytes made writable at a time, so that small messages stay small.
  static constexpr size_t kGrowStep = 4096;

  void Grow(size_t length) {
    if (length > out_.capacity() - used_) {
      out_.reserve(std::max(used_ + length, 2 * out_.capacity()));
    }
    out_.resize(std::min(out_.capacity(), used_ + std::max(length, kGrowStep)));
  }

  ByteVector& out_;
  size_t used_;
};

template <bool kInPlace>
const char* ParseFlat(const char* begin, const char* end, BencEntity& out, size_t maxTreeBytes) {
  BencodingFlatInput<kInPlace> input(begin, end);
  BencEntity value;
  if (!BencodingReader<BencodingFlatInput<kInPlace>>(input, maxTreeBytes).ReadValue(value)) {
    UnexpectedErrors::Check(UnexpectedErrors::kBencodingDecode);
    out.FreeMembers();
    return nullptr;
  }
  if (value.GetKind() != BENC_NONE) out = std::move(value);
  return input.Position();
}

}  // namespace

namespace Bencoding {

void SerializeTo(ByteVector& out, const BencEntity& value) {
  ByteVectorSink sink(out);
  BencodingWriter<ByteVectorSink>(sink).Write(value);
}

ByteVector Serialize(const BencEntity& value) {
  ByteVector out;
  out.reserve(kSerializeReserve);
  SerializeTo(out, value);
  return out;
}

const char* Parse(const char* begin, BencEntity& out, const char* end, size_t maxTreeBytes) {
  return ParseFlat<false>(begin, end, out, maxTreeBytes);
}

bool ParseAll(const char* data, size_t length, BencEntity& out, size_t maxTreeBytes) {
  const char* end = data + length;
  return Parse(data, out, end, maxTreeBytes) == end;
}

const char* ParseByteVector(const ByteVector& bytes, BencEntity& out, size_t maxTreeBytes) {
  if (bytes.empty()) return nullptr;
  const char* data = reinterpret_cast<const char*>(bytes.data());
  return Parse(data, out, data + bytes.size(), maxTreeBytes);
}

const char* ParseInPlace(const char* data, size_t length, BencEntity& out, size_t maxTreeBytes) {
  return ParseFlat<true>(data, data + length, out, maxTreeBytes);
}

PacketSpan SerializeReserved(const BencEntity& value, size_t capacity, size_t reserved) {
  PacketBuffer buffer(capacity, PacketBuffer::HeapAllocator(reserved + kReservedSlack));
  BencodedDict::SerializeToSpan(buffer, value);
  return buffer.Finish();
}

}  // namespace Bencoding

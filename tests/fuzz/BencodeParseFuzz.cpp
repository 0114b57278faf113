// The bencode parsers on arbitrary bytes: the copying and in-place parsers
// must agree, what they read must write and read back the same, and the
// compressed parser must read the same value from the bytes deflated (and
// never crash on the raw bytes taken as a zlib stream).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/Bencoding.h"

namespace {

// Small, so that the fuzzer also reaches the bound.
constexpr size_t kInflateBound = 64 * 1024;
// The compressed parser reads a number token whole from its 1024-byte window;
// longer runs of digits (leading zeros) are read only by the flat parsers.
constexpr size_t kLongestWindowToken = 1000;

void Require(bool condition) {
  if (!condition) abort();
}

bool HasLongNumberToken(const char* data, size_t size) {
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    const bool numeric = (data[i] >= '0' && data[i] <= '9') || data[i] == '-';
    run = numeric ? run + 1 : 0;
    if (run >= kLongestWindowToken) return true;
  }
  return false;
}

std::string Deflated(const char* data, size_t size) {
  uLongf length = compressBound(size);
  std::string out(length, '\0');
  Require(compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                    reinterpret_cast<const Bytef*>(data), size, Z_BEST_SPEED) == Z_OK);
  out.resize(length);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const char* data = reinterpret_cast<const char*>(bytes);

  BencEntity copied;
  const char* copiedEnd = Bencoding::Parse(data, copied, data + size);
  BencEntity viewed;
  const char* viewedEnd = Bencoding::ParseInPlace(data, size, viewed);
  Require(copiedEnd == viewedEnd);
  Require(copied.Equals(viewed) ||
          (copied.GetKind() == BENC_NONE && viewed.GetKind() == BENC_NONE));

  if (copiedEnd != nullptr && copied.GetKind() != BENC_NONE) {
    const ByteVector written = Bencoding::Serialize(copied);
    BencEntity again;
    Require(
        Bencoding::ParseAll(reinterpret_cast<const char*>(written.data()), written.size(), again));
    Require(again.Equals(copied));
  }

  BencEntity raw;
  Bencoding::ParseCompressed(raw, bytes, size, kInflateBound);

  if (size <= kInflateBound && !HasLongNumberToken(data, size)) {
    const std::string stream = Deflated(data, size);
    BencEntity inflated;
    Bencoding::ParseCompressed(inflated, stream.data(), stream.size(), kInflateBound);
    if (copiedEnd == nullptr) {
      Require(inflated.GetKind() == BENC_NONE);
    } else {
      Require(inflated.Equals(copied) ||
              (inflated.GetKind() == BENC_NONE && copied.GetKind() == BENC_NONE));
    }
  }
  return 0;
}

// Availability records come from peers: every version's reader must take any
// bytes, item after item to the first invalid one, without a crash.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/AvailabilityInfo.h"
#include "core/HashProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int version = 1; version <= 4; ++version) {
    std::unique_ptr<AvailabilityInfo> reader = AvailabilityInfo::CreateReader(
        version, ByteVector(), ByteVector(data, size), &Sha1Provider::Instance());
    uint64_t last = 0;
    while (reader->ReadItem().valid) {
      // Each valid item consumes bits, and never more than the record holds.
      if (reader->GetReadPosition() <= last || reader->GetReadPosition() > uint64_t{size} * 8) {
        __builtin_trap();
      }
      last = reader->GetReadPosition();
    }
    reader->GetDigest();
  }
  return 0;
}

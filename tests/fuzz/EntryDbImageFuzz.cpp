// The database image reader on arbitrary rows. The stored CRC is set to what
// the row's path calls for, so that the reader gets past that check; an
// accepted image must write back to the same bytes and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"

namespace {

constexpr const char* kPath = "dir/name";

void Require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  ByteVector image(bytes, size);
  if (size >= 16) {
    const uint64_t crc = SyncFileEntry::ComputeDbCrc(image.data(), size, kPath, '/');
    std::memcpy(image.data() + 8, &crc, sizeof(crc));
  }
  const ShareContext share;
  const PathVector path = PathVector::FromString(kPath, '/');
  SyncFileEntry entry;
  const uint64_t crc = SyncFileEntry::ComputeDbCrc(image.data(), image.size(), kPath, '/');
  if (!SyncFileEntry::ConstructFromDb(entry, image.data(), image.size(), crc, share, path)) {
    Require(entry.GetState() == SyncFileEntry::kStateInvalid && entry.GetExtraMask() == 0);
    return 0;
  }
  ByteVector written;
  SyncFileEntry::SerializeForDb(entry, written);
  SyncFileEntry again;
  Require(SyncFileEntry::ConstructFromDb(
      again, written.data(), written.size(),
      SyncFileEntry::ComputeDbCrc(written.data(), written.size(), kPath, '/'), share, path));
  ByteVector rewritten;
  SyncFileEntry::SerializeForDb(again, rewritten);
  Require(rewritten == written);
  return 0;
}

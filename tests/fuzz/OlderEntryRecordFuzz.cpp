// The reader of older folder databases' entry records on arbitrary bytes: a
// record it accepts must make an entry whose database image reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/PeerID.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"

namespace {

constexpr const char* kPath = "dir/name";

void Require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  ShareContext share;
  share.peerIds = std::make_shared<PeerIDStorage>(nullptr);
  share.pieces = std::make_shared<PiecesStorage>();
  share.acls = std::make_shared<FSAclStorage>();
  const PathVector path = PathVector::FromString(kPath, '/');
  uint64_t counter = 1;
  SyncFileEntry entry;
  if (!SyncFileEntry::ConstructFromBinSerializer(entry, bytes, size, counter, share, path)) {
    return 0;
  }
  ByteVector image;
  SyncFileEntry::SerializeForDb(entry, image);
  SyncFileEntry read;
  Require(SyncFileEntry::ConstructFromDb(
      read, image.data(), image.size(),
      SyncFileEntry::ComputeDbCrc(image.data(), image.size(), kPath, '/'), share, path));
  return 0;
}

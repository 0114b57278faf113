// The bencoded form of an entry from a peer on arbitrary bytes: the reader
// either refuses the dictionary or gives an entry whose own form reads back to
// the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/PeerID.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/Bencoding.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

ShareContext MakeShare() {
  ShareContext share;
  share.peerIds = std::make_shared<PeerIDStorage>(nullptr);
  share.acls = std::make_shared<FSAclStorage>();
  return share;
}

ByteVector Written(const SyncFileEntry& entry, const ShareContext& share) {
  BencEntity dict(BENC_DICT);
  entry.SerializeToBencode(dict, share);
  return Bencoding::Serialize(dict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ShareContext share = MakeShare();

  BencEntity dict;
  if (!Bencoding::ParseAll(reinterpret_cast<const char*>(data), size, dict) || !dict.IsDict()) {
    return 0;
  }
  const SyncFileEntry entry = SyncFileEntry::FromBencode(share, dict);
  if (entry.GetState() == SyncFileEntry::kStateInvalid) return 0;

  const ByteVector written = Written(entry, share);
  BencEntity writtenDict;
  Require(Bencoding::ParseAll(reinterpret_cast<const char*>(written.data()), written.size(),
                              writtenDict));
  const SyncFileEntry again = SyncFileEntry::FromBencode(share, writtenDict);
  Require(again.GetState() == entry.GetState());
  Require(again.GetPath('/') == entry.GetPath('/'));
  Require(Written(again, share) == written);
  return 0;
}

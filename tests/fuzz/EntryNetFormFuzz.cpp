// The network form of an entry from a peer on arbitrary bytes: the reader
// either refuses them or gives an entry whose own network form reads back to
// the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/PeerID.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/PeerIDStorage.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

// A share whose sender is index 1 and maps its owner indexes 0 to 3 and its
// ACL ids 0 to 3 to ours.
ShareContext MakeShare(const PeerID& sender) {
  ShareContext share;
  share.peerIds = std::make_shared<PeerIDStorage>(nullptr);
  share.acls = std::make_shared<FSAclStorage>();
  share.conversionTables = std::make_shared<ConversionTableStorage>();
  const uint32_t column = share.peerIds->Add(sender).first;
  for (uint32_t index = 0; index < 4; ++index) {
    share.conversionTables->Set(ConversionTableStorage::kOwnerRow, column, index, index);
    share.conversionTables->Set(ConversionTableStorage::kAclRow, column, index, index);
  }
  return share;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PeerID sender = PeerID::FromBytes(std::string(20, 'S').data(), 20);
  static const ShareContext share = MakeShare(sender);

  const SyncFileEntry entry = SyncFileEntry::FromNet(share, data, size, sender, nullptr);
  if (entry.GetState() == SyncFileEntry::kStateInvalid) return 0;

  ByteVector written;
  entry.SerializeToNet(written);
  const SyncFileEntry again =
      SyncFileEntry::FromNet(share, written.data(), written.size(), sender, &entry);
  Require(again.GetState() == entry.GetState());
  Require(again.GetPath('/') == entry.GetPath('/'));
  ByteVector rewritten;
  again.SerializeToNet(rewritten);
  Require(rewritten == written);
  return 0;
}

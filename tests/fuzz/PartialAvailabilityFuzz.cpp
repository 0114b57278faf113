// Availability messages come from peers: whatever the dictionary holds, and
// whatever bytes its "bitlist" carries against a request this agent made,
// processing answers or applies without a crash.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PartialFilesAvailability.h"
#include "core/PeerVersion.h"
#include "core/TransferSettings.h"
#include "crypto/Secrets.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// A folder of a few files and folders, made once.
struct PartialFuzzFolder {
  PartialFuzzFolder() {
    auto settingsRoot = std::make_shared<TransferSettings>(nullptr);
    TransferSettings::RegisterDefaults(*settingsRoot);
    auto share = std::make_shared<ShareContext>();
    share->key =
        FolderKey::FromSecretString(Secrets::String("AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"), 1);
    share->peerIds = std::make_shared<PeerIDStorage>(share->key);
    share->pieces = std::make_shared<PiecesStorage>();
    controller = std::make_shared<SyncFilesController>(
        std::make_shared<TransferSettings>(settingsRoot), share);
    controller->InitEntryTrees(share, '/');
    uint64_t inode = 1;
    for (const char* folder : {"a", "a/b"}) {
      SyncFileEntry detached(*share, PathVector::FromString(folder, '/'),
                             SyncFileEntry::kTypeFolder);
      controller->GetTree().InsertEntryCopy(detached)->SetInode(inode++);
    }
    for (const char* file : {"a/x", "a/b/y", "z"}) {
      SyncFileEntry detached(*share, PathVector::FromString(file, '/'),
                             ByteVector(std::string(20, 'h').data(), 20), 4, 4 * 16384,
                             SyncFileEntry::kTypeFile);
      detached.SetOTime(6);
      SyncFileEntry* entry = controller->GetTree().InsertEntryCopy(detached);
      entry->SetInode(inode++);
      entry->SetHavePieces(2);
    }
  }

  ScopedCoreLock lock;
  std::shared_ptr<SyncFilesController> controller;
};

PeerID PartialFuzzPeer() {
  uint8_t bytes[20] = {0x20, 0x46};
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// A resolve request of every entry, then the input as its answer's bitlist.
void PartialFuzzAnswer(PartialFilesAvailability& availability, SyncFilesController& controller,
                       const uint8_t* data, size_t size) {
  PartialFilesAvailability::EntryQueue queue(8);
  for (const char* path : {"a", "a/x", "a/b", "a/b/y", "z"}) {
    queue.push_back(FileEntryWeakPtr(controller.FindEntry(path)));
  }
  PartialFilesAvailability::EntryQueue::const_iterator position = queue.begin();
  BencEntity request(BENC_DICT);
  if (!availability.MakeResolveRequest(request.AsDict(), position, queue.end())) return;
  BencEntity answer(BENC_DICT);
  answer.AsDict().InsertString("m", "availability");
  answer.AsDict().InsertInt64("id", request.AsDict().GetInt64("id", 0));
  answer.AsDict().InsertBytes("bitlist", data, size);
  BencEntity reply(BENC_DICT);
  availability.ProcessResponse(answer.AsDict(), reply.AsDict());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PartialFuzzFolder folder;
  for (const uint32_t version : {0x04010001u, 0x02060001u}) {
    PartialFilesAvailability availability(*folder.controller, PartialFuzzPeer());
    availability.SetPeerVersion(PeerVersion(version));
    PartialFuzzAnswer(availability, *folder.controller, data, size);
    // The input as a whole message, after a request so that an answer can
    // match it.
    bool parsed = false;
    BencEntity message = BencodedDict::Parse(data, size, &parsed);
    if (!parsed || !message.IsDict()) continue;
    BencEntity reply(BENC_DICT);
    availability.ProcessResponse(message.AsDict(), reply.AsDict());
    availability.ResetNoPiecesEntries();
    availability.ResetExtendedEntries();
  }
  return 0;
}

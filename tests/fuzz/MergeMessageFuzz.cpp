// Merge messages come from peers: whatever a dictionary holds, each role's
// handlers answer it, refuse it or end the merge without a crash. An input
// that reads as a list is a conversation: its dictionaries reach one merge
// in turn, so that later messages meet the state earlier ones left.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "crypto/Secrets.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

PeerID MergeFuzzPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x4D, 0x46};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// A folder of a few files and folders by two owners, made once; its main
// tree publishes by owner time as the agent's does.
struct MergeFuzzFolder {
  MergeFuzzFolder() {
    UpdateCachedClocks();
    TransferSettings::RegisterDefaults(*settingsRoot);
    std::shared_ptr<FolderKey> key =
        FolderKey::FromSecretString(Secrets::String("AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"), 2);
    key->SetPeerID(MergeFuzzPeerId(1));
    share->SetFolderKey(key, settings);
    share->logTag = ByteVector("Z", 1);
    controller = std::make_shared<SyncFilesController>(settings, share);
    controller->InitEntryTrees(share, '/');
    SyncFileEntryTree& tree = controller->GetTree();
    uint64_t otime = 10;
    for (const char* folder : {"a", "a/b"}) {
      SyncFileEntry detached(*share, PathVector::FromString(folder, '/'),
                             SyncFileEntry::kTypeFolder);
      detached.SetOTime(otime++);
      tree.UpdateOwnerTime(tree.InsertEntryCopy(detached));
    }
    uint32_t owner = 0;
    for (const char* file : {"a/x", "a/b/y", "z", "a/b/w"}) {
      SyncFileEntry detached(*share, PathVector::FromString(file, '/'),
                             ByteVector(std::string(20, 'h').data(), 20), 2, 2 * 16384,
                             SyncFileEntry::kTypeFile);
      detached.SetOwner(owner);
      owner ^= 1;
      detached.SetOTime(otime++);
      detached.SetMTime(100);
      tree.UpdateOwnerTime(tree.InsertEntryCopy(detached));
    }
    tree.CalcEntryTreeHash(true);
  }

  ScopedCoreLock lock;
  std::shared_ptr<TransferSettings> settingsRoot = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(settingsRoot);
  std::shared_ptr<ShareContext> share = std::make_shared<ShareContext>();
  std::shared_ptr<SyncFilesController> controller;
};

// Runs the message to the end of its handler (within a bound of pauses);
// false when the merge would end there.
bool MergeFuzzDeliver(SyncFolderMergeController& merge, const BencEntity& message) {
  auto request = std::make_shared<SyncFolderMergeController::Request>();
  request->message = message;
  request->message.MakeOwned();
  SyncFolderMergeController::Task task = merge.ProcessRequest(request);
  for (int pauses = 0; !task.IsDone() && pauses < 1000; ++pauses) task.ResumeInnermost();
  // The transfer hands received entries over after each message.
  merge.ReceivedEntries().clear();
  return task.IsDone() && request->keepGoing &&
         request->response.AsDict().Find("m") != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MergeFuzzFolder folder;
  bool parsed = false;
  BencEntity input = BencodedDict::Parse(data, size, &parsed);
  if (!parsed) return 0;
  std::vector<const BencEntity*> messages;
  if (input.IsDict()) {
    messages.push_back(&input);
  } else if (input.IsList()) {
    for (size_t i = 0; i < input.AsList().GetCount(); ++i) {
      const BencEntity* item = input.AsList().ElementAt(i);
      if (item != nullptr && item->IsDict()) messages.push_back(item);
    }
  }
  if (messages.empty()) return 0;
  SyncFileEntryTree& tree = folder.controller->GetTree();
  for (const uint32_t version : {0x04010001u, 0x02060001u, 0x01030001u}) {
    for (const bool isMaster : {true, false}) {
      auto peer = std::make_shared<SyncPeer>(MergeFuzzPeerId(2));
      peer->SetPeerVersion(PeerVersion(version));
      SyncFolderMergeController merge(folder.settings, folder.controller, &tree, isMaster,
                                      folder.share, "/data/fuzz", true, ByteVector(), peer);
      if (isMaster) {
        BencEntity first(BENC_DICT);
        merge.MakeInitialRequest(first.AsDict());
      }
      for (const BencEntity* message : messages) {
        if (!MergeFuzzDeliver(merge, *message)) break;
      }
    }
  }
  return 0;
}

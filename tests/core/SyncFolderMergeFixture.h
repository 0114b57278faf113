#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

// One side of an in-memory merge: its own settings root and folder level, a
// share whose key carries the side's peer id, an entry tree, a files
// controller that the merge looks at (listening to the folder's settings),
// the peer object of the other side, and the merge controller once made.
struct MergeSide {
  MergeSide(const Secrets::String& secret, const PeerID& own, int32_t hashingAlgorithm) : id(own) {
    TransferSettings::RegisterDefaults(*root);
    std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(secret, hashingAlgorithm);
    key->SetPeerID(own);
    share->SetFolderKey(key, settings);
    share->logTag = ByteVector("T", 1);
    tree = std::make_unique<SyncFileEntryTree>(share, settings, '/');
    tree->EnableOwnerTimeList();
    files = std::make_shared<SyncFilesController>(settings, share);
    files->RegisterTasks();
  }
  ~MergeSide() { merge.reset(); }

  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(settings->SetValueFromText(key, text)) << text;
  }
  // A file below the root with an owner and otime.
  SyncFileEntry* AddFile(const std::string& name, uint32_t owner = 0, uint64_t otime = 1) {
    SyncFileEntry source;
    source.SetName(name);
    source.SetState(SyncFileEntry::kStateCreated);
    source.SetType(SyncFileEntry::kTypeFile);
    source.SetOwner(owner);
    source.SetOTime(otime);
    source.SetTime(100);
    SyncFileEntry* entry = SyncFileEntry::ConstructInTree(nullptr, source, *tree->GetAllocator());
    EXPECT_TRUE(tree->AddEntry(&tree->GetRoot(), entry));
    tree->UpdateOwnerTime(entry);
    return entry;
  }
  const ByteVector& RootHash() { return tree->CalcEntryTreeHash(true); }
  // The merge controller with the other side's peer object.
  SyncFolderMergeController& Make(bool isMaster, bool fullAvailability = false) {
    merge = std::make_unique<SyncFolderMergeController>(settings, files, tree.get(), isMaster,
                                                        share, "/data/f", fullAvailability,
                                                        previousHavePieces, peer);
    return *merge;
  }

  PeerID id;
  std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(root);
  std::shared_ptr<ShareContext> share = std::make_shared<ShareContext>();
  std::unique_ptr<SyncFileEntryTree> tree;
  std::shared_ptr<SyncFilesController> files;
  std::shared_ptr<SyncPeer> peer;
  ByteVector previousHavePieces;
  std::unique_ptr<SyncFolderMergeController> merge;
};

// Two agents of one folder, the master and the slave, whose messages the
// test carries by hand.
class SyncFolderMergeFixture : public ::testing::Test {
 public:
  static PeerID MergePeerId(uint8_t last) {
    uint8_t bytes[20] = {0x20, 0x4D, 0x47};
    bytes[18] = 0xA0;
    bytes[19] = last;
    return PeerID::FromBytes(bytes, sizeof bytes);
  }

 protected:
  explicit SyncFolderMergeFixture(PeerVersion version = PeerVersion(4, 1, 0),
                                  int32_t hashingAlgorithm = 2)
      : master_(secret_, MergePeerId(1), hashingAlgorithm),
        slave_(secret_, MergePeerId(2), hashingAlgorithm) {
    UpdateCachedClocks();
    master_.peer = std::make_shared<SyncPeer>(slave_.id);
    master_.peer->SetPeerVersion(version);
    slave_.peer = std::make_shared<SyncPeer>(master_.id);
    slave_.peer->SetPeerVersion(version);
  }

  // Runs the message through the controller's dispatch to its end.
  static SyncFolderMergeController::RequestPtr Deliver(SyncFolderMergeController& merge,
                                                       const BencEntity& message) {
    auto request = std::make_shared<SyncFolderMergeController::Request>();
    request->message = message;
    SyncFolderMergeController::Task task = merge.ProcessRequest(request);
    while (!task.IsDone()) task.ResumeInnermost();
    return request;
  }
  static BencEntity Parse(const std::string& text) {
    BencEntity value = BencodedDict::FromBytes(text.data(), text.size());
    EXPECT_TRUE(value.IsDict()) << text;
    return value;
  }
  static std::string Text(const BencEntity& value) {
    const ByteVector bytes = Bencoding::Serialize(value);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  static std::string Name(const BencEntity& message) { return message.AsDict().GetString("m"); }

  // The master's "get_root" and the slave's answer to it.
  BencEntity GetRoot() {
    BencEntity out(BENC_DICT);
    master_.merge->MakeInitialRequest(out.AsDict());
    return out;
  }
  // Carries messages both ways from the master's first one until a side
  // answers nothing or ends; the names in the order they went.
  std::vector<std::string> Converse(size_t limit = 64) {
    std::vector<std::string> names;
    BencEntity message = GetRoot();
    SyncFolderMergeController* to = slave_.merge.get();
    SyncFolderMergeController* other = master_.merge.get();
    while (names.size() < limit) {
      names.push_back(Name(message));
      const SyncFolderMergeController::RequestPtr request = Deliver(*to, message);
      if (!request->response.AsDict().Find("m")) break;
      message = request->response;
      std::swap(to, other);
      if (!request->keepGoing) {
        names.push_back(Name(message));
        break;
      }
    }
    return names;
  }

  const Secrets::String secret_ = SyncSecret::GenerateNew();
  ScopedCoreLock lock_;
  MergeSide master_;
  MergeSide slave_;
};

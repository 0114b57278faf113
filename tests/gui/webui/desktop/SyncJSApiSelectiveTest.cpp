// Selective sync through a desktop page's script interface: an entry's local
// copy removed, and a read-only folder that may not remove from its peers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/ListenerList.h"
#include "gui/webui/desktop/SyncJSApiFixture.h"
#include "support/FakeFilesController.h"
#include "transfer/SyncFolder.h"

namespace {

class SyncJSApiSelectiveTest : public SyncJSApiFixture {
 protected:
  void SetUp() override {
    SyncJSApiFixture::SetUp();
    Agree();
  }
  void TearDown() override {
    for (SyncFolder* folder : folders_) folder->filesController.reset();
    SyncJSApiFixture::TearDown();
  }
  // A selective folder of id over the fake controller; its record has no
  // secret, so its load stops after the selective flag.
  SyncFolder* AddSelectiveFolder(uint64_t id, FakeFilesController& fake) {
    auto* folder = new SyncFolder(manager_->GetRunContext());
    BencEntity record(BENC_DICT);
    record.InsertString("path", fake.Folder().Path());
    record.InsertInt("selective_sync", 1);
    folder->LoadFolder(record.AsDict(), false, ListenerList<SyncCoreListener*>::Core(), nullptr);
    folder->transferId = id;
    folder->filesController = fake.Shared();
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
    folders_.push_back(folder);
    return folder;
  }

  std::vector<SyncFolder*> folders_;
};

TEST_F(SyncJSApiSelectiveTest, RemovalFromAllPeersNeedsAWritableFolder) {
  struct Case {
    bool writeAccess;
    const char* error;  // null: the removal is queued
  };
  const Case cases[] = {{false, "folder is read-only"}, {true, nullptr}};
  uint64_t id = 20;
  for (const Case& c : cases) {
    FakeFilesController fake(FakeFilesController::Options{c.writeAccess, true});
    fake.Install();
    fake.AddFile("doc.txt", 100, 1700000000);
    const std::string folderId = std::to_string(++id);
    AddSelectiveFolder(id, fake);
    uint32_t status = 0;
    const BencEntity reply = Call("setfilemode",
                                  Params({{"folderid", folderId.c_str()},
                                          {"path", "doc.txt"},
                                          {"selected", "0"},
                                          {"removefromall", "1"}}),
                                  kSyncApiSourceWebui, &status);
    if (c.error != nullptr) {
      EXPECT_EQ(status, 500u) << reply.ToJson();
      EXPECT_EQ(reply.AsDict().GetString("error"), c.error);
      EXPECT_EQ(fake.CountJobs("RemovePathJob"), 0u);
    } else {
      EXPECT_EQ(status, 200u) << reply.ToJson();
      EXPECT_EQ(fake.CountJobs("RemovePathJob"), 1u);
    }
  }
  EXPECT_EQ(Call("setfilemode", Params({{"folderid", "999"}})).AsDict().GetString("error"),
            "No folder with such id");
}

}  // namespace

#include "core/FullFilesAvailability.h"
#include "core/SyncPeer.h"
#include "support/UITestTransfer.h"

namespace {

using SyncJSApiQueueTest = SyncJSApiFixture;

TEST_F(SyncJSApiQueueTest, TheQueueCountsEveryItemAndListsUpToMax) {
  Agree();
  FakeFilesController fake;
  fake.Install();
  std::vector<SyncFileEntry*> files;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    files.push_back(fake.AddFile(name, 100, 1700000000, 'h', false));
  }
  auto* folder = new UITestTransfer(BaseTransfer::kSyncFolder, 31, 0);
  folder->filesController = fake.Shared();
  const std::shared_ptr<SyncPeer> peer = folder->AddPeer('B', "other", true);
  peer->SetAvailability(std::make_unique<FullFilesAvailability>(fake.Controller().GetSharePtr()));
  // The peer has every piece of the three files this agent lacks.
  for (SyncFileEntry* file : files) {
    peer->GetAvailability()->SetHavePieces(*file, file->GetTotalPieces(), nullptr, 0);
  }
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
  }
  const std::string peerId = peer->GetPeerID().ToHex();
  const BencEntity reply =
      Call("queue", Params({{"id", "31"}, {"peer", peerId.c_str()}, {"max", "2"}}));
  const BencEntity* value = reply.AsDict().Find("value");
  ASSERT_NE(value, nullptr) << reply.ToJson();
  EXPECT_EQ(value->AsDict().GetInt64("totalfiles", 0), 3) << reply.ToJson();
  ASSERT_NE(value->AsDict().Find("files"), nullptr);
  const BencodedList& items = value->AsDict().Find("files")->AsList();
  ASSERT_EQ(items.GetCount(), 2u) << reply.ToJson();
  EXPECT_EQ(items.GetDict(0)->AsEntity().ToJson(),
            R"({"action":"down","file":"a.bin","size":100})");
  EXPECT_EQ(Call("queue", Params({{"id", "31"}, {"peer", "00"}})).AsDict().GetString("error"),
            "can't find peer by peer_id");
  folder->DropPeers();
  folder->filesController.reset();
}

}  // namespace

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

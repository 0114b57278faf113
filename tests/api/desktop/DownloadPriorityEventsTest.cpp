// The recorder of download-priority events, switched by the APIv1 method on
// a core manager of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "api/desktop/SyncApi.h"
#include "core/CoreLock.h"
#include "core/PriorityFilesFinder.h"
#include "core/SyncManager.h"
#include "fs/SyncFileEntry.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/StorageFolder.h"
#include "support/UITestTransfer.h"
#include "util/BencEntity.h"

namespace {

class RecordingFinderListener : public PriorityFilesFinderListener {
 public:
  void OnFileFoundOnPriorityPeer(SyncFileEntry*, const PeerID&) override {
    calls.push_back("found");
  }
  void OnFileMissingOnPriorityPeers(SyncFileEntry*,
                                    const std::vector<std::shared_ptr<SyncPeer>>&) override {
    calls.push_back("missing");
  }
  void OnFileDownloadingFromPriorityPeer(SyncFileEntry*, const PeerID&) override {
    calls.push_back("downloading");
  }
  void OnPriorityFilesQueueProcessed() override { calls.push_back("processed"); }
  std::vector<std::string> calls;
};

std::string Events(const char* value) {
  BencEntity params(BENC_DICT);
  params.InsertString("download_priority_events_listener", value);
  std::string reply;
  EXPECT_EQ(SyncApi::GetDownloadPriorityEvents(&params, reply), SyncApi::kSuccess);
  return reply;
}

size_t CoreEntriesNamed(const std::string& name) {
  size_t count = 0;
  const auto& core = ListenerList<SyncCoreListener*>::Core();
  for (const auto& entry : core.GetEntries())
    count += entry.Get() != nullptr && entry.GetName() == name;
  for (const auto& entry : core.GetPending()) count += entry.GetName() == name;
  return count;
}

class DownloadPriorityEventsTest : public ::testing::Test {
 protected:
  DownloadPriorityEventsTest() : manager_(SyncManager::Create()) {
    folder_ = new UITestTransfer(BaseTransfer::kSyncFolder, 1, 0);
    manager_->RegisterSyncFolder(folder_);
  }
  ~DownloadPriorityEventsTest() override {
    Events("False");
    folder_->DropPeers();
    manager_->RemoveTransfer(folder_, false);
    SyncManager::Destroy();
  }

  void Tick() {
    ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnSecondsTick, time_t{0});
  }

  StorageFolder storage_;
  FakeMonotonicSeconds clock_;
  ScopedCoreLock coreLock_;
  SyncManager* manager_;
  UITestTransfer* folder_ = nullptr;
};

TEST_F(DownloadPriorityEventsTest, RecordsInOrderAndGivesTheFinderItsListenerBack) {
  std::shared_ptr<SyncPeer> peer = folder_->AddPeer('a', "nas", true);
  std::shared_ptr<SyncPeer> first = folder_->AddPeer('b', "one", true);
  std::shared_ptr<SyncPeer> second = folder_->AddPeer('c', "two", true);
  RecordingFinderListener own;
  PriorityFilesFinder& finder = peer->GetPriorityFilesFinder();
  finder.SetListener(&own);

  EXPECT_EQ(Events("False"), R"({"listener_enabled":false})");
  EXPECT_EQ(Events("True"), R"({"listener_enabled":true})");
  EXPECT_EQ(Events("True"), R"({"listener_enabled":true})");
  EXPECT_EQ(CoreEntriesNamed("peers-listener"), 1u) << "registered once";
  Tick();
  ASSERT_NE(finder.GetListener(), &own) << "wrapped";

  SyncFileEntry entry;
  entry.SetType(SyncFileEntry::kTypeFile);
  entry.SetName("a.txt");
  finder.GetListener()->OnFileFoundOnPriorityPeer(&entry, first->GetPeerID());
  finder.GetListener()->OnFileMissingOnPriorityPeers(&entry, {first, second});
  finder.GetListener()->OnFileDownloadingFromPriorityPeer(&entry, second->GetPeerID());
  finder.GetListener()->OnPriorityFilesQueueProcessed();
  EXPECT_EQ(own.calls, std::vector<std::string>({"found", "missing", "downloading", "processed"}))
      << "every event reaches the listener it wrapped";

  const std::string a = peer->GetPeerID().ToBase32();
  const std::string b = first->GetPeerID().ToBase32();
  const std::string c = second->GetPeerID().ToBase32();
  const std::string recorded = Events("True");
  EXPECT_NE(
      recorded.find(
          R"("peer_connections":{")" + a +
          R"(":[{"event":"file_found","file":"a.txt","priority_peer_that_has_file":")" + b +
          R"("},{"event":"file_missing","file":"a.txt","priority_peers_where_file_missing":[")" +
          b + R"(",")" + c +
          R"("]},{"event":"file_downloading","file":"a.txt","priority_peer_that_has_file":")" + c +
          R"("}])"),
      std::string::npos)
      << recorded;

  // Off: every member goes and the finder has its own listener again.
  const std::string off = Events("False");
  EXPECT_EQ(off.find(a), std::string::npos) << off;
  EXPECT_EQ(off, R"({"listener_enabled":false})");
  EXPECT_EQ(finder.GetListener(), &own);
  EXPECT_EQ(CoreEntriesNamed("peers-listener"), 0u);
  finder.GetListener()->OnPriorityFilesQueueProcessed();
  EXPECT_EQ(own.calls.size(), 5u);
}

}  // namespace

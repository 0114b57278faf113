#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "MergeWalkFixture.h"
#include "core/PeerVersion.h"
#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"

namespace {

class SyncFolderMergeFileExchangeTest : public MergeWalkFixture {
 protected:
  SyncFolderMergeFileExchangeTest() : log_(LogCategory::kMergeController | 0x80000000u) {}

  static BencEntity GetFiles(const std::vector<std::string>& paths) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", "get_files");
    BencEntity* list = message.AsDict().InsertList("paths");
    for (const std::string& path : paths) {
      BencEntity element;
      element.SetString(path.c_str(), path.size());
      list->AsList().Append(std::move(element));
    }
    return message;
  }
  // A "files" message from the slave carrying its entries at paths, in the
  // network form.
  BencEntity FilesFromSlave(const std::vector<std::string>& paths, int more = 0) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", "files");
    BencEntity* list = message.AsDict().InsertList("files");
    for (const std::string& path : paths) {
      ByteVector bytes;
      FindAt(slave_, path)->SerializeToNet(bytes);
      BencEntity element;
      element.SetString(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      list->AsList().Append(std::move(element));
    }
    if (more != 0) message.AsDict().InsertInt("more", more);
    return message;
  }

  LogCapture log_;
};

}  // namespace

// What a "get_files" path yields: the entry, its subtree, or both; an old
// peer's "*" and "//" both mean both, a new peer's "*" is a name.
TEST_F(SyncFolderMergeFileExchangeTest, PathFormsYieldTheEntryItsSubtreeOrBoth) {
  Put(slave_, "d/a/x", 'x');
  Put(slave_, "d/b", 'b');
  struct Case {
    PeerVersion version;
    const char* path;
    std::vector<std::string> yielded;
  };
  const std::vector<Case> cases = {
      {PeerVersion(4, 1, 0), "/d//", {"d", "d/a", "d/a/x", "d/b"}},
      {PeerVersion(4, 1, 0), "/d/", {"d/a", "d/a/x", "d/b"}},
      {PeerVersion(4, 1, 0), "/d/a", {"d/a"}},
      {PeerVersion(4, 1, 0), "//", {"d", "d/a", "d/a/x", "d/b"}},
      {PeerVersion(4, 1, 0), "/d*", {}},
      {PeerVersion(1, 4, 0), "/d*", {"d", "d/a", "d/a/x", "d/b"}},
      {PeerVersion(1, 4, 0), "/d/a//", {"d/a", "d/a/x"}},
      {PeerVersion(2, 9, 0), "/d/b", {"d/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    slave_.peer->SetPeerVersion(c.version);
    slave_.Make(false);
    const SyncFolderMergeController::RequestPtr answer = Deliver(*slave_.merge, GetFiles({c.path}));
    EXPECT_EQ(Name(answer->response), "files");
    EXPECT_EQ(FilePaths(answer->response, slave_), c.yielded);
    EXPECT_EQ(answer->keepGoing, !c.yielded.empty());
  }
  EXPECT_TRUE(log_.Contains("get_files - no entries for path \"/d*\""));
}

// 2,500 entries go out as 1000, 1000 and 500, "more" on all but the last;
// with merge_max_message_files 0 the answer is empty and ends the merge.
TEST_F(SyncFolderMergeFileExchangeTest, EntriesGoOutInBatchesOfTheLimit) {
  for (int i = 0; i < 2499; ++i) Put(slave_, "d/f" + std::to_string(i), 'f', 100, 10 + i);
  slave_.Make(false);
  std::vector<SyncFolderMergeController::RequestPtr> answers;
  answers.push_back(Deliver(*slave_.merge, GetFiles({"/d//"})));
  answers.push_back(Deliver(*slave_.merge, Parse("d1:m14:get_files_nexte")));
  answers.push_back(Deliver(*slave_.merge, Parse("d1:m14:get_files_nexte")));
  std::vector<std::string> batches;
  for (const auto& answer : answers) {
    batches.push_back(std::to_string(FilePaths(answer->response, slave_).size()) + " more " +
                      std::to_string(answer->response.AsDict().GetInt("more", 0)) +
                      (answer->keepGoing ? " going" : " ending"));
  }
  EXPECT_EQ(batches, (std::vector<std::string>{"1000 more 1 going", "1000 more 1 going",
                                               "500 more 0 going"}));
  // The stream is over: the next ask has nothing more to say.
  const SyncFolderMergeController::RequestPtr after =
      Deliver(*slave_.merge, Parse("d1:m14:get_files_nexte"));
  EXPECT_EQ(after->response.AsDict().Find("m"), nullptr);

  slave_.Set(TransferSettings::kMergeMaxMessageFiles, "0");
  slave_.Make(false);
  const SyncFolderMergeController::RequestPtr none = Deliver(*slave_.merge, GetFiles({"/d//"}));
  EXPECT_EQ(Name(none->response), "files");
  EXPECT_TRUE(FilePaths(none->response, slave_).empty());
  EXPECT_FALSE(none->keepGoing);
}

// Each received entry against the local one: taken when new or newer (and
// counted), taken uncounted when the same, dropped and queued for sending
// back when the local one is newer, which also asks for a full merge next
// time unless a node walk ran in this merge.
TEST_F(SyncFolderMergeFileExchangeTest, ReceivedEntriesAreTakenOrAnsweredByTheirVersion) {
  Put(slave_, "new", 'n', 100, 10);
  Put(slave_, "same", 's', 100, 11);
  Put(slave_, "older-here", 'o', 200, 12);
  Put(slave_, "newer-here", 'w', 100, 13);
  master_.Make(true);
  const BencEntity files = FilesFromSlave({"new", "same", "older-here", "newer-here"});
  // The master's copies: "same" as the slave has it, the others its own.
  master_.share->peerIds->Add(slave_.id);
  Deliver(*master_.merge, FilesFromSlave({"same"}));
  Apply(master_);
  Put(master_, "older-here", 'O', 150, 20);
  Put(master_, "newer-here", 'W', 300, 21);

  struct Case {
    bool walkStarted;
    bool fullMergeAskedFor;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.walkStarted);
    master_.Make(true);
    master_.peer->SetFullMergeRequired(false);
    master_.peer->SetFellBackToFullMerge(c.walkStarted);
    const SyncFolderMergeController::RequestPtr answer = Deliver(*master_.merge, files);
    std::vector<std::string> taken;
    for (const auto& entry : master_.merge->ReceivedEntries()) {
      taken.push_back(entry->GetRootDescriptor()->path.Join(0, '/'));
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"new", "same", "older-here"}));
    EXPECT_EQ(master_.merge->GetAcceptedCount(), 2);
    EXPECT_EQ(master_.peer->IsFullMergeRequired(), c.fullMergeAskedFor);
    // No more from the slave: the master's newer entry goes back.
    ASSERT_EQ(Name(answer->response), "files");
    EXPECT_EQ(FilePaths(answer->response, master_), std::vector<std::string>{"newer-here"});
    master_.merge->ReceivedEntries().clear();
  }
  EXPECT_TRUE(log_.Contains("will send file /newer-here"));
  EXPECT_TRUE(log_.Contains("Local file \"newer-here\" is newer than remote t:300/100"));
  EXPECT_TRUE(log_.Contains("Local file \"older-here\" is older than remote t:150/200"));
}

// An entry queued to go back that changes or goes before it is sent is
// skipped, not read.
TEST_F(SyncFolderMergeFileExchangeTest, AQueuedEntryThatGoesMeanwhileIsSkipped) {
  Put(slave_, "keep", 'k', 100, 10);
  Put(slave_, "gone", 'g', 100, 11);
  master_.share->peerIds->Add(slave_.id);
  Put(master_, "keep", 'K', 300, 20);
  Put(master_, "gone", 'G', 300, 21);
  master_.Make(true);
  const SyncFolderMergeController::RequestPtr first =
      Deliver(*master_.merge, FilesFromSlave({"keep", "gone"}, 1));
  EXPECT_EQ(Name(first->response), "get_files_next");
  master_.tree->RemoveEntry(FindAt(master_, "gone"));

  const SyncFolderMergeController::RequestPtr last = Deliver(*master_.merge, FilesFromSlave({}));
  ASSERT_EQ(Name(last->response), "files");
  EXPECT_EQ(FilePaths(last->response, master_), std::vector<std::string>{"keep"});
}

// A "files" message that is not a list, or whose entry is damaged or named
// "..", is a bad message: nothing of it is taken.
TEST_F(SyncFolderMergeFileExchangeTest, MalformedFilesAreRefusedWhole) {
  Put(slave_, "ok", 'o', 100, 10);
  Put(slave_, "a/xx", 'x', 100, 11);
  Put(slave_, "a/yy/b", 'y', 100, 12);
  master_.share->peerIds->Add(slave_.id);
  auto withPathBytes = [this](const std::string& path, const std::string& from,
                              const std::string& to) {
    BencEntity message = FilesFromSlave({"ok", path});
    BencEntity& element = message.AsDict().Find("files")->GetVectorUnchecked()[1];
    std::string bytes = element.GetString();
    bytes.replace(bytes.rfind(from), from.size(), to);
    element.SetString(bytes.data(), bytes.size());
    return message;
  };
  const std::vector<BencEntity> messages = {
      Parse("d1:m5:files5:filesi3ee"),
      Parse("d1:m5:files5:filesldeee"),
      withPathBytes("a/xx", "xx", ".."),
      withPathBytes("a/yy/b", "yy", ".."),
  };
  for (const BencEntity& message : messages) {
    master_.Make(true);
    const SyncFolderMergeController::RequestPtr answer = Deliver(*master_.merge, message);
    EXPECT_EQ(master_.merge->GetErrorCode(), SE_MC_INVALID_MESSAGE);
    EXPECT_FALSE(answer->keepGoing);
    EXPECT_TRUE(master_.merge->ReceivedEntries().empty());
    EXPECT_EQ(master_.merge->GetAcceptedCount(), 0);
  }
  EXPECT_EQ(master_.tree->GetEntryCount(), 1u);
}

// A "get_files" path that is empty or no string is a bad message, refused
// with its line and never an assertion.
TEST_F(SyncFolderMergeFileExchangeTest, AGetFilesPathThatIsNoStringIsABadMessage) {
  Put(slave_, "ok", 'o', 100, 10);
  for (const char* text : {"d1:m9:get_files5:pathsl3:/oki7eee", "d1:m9:get_files5:pathsl0:ee",
                           "d1:m9:get_files5:pathsldeee"}) {
    SCOPED_TRACE(text);
    slave_.Make(false);
    log_.Clear();
    const SyncFolderMergeController::RequestPtr answer = Deliver(*slave_.merge, Parse(text));
    EXPECT_EQ(slave_.merge->GetErrorCode(), SE_MC_INVALID_MESSAGE);
    EXPECT_FALSE(answer->keepGoing);
    EXPECT_TRUE(log_.Contains("bad 'get_files' message"));
    EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  }
}

// A peer at or below 2.6 gets every queued path in one "get_files", at most
// 100,000 of them; the rest are dropped.
TEST_F(SyncFolderMergeFileExchangeTest, AnOldPeerIsAskedForAtMostOneHundredThousandPaths) {
  master_.peer->SetPeerVersion(PeerVersion(2, 6, 0));
  master_.Make(true);
  BencEntity start(BENC_DICT);
  master_.merge->RequestRootNodes(start.AsDict());
  BencEntity nodes(BENC_DICT);
  nodes.AsDict().InsertString("m", "nodes");
  BencEntity* root = nodes.AsDict().InsertDict("nodes")->AsDict().InsertDict("/");
  BencEntity* children = root->AsDict().InsertDict("children");
  ByteVector zeros;
  zeros.resize(32, 0);
  for (int i = 0; i < 100005; ++i) {
    children->AsDict().InsertByteVector("c" + std::to_string(i), zeros);
  }
  const SyncFolderMergeController::RequestPtr answer = Deliver(*master_.merge, nodes);
  ASSERT_EQ(Name(answer->response), "get_files");
  EXPECT_EQ(answer->response.AsDict().Find("paths")->GetVectorUnchecked().size(), 100000u);
  const SyncFolderMergeController::RequestPtr next =
      Deliver(*master_.merge, Parse("d1:m5:files5:fileslee"));
  EXPECT_EQ(next->response.AsDict().Find("m"), nullptr) << "nothing is left to ask for";
}

// The peer-table additions travel with the first batch that carries
// entries, not with an empty one, which its caller may drop unsent.
TEST_F(SyncFolderMergeFileExchangeTest, TableAdditionsGoWithTheFirstBatchOfEntries) {
  Put(slave_, "f", 'f');
  slave_.Make(false);
  const SyncFolderMergeController::RequestPtr empty =
      Deliver(*slave_.merge, GetFiles({"/missing"}));
  EXPECT_EQ(empty->response.AsDict().Find("peer_ids"), nullptr);
  const SyncFolderMergeController::RequestPtr full = Deliver(*slave_.merge, GetFiles({"/f"}));
  EXPECT_EQ(FilePaths(full->response, slave_), std::vector<std::string>{"f"});
  EXPECT_NE(full->response.AsDict().Find("peer_ids"), nullptr);
}

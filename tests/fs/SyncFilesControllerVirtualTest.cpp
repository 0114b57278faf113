#include "fs/SyncFilesControllerVirtual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/OtimeReservation.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/string/HexText.h"

namespace {

constexpr const char* kVirtualTag = "FC[FAKE:0001]: ";

// "checked:<path>:<message>" for every refused addition.
class CheckListener : public RecordingFilesListener {
 public:
  using RecordingFilesListener::RecordingFilesListener;
  void OnAbsolutePathChecked(const std::string& path, const SyncFileInfo& info) override {
    notices.push_back("checked:" + path + ":" + info.GetError().message);
  }
};

PeerID Agent(char fill) {
  const std::string bytes(20, fill);
  return PeerID::FromBytes(bytes.data(), bytes.size());
}

FakeFilesController::Options VirtualKind() {
  FakeFilesController::Options options;
  options.virtualKind = true;
  return options;
}

// What `base32` prints for the bytes, without its line end.
std::string ToolBase32(const ByteVector& bytes) {
  const std::string hex = UpperHex(bytes.data(), bytes.size());
  const ToolResult result =
      RunTool({"sh", "-c", "printf '%s' '" + hex + "' | xxd -r -p | base32 -w 0"});
  EXPECT_EQ(result.exitCode, 0);
  return result.output;
}

BencEntity Dict(std::initializer_list<std::pair<const char*, const char*>> items) {
  BencEntity dict(BENC_DICT);
  for (const auto& [key, value] : items) dict.AsDict().InsertString(key, value);
  return dict;
}

// A virtual controller of the fake (jobs stay queued) with files in its
// tree.
class SyncFilesControllerVirtualTest : public testing::Test {
 protected:
  SyncFilesControllerVirtualTest() { fake_.Controller().SetListener(&listener_); }

  void AddFiles() {
    fake_.AddFile("a.txt", 10, 1700000000, 'a');
    fake_.AddFile("dir/b.txt", 20, 1700000001, 'b');
  }
  // A folder of the first key version, whose tree hash is a SHA-1.
  void UseSha1Key() {
    ShareContext& share = fake_.Share();
    share.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
    share.key->SetPeerID(Agent('A'));
    share.peerIds = std::make_shared<PeerIDStorage>(share.key);
    share.peerIds->Add(Agent('B'));
    // The trees size their hashes by the key.
    fake_.Controller().InitEntryTrees(fake_.Controller().GetSharePtr(), '/');
  }

  SyncFilesControllerVirtual& Virtual() {
    return static_cast<SyncFilesControllerVirtual&>(fake_.Controller());
  }
  SyncFileEntry* CommitEntry() {
    const FileEntryArray* children = Virtual().GetTree().GetRoot().GetChildrenArray();
    return children != nullptr ? children->Find("transfer_job_commit") : nullptr;
  }
  size_t CountLogged(const std::string& prefix) const {
    const std::string tagged = kVirtualTag + prefix;
    size_t count = 0;
    for (const std::string& line : log_.Lines()) {
      count += line.find(tagged) != std::string::npos ? 1 : 0;
    }
    return count;
  }
  std::vector<std::string> Checked() const {
    std::vector<std::string> found;
    for (const std::string& notice : listener_.notices) {
      if (notice.rfind("checked:", 0) == 0) found.push_back(notice);
    }
    return found;
  }

  LogCapture log_{0xFFFFFFFFu};
  FakeFilesController fake_{VirtualKind()};
  CheckListener listener_{fake_.Controller()};
};

TEST_F(SyncFilesControllerVirtualTest, TheCommitRecordsTheTreeHashInCompactJsonWithBase32) {
  UseSha1Key();
  AddFiles();
  const ByteVector treeHash = Virtual().GetTree().CalcEntryTreeHash(true);
  ASSERT_EQ(treeHash.size(), 20u);
  const std::string base32 = ToolBase32(treeHash);
  ASSERT_EQ(base32.size(), 32u);

  Virtual().CreateCommitEntry(1234, Dict({{"op", "send"}, {"files", "x"}}),
                              Dict({{"run", "done.sh"}}));

  const std::string expected =
      R"({"command":{"files":"x","op":"send"},"complete_command":{"run":"done.sh"},)"
      R"("expiration":1234,"tree_hash":")" +
      base32 + R"("})";
  const SyncFileEntry* entry = CommitEntry();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetType(), SyncFileEntry::kTypeSymlink);
  EXPECT_TRUE(entry->IsCreated(false));
  EXPECT_EQ(entry->GetLinkTarget(), expected);
  EXPECT_TRUE(log_.Contains(std::string(kVirtualTag) +
                            "created service entry \"transfer_job_commit\" with payload \"" +
                            expected + "\""));
  const std::optional<SyncFilesControllerVirtual::CommitInfo> commit = Virtual().GetCommitInfo();
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(commit->treeHash, treeHash);
  EXPECT_EQ(commit->expiration, 1234);
  EXPECT_TRUE(Virtual().IsCommitApplied());
}

TEST_F(SyncFilesControllerVirtualTest, ASecondCommitWithoutChangedFilesMakesNoSecondEntry) {
  AddFiles();
  Virtual().CreateCommitEntry(1, Dict({}), Dict({}));
  Virtual().CreateCommitEntry(2, Dict({}), Dict({}));
  EXPECT_EQ(CountLogged("created service entry"), 1u);
  EXPECT_NE(CommitEntry()->GetLinkTarget().find("\"expiration\":1,"), std::string::npos);

  // A changed file set is a new commit, in the place of the old one.
  fake_.AddFile("c.txt", 30, 1700000002, 'c');
  Virtual().CreateCommitEntry(3, Dict({}), Dict({}));
  EXPECT_EQ(CountLogged("created service entry"), 2u);
  EXPECT_NE(CommitEntry()->GetLinkTarget().find("\"expiration\":3,"), std::string::npos);
  EXPECT_EQ(Virtual().GetCommitInfo()->expiration, 3);
}

TEST_F(SyncFilesControllerVirtualTest, ACredentialInTheCommandIsStoredButNeverLogged) {
  AddFiles();
  Virtual().CreateCommitEntry(5, Dict({{"password", "hunter2"}, {"user", "ann"}}),
                              Dict({{"token", "tok-99"}}));

  const std::string stored(CommitEntry()->GetLinkTarget());
  EXPECT_NE(stored.find("\"password\":\"hunter2\""), std::string::npos);
  EXPECT_NE(stored.find("\"token\":\"tok-99\""), std::string::npos);
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok-99"), std::string::npos) << line;
  }
  EXPECT_TRUE(log_.Contains(R"("command":{"password":"***","user":"ann"})"));

  // Read back from the tree, the payload is logged masked as well.
  Virtual().GetTree().RemoveEntry(CommitEntry());
  Virtual().CreateServiceEntry(stored, "transfer_job_commit", -1);
  ASSERT_TRUE(Virtual().IsCommitOutOfDate());
  ASSERT_TRUE(Virtual().GetCommitInfo().has_value());
  EXPECT_TRUE(log_.Contains("got commit entry with payload"));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(SyncFilesControllerVirtualTest, ACommitWhoseEntryLeftTheTreeIsOutOfDateUntilTheNextOne) {
  AddFiles();
  EXPECT_TRUE(Virtual().IsCommitOutOfDate());
  Virtual().CreateCommitEntry(9, Dict({}), Dict({}));
  EXPECT_FALSE(Virtual().IsCommitOutOfDate());

  Virtual().GetTree().RemoveEntry(CommitEntry());
  EXPECT_TRUE(Virtual().IsCommitOutOfDate());
  EXPECT_FALSE(Virtual().IsCommitApplied());
  EXPECT_TRUE(Virtual().IsCommitOutOfDate());
  EXPECT_FALSE(Virtual().GetCommitInfo().has_value());

  Virtual().CreateCommitEntry(10, Dict({}), Dict({}));
  EXPECT_FALSE(Virtual().IsCommitOutOfDate());
}

TEST_F(SyncFilesControllerVirtualTest, APeersCommitIsReadFromItsEntryAndABrokenOneIsNone) {
  AddFiles();
  const std::string fill(20, '\x5A');
  const ByteVector hash(fill.data(), fill.size());
  Virtual().CreateServiceEntry(
      R"({"command":{},"complete_command":{},"expiration":77,"tree_hash":")" + ToolBase32(hash) +
          R"("})",
      "transfer_job_commit", 1600000000);
  const std::optional<SyncFilesControllerVirtual::CommitInfo> commit = Virtual().GetCommitInfo();
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(commit->treeHash, hash);
  EXPECT_EQ(commit->expiration, 77);
  EXPECT_EQ(CommitEntry()->GetTime(), 1600000000);

  Virtual().GetTree().RemoveEntry(CommitEntry());
  EXPECT_TRUE(Virtual().IsCommitOutOfDate());
  Virtual().CreateServiceEntry("not json [", "transfer_job_commit", -1);
  EXPECT_FALSE(Virtual().GetCommitInfo().has_value());
  EXPECT_TRUE(Virtual().IsCommitOutOfDate());
}

TEST_F(SyncFilesControllerVirtualTest, AnIgnoredTreePathIsRefusedOnceAndQueuesNothing) {
  Virtual().SetManagementIgnorePatterns("*.tmp", true);
  const size_t jobsBefore = fake_.JobNames().size();

  Virtual().AddFile(fake_.Folder() / "x.tmp", "x.tmp");

  EXPECT_EQ(Checked(), std::vector<std::string>({"checked:x.tmp:path is ignored"}));
  EXPECT_EQ(fake_.JobNames().size(), jobsBefore);
}

TEST_F(SyncFilesControllerVirtualTest, TheTreeRootTakesOnePathOnly) {
  const std::string first = fake_.Folder() / "first";
  const std::string second = fake_.Folder() / "second";

  Virtual().AddFile(first, "");
  EXPECT_EQ(Virtual().GetTreeRootPath(), first);
  EXPECT_EQ(Virtual().GetTree().GetRoot().GetNameView(), first);
  EXPECT_EQ(fake_.CountJobs("AddFileWithAbsolutePathFlatJob"), 1u);

  Virtual().AddFile(second, "");
  EXPECT_EQ(Checked(), std::vector<std::string>({"checked::root tree path is occupied already"}));
  EXPECT_EQ(fake_.CountJobs("AddFileWithAbsolutePathFlatJob"), 1u);

  Virtual().AddFile(first, "");
  EXPECT_EQ(Checked().size(), 1u);
  EXPECT_EQ(fake_.CountJobs("AddFileWithAbsolutePathFlatJob"), 2u);
  EXPECT_TRUE(log_.Contains(std::string(kVirtualTag) + "add file with path \"" + first + "\" (\"" +
                            first + "\") as \"\""));
}

// Role 1: this agent takes the lead, as its own leader id says.
TEST_F(SyncFilesControllerVirtualTest, BecomingRoleOneChecksTheTreeRootAgain) {
  UseSha1Key();
  const std::string root = fake_.Folder() / "root";
  Virtual().OnClusterRoleChanged(0, 1, std::nullopt, Agent('A'));
  EXPECT_EQ(fake_.CountJobs("AddFileWithAbsolutePathFlatJob"), 0u) << "no root yet";
  Virtual().AddFile(root, "");
  Virtual().OnClusterRoleChanged(0, 1, std::nullopt, Agent('A'));
  EXPECT_EQ(fake_.CountJobs("AddFileWithAbsolutePathFlatJob"), 2u);
}

TEST_F(SyncFilesControllerVirtualTest, TheLoadedTreesCommitIsTakenAtTheEndOfInitialisation) {
  AddFiles();
  Virtual().CreateServiceEntry(
      R"({"command":{},"complete_command":{},"expiration":5,"tree_hash":"AAAA"})",
      "transfer_job_commit", -1);
  EXPECT_FALSE(Virtual().IsCommitApplied());

  ASSERT_TRUE(Virtual().CompleteInit(true, nullptr, false, false, {}));

  EXPECT_TRUE(Virtual().IsCommitApplied());
  EXPECT_FALSE(Virtual().IsCommitOutOfDate());
  EXPECT_EQ(CountLogged("commit_applied = 1"), 1u);
  EXPECT_EQ(CountLogged("got commit entry"), 0u) << "the payload is not logged here";
}

TEST_F(SyncFilesControllerVirtualTest, AnEntryMadeHereIsReservedAndSignedOnlyWithWriteAccess) {
  ShareContext& share = fake_.Share();
  SyncFileEntry made(share, PathVector::FromString("made", '/'), SyncFileEntry::kTypeFolder);
  made.SetState(SyncFileEntry::kStateCreated);
  std::unique_ptr<OtimeReservation> reservation = Virtual().AddEntryToTree(&made);
  ASSERT_NE(reservation, nullptr);
  EXPECT_NE(reservation->GetOTime(), 0u);
  EXPECT_EQ(reservation->GetOTime(), made.GetOTime());
  EXPECT_TRUE(share.key->VerifyEntrySignature(made, share, share.GetHashingMode()));

  fake_.SetWriteAccess(false);
  SyncFileEntry other(share, PathVector::FromString("other", '/'), SyncFileEntry::kTypeFolder);
  EXPECT_EQ(Virtual().AddEntryToTree(&other), nullptr);
}

}  // namespace

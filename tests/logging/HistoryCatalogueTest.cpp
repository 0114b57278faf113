#include "logging/HistoryCatalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lang/SyncLocalization.h"

namespace {

class HistoryCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyncLocalization::ResetToEnglish();
    folder_.id = 42;
    folder_.name = "F";
    folder_.dateAdded = 1000;
    peer_.fill(7);
  }

  HistoryTransfer folder_;
  PeerId peer_{};
};

enum Attached { kNothing, kFolder, kFolderAndPeer };

struct Case {
  const char* what;
  std::optional<HistoryEntry> entry;
  const char* message;
  int32_t type;
  Attached attached;
};

TEST_F(HistoryCatalogueTest, TextsTypesAndAttachments) {
  HistoryTransfer job = folder_;
  job.jobType = 3;
  const std::string_view name = "n.txt";
  const Case cases[] = {
      {"local add", HistoryCatalogue::LocalFileAdded(folder_, "a/b.txt"), "Added file a/b.txt", 3,
       kFolder},
      {"local delete", HistoryCatalogue::LocalFileDeleted(folder_, "a/b.txt"),
       "Removed file a/b.txt", 3, kFolder},
      {"local update", HistoryCatalogue::LocalFileUpdated(folder_, "a/b.txt"),
       "Updated file a/b.txt", 3, kFolder},
      {"deleted not synced", HistoryCatalogue::FileDeletedNotSynced(folder_, "x"),
       "Deleted file x. Deletion won't be synced to other Agents", 3, kFolder},
      {"rename", HistoryCatalogue::FileRenamed("a", "b"), "Renamed file a to b", 3, kNothing},
      {"remote add", HistoryCatalogue::RemoteFileAdded(folder_, peer_, "Remote peer", "x"),
       "Remote peer added file x", 3, kFolderAndPeer},
      {"remote delete",
       HistoryCatalogue::RemoteFileDeleted(folder_, peer_, "Bob", "x", folder_.dateAdded + 1),
       "Bob removed file x", 3, kFolderAndPeer},
      {"remote change of a job",
       HistoryCatalogue::RemoteFileChanged(job, peer_, "Bob", "x", false, true),
       "Bob updated file x", 3, kFolderAndPeer},
      {"download done", HistoryCatalogue::FileDownloadCompleted(folder_, "x", "remote peer"),
       "Finished syncing file x added by remote peer", 3, kFolder},
      {"time difference",
       HistoryCatalogue::PeerError(folder_, peer_, "P", kSeMcExcessiveTimeDiff, false, 659),
       "'F' is not synced with 'P': time difference is more than 10 minutes.", 2, kFolderAndPeer},
      {"peer stats", HistoryCatalogue::PeerStatChanged(folder_, "Bob"), "Finished syncing with Bob",
       0, kFolder},
      {"script", HistoryCatalogue::TransferScriptStarted(folder_, "run.sh"),
       "Start script (script: run.sh)", 0, kFolder},
      {"script-only job", HistoryCatalogue::TransferScriptStarted(job, "run.sh"), "Start script", 0,
       kFolder},
      {"finished", HistoryCatalogue::TransferCommandFinished(folder_, "run.sh", 3),
       "Finish script (code: 3, script: run.sh)", 0, kFolder},
      {"finished job", HistoryCatalogue::TransferCommandFinished(job, "run.sh", -1),
       "Finish script (code: -1)", 0, kFolder},
      {"no folder, empty message",
       HistoryCatalogue::TransferError(folder_, kSeFsNoFolder, 0, 200, ""),
       "Can't find 'F': no such folder in specified location", 2, kFolder},
      {"other error", HistoryCatalogue::TransferError(folder_, 0, 5, 200, "I/O error"),
       "Can't sync 'F'. I/O error", 2, kFolder},
      {"download failed", HistoryCatalogue::FileDownloadFailed(folder_, "x", "gone", false),
       "Failed to download x - gone", 2, kFolder},
      {"too big", HistoryCatalogue::FileTooBig(folder_, name),
       "n.txt in 'F' is not written to disk: size limit exceeded", 1, kFolder},
      {"bad mtime", HistoryCatalogue::FileAccessError(folder_, name, true, true),
       "n.txt in 'F' has invalid modification time", 2, kFolder},
      {"write ACL", HistoryCatalogue::FileError(folder_, name, kErrorWriteAcl, false, true),
       "n.txt in 'F' is not synced: FS permissions can't be applied.", 1, kFolder},
      {"busy", HistoryCatalogue::FileError(folder_, name, kErrorLockBusy, false, true),
       "n.txt in 'F' is not synced: file is opened by another application", 1, kFolder},
      {"future mtime",
       HistoryCatalogue::FileError(folder_, name, kErrorExcessiveFutureModifyTime, false, true),
       "File 'n.txt' in 'F' will be re-downloaded to the destination Agent, because its "
       "modification timestamp has a future date",
       1, kFolder},
      {"illegal characters", HistoryCatalogue::FileConflict(folder_, "a?b", "a_b"),
       "a?b in 'F' was renamed: illegal characters replaced on this device only", 1, kFolder},
      {"name conflict", HistoryCatalogue::FileConflict(folder_, "a", "a (1)"),
       "a was renamed to a (1) : name conflict resolved in 'F'", 1, kFolder},
      {"socket buffer", HistoryCatalogue::SocketBufferTooSmall("receive", "Raise it."),
       "The Quorvex Agent requires the receive OS socket buffer to be increased for faster "
       "syncing\nRaise it.",
       1, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.entry.has_value());
    EXPECT_EQ(c.entry->message, c.message);
    EXPECT_EQ(c.entry->type, c.type);
    ASSERT_EQ(c.entry->folder.has_value(), c.attached != kNothing);
    if (c.entry->folder) {
      EXPECT_EQ(c.entry->folder->id, 42);
      EXPECT_EQ(c.entry->folder->name, "F");
    }
    ASSERT_EQ(c.entry->peer.has_value(), c.attached == kFolderAndPeer);
    if (c.entry->peer) {
      EXPECT_EQ(c.entry->peer->id, peer_);
    }
  }
}

TEST_F(HistoryCatalogueTest, EventsThatMakeNoEntry) {
  HistoryTransfer job = folder_;
  job.kind = 1;
  const struct {
    const char* what;
    std::optional<HistoryEntry> entry;
  } cases[] = {
      {"clean error", HistoryCatalogue::TransferError(folder_, 0, 0, 204, "")},
      {"other peer error", HistoryCatalogue::PeerError(folder_, peer_, "P", 1, false, 600)},
      {"time difference already active",
       HistoryCatalogue::PeerError(folder_, peer_, "P", kSeMcExcessiveTimeDiff, true, 600)},
      {"remote add to a job", HistoryCatalogue::RemoteFileAdded(job, peer_, "P", "x")},
      {"remote delete to a job", HistoryCatalogue::RemoteFileDeleted(job, peer_, "P", "x", 5000)},
      {"remote delete of an old entry",
       HistoryCatalogue::RemoteFileDeleted(folder_, peer_, "P", "x", folder_.dateAdded)},
      {"remote change of a folder",
       HistoryCatalogue::RemoteFileChanged(folder_, peer_, "P", "x", false, false)},
      {"unsupported symlink", HistoryCatalogue::FileError(folder_, "n", 9, false, true)},
      {"path error", HistoryCatalogue::FileError(folder_, "n", kErrorLockBusy, true, true)},
      {"no error record", HistoryCatalogue::FileError(folder_, "n", kErrorLockBusy, false, false)},
      {"known failure", HistoryCatalogue::FileDownloadFailed(folder_, "x", "gone", true)},
      {"not a file", HistoryCatalogue::FileAccessError(folder_, "n", false, true)},
      {"unsound entry", HistoryCatalogue::FileAccessError(folder_, "n", true, false)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.entry.has_value()) << c.what;
  }
  EXPECT_TRUE(HistoryCatalogue::WantsDownloadFailure(false));
  EXPECT_FALSE(HistoryCatalogue::WantsDownloadFailure(true));
}

// The shortened name is cut to 20 bytes, never inside a character.
TEST_F(HistoryCatalogueTest, TruncatedNameIsCutOnCharacterBoundary) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {std::string(30, 'a'), std::string(20, 'a') + "..."},
      {std::string(20, 'b'), std::string(20, 'b')},
      // 'x' then two-byte characters: byte 20 falls inside one.
      {"x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9..."},
  };
  for (const auto& c : cases) {
    const auto entry = HistoryCatalogue::FileConflict(folder_, c.name, "short");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->message,
              "Name of " + c.shown + " in 'F' is truncated: length is more than supported");
    EXPECT_EQ(entry->type, 1);
  }
}

}  // namespace

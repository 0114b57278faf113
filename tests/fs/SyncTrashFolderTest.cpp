#include "fs/SyncTrashFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/ArchiveFixture.h"
#include "fs/FSBridgeImplFaulty.h"
#include "fs/posix/FSBridgeImpl.h"
#include "support/LogCapture.h"

namespace {

// The local storage as a storage that cannot rename.
class NoRenameBridge : public FSBridgeImpl {
 public:
  bool SupportsRename() const override { return false; }
};

class SyncTrashFolderTest : public ArchiveFixture {
 protected:
  // Archives path (after writing it) with a hash key; the archived path.
  std::string Replace(SyncTrashFolder& archive, const std::string& path, uint8_t fill = 'h',
                      const std::string& bytes = "hello world") {
    WriteFile(path, bytes);
    std::string archived;
    EXPECT_TRUE(archive.MoveToTrash(path, HashKey(fill), static_cast<int64_t>(bytes.size()),
                                    archived, true));
    EXPECT_FALSE(Exists(Root() + "/" + path)) << path;
    EXPECT_TRUE(Exists(archived)) << archived;
    return archived;
  }
};

// A taken name gets the version number before the last extension of its
// last component, or after a name without one.
TEST_F(SyncTrashFolderTest, ReplacedFilesGetNumberedNames) {
  struct Case {
    std::string path;
    std::vector<std::string> archived;
  };
  const Case cases[] = {
      {"a/b.txt", {"a/b.txt", "a/b.1.txt", "a/b.2.txt"}},
      {"a/readme", {"a/readme", "a/readme.1"}},
      {"a/.profile", {"a/.profile", "a/.1.profile"}},
      {"a/x.tar.gz", {"a/x.tar.gz", "a/x.tar.1.gz"}},
      {"top.", {"top.", "top.1."}},
  };
  auto archive = MakeArchive();
  ASSERT_TRUE(archive->IsReady());
  for (const Case& test : cases) {
    for (const std::string& expected : test.archived) {
      EXPECT_EQ(Replace(*archive, test.path), InArchive(expected)) << test.path;
    }
  }
}

// Names are never reused while the index knows them: with versions up to 4
// indexed, the next is 5 even though the file of version 1 is gone.
TEST_F(SyncTrashFolderTest, NumbersContinueAfterTheIndexedVersions) {
  auto archive = MakeArchive();
  for (int version = 0; version < 5; ++version) {
    const std::string name = version == 0 ? "a/b.txt" : "a/b." + std::to_string(version) + ".txt";
    ASSERT_NE(nullptr, archive->AddFile("a/b.txt", name, HashKey('h'), kNow, 10, version));
  }
  EXPECT_EQ(Replace(*archive, "a/b.txt"), InArchive("a/b.5.txt"));
}

// A file where the archive needs a folder is moved aside first.
TEST_F(SyncTrashFolderTest, AFileInTheWayOfAFolderMovesToTheNextName) {
  auto archive = MakeArchive();
  folder_.Write("root/.sync/Archive/a", "in the way");
  EXPECT_EQ(Replace(*archive, "a/b.txt"), InArchive("a/b.txt"));
  EXPECT_EQ(ReadFileText(InArchive("a.1")), "in the way");
  EXPECT_TRUE(std::filesystem::is_directory(InArchive("a")));
}

// The archived file's time is the archive second, which the index keeps;
// the metadata stream holds the key, the original path and the version.
TEST_F(SyncTrashFolderTest, ArchivedFilesCarryTheArchiveTimeAndTheirMetadata) {
  auto archive = MakeArchive();
  Replace(*archive, "a/b.txt");
  const std::string second = Replace(*archive, "a/b.txt");
  EXPECT_EQ(Tool({"stat", "-c", "%Y", second}), std::to_string(kNow));
  std::string hex;
  for (int i = 0; i < 20; ++i) hex += "68";  // 'h'
  EXPECT_EQ(Metadata(second), "d7:vqzhash42:" + hex + "-1" + "11:vqzorigpath7:a/b.txt6:vqzrevi1ee");

  const uint64_t otime = 0x0123456789ABCDEFull;
  WriteFile("c/d.txt", "x");
  std::string archived;
  ASSERT_TRUE(
      archive->MoveToTrash("c/d.txt", SyncTrashFolderKey::FromOtime(otime), 1, archived, true));
  EXPECT_EQ(Metadata(archived),
            "d11:vqzorigpath7:c/d.txt8:vqzotimei" + std::to_string(otime) + "e6:vqzrevi0ee");
  const SyncTrashFolder::ArchivedVersion found =
      archive->FindArchivedVersion(SyncTrashFolderKey::FromOtime(otime));
  EXPECT_EQ(found.path, archived);
  EXPECT_EQ(found.mtime, kNow);
  EXPECT_EQ(found.size, 1u);
}

// The piece count in "vqzhash" follows the folder's piece size for the
// file's size.
TEST_F(SyncTrashFolderTest, HashMetadataCountsThePieces) {
  Set(TransferSettings::kTorrentMinPieceSize, "16384");
  Set(TransferSettings::kTorrentMaxPieceSize, "16384");
  auto archive = MakeArchive();
  const std::string archived = Replace(*archive, "big", 'h', std::string(16384 * 3 + 1, 'z'));
  EXPECT_NE(Metadata(archived).find("-4"
                                    "11:vqzorigpath"),
            std::string::npos);
}

// Without a key or a size the file is archived, but not indexed; without a
// key it gets no metadata either.
TEST_F(SyncTrashFolderTest, FilesWithoutKeyOrSizeAreMovedButNotIndexed) {
  auto archive = MakeArchive();
  std::string archived;
  WriteFile("nokey", "1");
  ASSERT_TRUE(archive->MoveToTrash("nokey", SyncTrashFolderKey(), 1, archived, true));
  EXPECT_EQ(archived, InArchive("nokey"));
  EXPECT_NE(RunTool({"getfattr", "--absolute-names", "-n", SyncTrashFolder::kMetadataStreamName,
                     archived})
                .exitCode,
            0);
  WriteFile("nosize", "1");
  ASSERT_TRUE(archive->MoveToTrash("nosize", HashKey('s'), -1, archived, true));
  EXPECT_EQ(archived, InArchive("nosize"));
  EXPECT_EQ(archive->GetManagedFiles(), 0u);
  EXPECT_EQ(archive->GetFlags("nokey"), -1);
  EXPECT_EQ(archive->GetFlags("nosize"), -1);
}

// A missing file fails the move, is logged, and leaves nothing indexed.
TEST_F(SyncTrashFolderTest, AMissingFileFailsTheMove) {
  auto archive = MakeArchive();
  LogCapture log(0xFFFFFFFF);
  std::string archived = "stale";
  EXPECT_FALSE(archive->MoveToTrash("missing.txt", HashKey('m'), 5, archived, true));
  EXPECT_EQ(archived, "");
  EXPECT_TRUE(log.Contains("Failed to move file " + Root() + "/missing.txt to trash. Error: 2"));
  EXPECT_EQ(archive->GetManagedFiles(), 0u);
}

// The archive folder removed while the archive lives: the move that finds it
// gone fails, and the next one makes it again (the index still holds the
// first version, so the name is numbered).
TEST_F(SyncTrashFolderTest, AnArchiveFolderThatWentAwayIsMadeAgain) {
  auto archive = MakeArchive();
  Replace(*archive, "a/b.txt");
  std::filesystem::remove_all(Archive());
  WriteFile("a/b.txt", "again");
  std::string archived;
  EXPECT_FALSE(archive->MoveToTrash("a/b.txt", HashKey('h'), 5, archived, true));
  EXPECT_FALSE(archive->IsReady());
  EXPECT_TRUE(archive->MoveToTrash("a/b.txt", HashKey('h'), 5, archived, true));
  EXPECT_EQ(archived, InArchive("a/b.1.txt"));
  EXPECT_TRUE(archive->IsReady());
}

// Without an archive a removal renames the file into the preferences folder
// under "<name>.deleted.<seconds>.<number>.!sync" and deletes it there; a
// long name is cut so that name and suffix fill 255 bytes. Where that
// deletion fails (here a folder handed over as a file) the item has left
// the folder but its bytes stay in the temporary: the deletion reports the
// failure.
TEST_F(SyncTrashFolderTest, DeletionWithoutArchiveGoesThroughATemporaryName) {
  auto archive = MakeArchive(false);
  EXPECT_FALSE(Exists(Archive()));
  std::string archived;
  WriteFile("plain.txt", "x");
  EXPECT_TRUE(archive->MoveToTrash("plain.txt", HashKey('p'), 1, archived, true));
  EXPECT_FALSE(Exists(Root() + "/plain.txt"));
  EXPECT_TRUE(ListNames(Prefs()).empty());
  // Without the remove flag the caller moves the new version into the
  // place, which a storage that renames needs free: the old one goes all
  // the same. A storage that copies writes over it, and it stays.
  WriteFile("replaced.txt", "x");
  EXPECT_TRUE(archive->MoveToTrash("replaced.txt", HashKey('p'), 1, archived, false));
  EXPECT_FALSE(Exists(Root() + "/replaced.txt"));
  EXPECT_TRUE(ListNames(Prefs()).empty());
  errno = 0;
  EXPECT_FALSE(archive->MoveToTrash("replaced.txt", HashKey('p'), 1, archived, false));
  EXPECT_EQ(errno, ENOENT);
  share_->bridge = std::make_shared<NoRenameBridge>();
  WriteFile("kept.txt", "x");
  EXPECT_TRUE(archive->MoveToTrash("kept.txt", HashKey('p'), 1, archived, false));
  EXPECT_TRUE(Exists(Root() + "/kept.txt"));
  share_->bridge = FSBridge::CreateDefault(FSBridge::kLocal).Get();

  struct Case {
    std::string name;
    bool cut;  // the name is cut to make room for the suffix
  };
  const std::string stamp = ".deleted." + std::to_string(kNow) + ".";
  for (const Case& test : {Case{"short", false}, Case{std::string(250, 'n'), true}}) {
    const std::string path = Root() + "/" + test.name;
    std::filesystem::create_directories(path + "/inside");
    LogCapture log(0xFFFFFFFF);
    EXPECT_EQ(archive->DeleteFile(path, SyncFileInfo::kTypeFile).system_error, EISDIR);
    EXPECT_FALSE(Exists(path));
    const std::vector<std::string> names = ListNames(Prefs());
    ASSERT_EQ(names.size(), 1u) << test.name;
    const std::string& temporary = names[0];
    // <kept bytes of the name>.deleted.<seconds>.<number>.!sync
    const size_t kept = temporary.find(stamp);
    ASSERT_NE(kept, std::string::npos) << temporary;
    EXPECT_EQ(kept < test.name.size(), test.cut);
    if (test.cut) {
      EXPECT_EQ(temporary.size(), 255u);
    }
    EXPECT_EQ(temporary.substr(0, kept), test.name.substr(0, kept));
    const std::string number = temporary.substr(kept + stamp.size());
    ASSERT_GT(number.size(), 6u) << temporary;
    EXPECT_EQ(number.substr(number.size() - 6), ".!sync");
    EXPECT_EQ(number.find_first_not_of("0123456789"), number.size() - 6) << temporary;
    EXPECT_TRUE(log.Contains("Can't delete temp file \"" + Prefs() + "/" + temporary + "\""));
    std::filesystem::remove_all(Prefs() + "/" + temporary);
  }
}

// A share whose preferences folder is not known has no archive and no place
// for a temporary name: an archiving or a deletion leaves the file where it
// is and says so, and nothing reaches the machine's root ("/Archive/<path>"
// or "/<name>.deleted...", where the empty path would put them).
TEST_F(SyncTrashFolderTest, WithoutAPreferencesFolderFilesStayWhereTheyAre) {
  share_->serviceFolderPath.clear();
  auto archive = std::make_unique<SyncTrashFolder>(true, Root());
  archive->SetRootPath("", settings_, share_);
  EXPECT_EQ(archive->GetArchivePath(), "");
  // A name of this test's own, so that another's files at the root do not count.
  const std::string name = std::filesystem::path(folder_.Path()).filename().string() + ".txt";
  WriteFile(name, "kept");
  const auto atRoot = [&name] {
    for (const auto& item : std::filesystem::directory_iterator("/")) {
      if (item.path().filename().string().rfind(name, 0) == 0) return true;
    }
    return Exists("/Archive/" + name);
  };
  std::string archived;
  EXPECT_FALSE(archive->MoveToTrash(name, HashKey('k'), 4, archived, true));
  EXPECT_EQ(ReadFileText(Root() + "/" + name), "kept");
  EXPECT_FALSE(atRoot());
  const ErrorInfo refused = archive->DeleteFile(Root() + "/" + name, SyncFileInfo::kTypeFile);
  EXPECT_TRUE(refused.IsError());
  EXPECT_FALSE(refused.IsFileNotFound()) << "the file is still there";
  EXPECT_EQ(ReadFileText(Root() + "/" + name), "kept");
  EXPECT_FALSE(atRoot());
}

// On the local storage the move is a rename, which never replaces a target.
TEST_F(SyncTrashFolderTest, MoveWithFallbackRenamesWithoutReplacing) {
  WriteFile("from", "1");
  WriteFile("to", "2");
  EXPECT_TRUE(
      MoveFileWithFallback(*share_, Root() + "/from", Root() + "/to", FSMeta(), true).IsError());
  EXPECT_EQ(ReadFileText(Root() + "/to"), "2");
  EXPECT_FALSE(
      MoveFileWithFallback(*share_, Root() + "/from", Root() + "/new", FSMeta(), true).IsError());
  EXPECT_EQ(ReadFileText(Root() + "/new"), "1");
  EXPECT_FALSE(Exists(Root() + "/from"));
}

// A storage that cannot rename archives by a copy and a deletion of the
// source, and deletes directly without a temporary name.
TEST_F(SyncTrashFolderTest, WithoutRenameFilesAreCopiedAndDeletedDirectly) {
  share_->bridge = std::make_shared<NoRenameBridge>();
  auto archive = MakeArchive();
  const std::string archived = Replace(*archive, "a/b.txt");
  EXPECT_EQ(archived, InArchive("a/b.txt"));
  EXPECT_EQ(ReadFileText(archived), "hello world");
  EXPECT_NE(Metadata(archived).find("11:vqzorigpath7:a/b.txt"), std::string::npos);

  WriteFile("gone.txt", "x");
  EXPECT_FALSE(archive->DeleteFile(Root() + "/gone.txt", SyncFileInfo::kTypeFile).IsError());
  EXPECT_FALSE(Exists(Root() + "/gone.txt"));
  EXPECT_EQ(ListNames(Prefs()), std::vector<std::string>{"Archive"});
  EXPECT_TRUE(archive->DeleteFile(Root() + "/gone.txt", SyncFileInfo::kTypeFile).IsError());
}

// A storage that cannot answer when the archive is first looked for (a
// cloud folder before its credentials, a failing service) does not make the
// archive count as there: it is looked for again and made once the storage
// answers, so that files replaced later still reach it.
TEST_F(SyncTrashFolderTest, AnArchiveTheStorageCouldNotShowIsMadeOnceItAnswers) {
  const std::shared_ptr<FSBridgeImplBase> working = share_->bridge;
  share_->bridge = std::make_shared<FSBridgeImplFaulty>();
  auto archive = MakeArchive();
  EXPECT_FALSE(archive->EnsureTrashFolder());
  EXPECT_FALSE(archive->IsReady());
  share_->bridge = working;
  EXPECT_EQ(Replace(*archive, "a/b.txt"), InArchive("a/b.txt"));
  EXPECT_TRUE(archive->IsReady());
}

// The folder root, the archive path and its relative paths.
TEST_F(SyncTrashFolderTest, PathsOfTheArchive) {
  auto archive = MakeArchive();
  EXPECT_EQ(archive->GetArchivePath(), Prefs() + "/Archive");
  EXPECT_EQ(archive->GetRelativeTrashPath(Archive()), "");
  EXPECT_EQ(archive->GetRelativeTrashPath(InArchive("a/b.txt")), "a/b.txt");
  // No archive until the root is known.
  SyncTrashFolder unrooted(true);
  unrooted.SetRootPath(Prefs(), settings_, share_);
  EXPECT_EQ(unrooted.GetArchivePath(), "");
  EXPECT_FALSE(unrooted.EnsureTrashFolder());
}

}  // namespace

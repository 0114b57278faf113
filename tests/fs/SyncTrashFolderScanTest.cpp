#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/ArchiveFixture.h"
#include "fs/FileInfoImpl.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/SyncDb.h"
#include "support/FakeFSMetaImpl.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "util/posix/ExtendedAttributes.h"

namespace {

// Local file information that carries object metadata.
class ObjectFileInfo : public FileInfoImpl {
 public:
  ObjectFileInfo(std::string path, FSMeta meta) : FileInfoImpl(std::move(path), 0), meta_(meta) {}
  const FSMeta& GetFSMeta() const override { return meta_; }

 private:
  FSMeta meta_;
};

// The local storage as an object store: the files named in objects carry
// those values as their object metadata.
class ObjectStoreBridge : public FSBridgeImpl {
 public:
  bool SupportsFSMeta() const override { return true; }
  bool SupportsStreams() const override { return false; }
  SyncFileInfo CreateChildFileInfo(const std::string& name,
                                   const SyncFileInfo& parent) const override {
    const std::string path = FileInfoImpl::JoinChildPath(parent.GetPath(), name);
    const auto found = objects.find(name);
    if (found == objects.end()) return SyncFileInfo::CreateLocal(path, 0);
    auto meta = std::make_shared<FakeFSMetaImpl>();
    for (const auto& [key, value] : found->second) meta->SetString(key, value, false);
    return SyncFileInfo(std::make_shared<ObjectFileInfo>(path, FSMeta(meta)));
  }

  std::map<std::string, std::map<std::string, std::string>> objects;
};

class SyncTrashFolderScanTest : public ArchiveFixture {
 protected:
  // Scans on the real clock, so that touch's dates count.
  SyncTrashFolderScanTest() { CoreClock::wallTime = time(nullptr); }

  // Archives path with a hash key of fill; its archive path.
  std::string Archived(SyncTrashFolder& archive, const std::string& path, uint8_t fill = 'h') {
    WriteFile(path, "content");
    std::string archived;
    EXPECT_TRUE(archive.MoveToTrash(path, HashKey(fill), 7, archived, true)) << path;
    return archived;
  }
  static void Touch(const std::string& path, const std::string& date) {
    EXPECT_EQ(RunTool({"touch", "-d", date, path}).exitCode, 0) << date;
  }
  std::vector<std::string> Scan(SyncTrashFolder& archive, bool expected = true) {
    std::vector<SyncTrashFolder::RemovedEntry> removed;
    EXPECT_EQ(archive.Scan(removed), expected);
    std::vector<std::string> paths;
    for (const auto& entry : removed) paths.push_back(entry.path);
    return paths;
  }
  std::string Finished(uint32_t count, uint64_t size, uint32_t deleted, uint32_t purged) {
    return "Trash: scan for folder \"" + Archive() +
           "\" finished. Files: actual count = " + std::to_string(count) +
           ", actual size = " + std::to_string(size) +
           ". Deleted: from disk = " + std::to_string(deleted) +
           ", from cache = " + std::to_string(purged) + ".";
  }
  // Whether some line begins with prefix and ends with suffix.
  static bool HasLine(const LogCapture& log, const std::string& prefix, const std::string& suffix) {
    for (const std::string& line : log.Lines()) {
      if (line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
    return false;
  }
  // A file of the archive that the index does not know, with metadata.
  void Unknown(const std::string& path, const std::string& metadata) {
    folder_.Write("root/.sync/Archive/" + path, "unknown");
    ASSERT_EQ(SetExtendedAttribute(InArchive(path).c_str(), SyncTrashFolder::kMetadataStreamName,
                                   metadata.data(), metadata.size()),
              static_cast<ssize_t>(metadata.size()));
  }
};

// With a maximum age of 30 days a file archived 31 days ago goes with its
// entry and the folder it leaves empty; one of 29 days and one from the
// future stay, counted and confirmed. The archive folder itself stays even
// when nothing is left in it.
TEST_F(SyncTrashFolderScanTest, ExpiredFilesGoWithTheirEntries) {
  Set(TransferSettings::kSyncTrashTtl, "30");
  auto archive = MakeArchive();
  const std::string old = Archived(*archive, "d/old.txt", 'o');
  const std::string young = Archived(*archive, "young.txt", 'y');
  const std::string future = Archived(*archive, "future.txt", 'f');
  Touch(old, "31 days ago");
  Touch(young, "29 days ago");
  Touch(future, "tomorrow");
  LogCapture log(0xFFFFFFFF);
  EXPECT_EQ(Scan(*archive), std::vector<std::string>{"d/old.txt"});
  EXPECT_TRUE(
      log.Contains("Trash: scan for folder \"" + Archive() + "\" started, max file age = 30 days"));
  EXPECT_TRUE(log.Contains("Trash:Removing file " + old + " from sync trash"));
  EXPECT_TRUE(log.Contains("Trash: removing folder " + InArchive("d") + " from sync trash"));
  EXPECT_TRUE(log.Contains(Finished(2, 14, 1, 1)));
  EXPECT_FALSE(Exists(InArchive("d")));
  EXPECT_TRUE(Exists(young) && Exists(future));
  EXPECT_EQ(archive->GetFlags("d/old.txt"), -1);
  // Confirmed, and not seen again for the next round.
  EXPECT_EQ(archive->GetFlags("young.txt"), SyncTrashFolder::kUnsaved | SyncTrashFolder::kNotSeen);
  EXPECT_EQ(archive->GetManagedFiles(), 2u);
  EXPECT_EQ(archive->GetTotalFiles(), 2u);

  Touch(young, "31 days ago");
  Touch(future, "31 days ago");
  EXPECT_EQ(Scan(*archive).size(), 2u);
  EXPECT_TRUE(ListNames(Archive()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(Archive()));
  EXPECT_EQ(archive->GetManagedFiles(), 0u);
}

// Entries whose files are not found are purged at the end of the scan; a
// reserved entry is neither deleted nor purged, and its file is counted.
TEST_F(SyncTrashFolderScanTest, UnseenEntriesArePurgedAndReservedOnesKept) {
  auto archive = MakeArchive();
  ASSERT_NE(nullptr,
            archive->AddFile("hand", "removed/by/hand", HashKey('r'), time(nullptr), 3, 0));
  const std::string reserved = Archived(*archive, "reserved.txt", 'h');
  Touch(reserved, "31 days ago");
  FakeFilesController entries;
  const SyncTrashFolder::ArchivedVersion held =
      archive->TakeArchivedVersion(*entries.AddFile("reserved.txt", 7, 1, 'h'));
  ASSERT_EQ(held.path, reserved);
  LogCapture log(0xFFFFFFFF);
  EXPECT_EQ(Scan(*archive), std::vector<std::string>{"removed/by/hand"});
  EXPECT_TRUE(Exists(reserved));
  EXPECT_TRUE(log.Contains(Finished(1, 7, 0, 1)));
  EXPECT_EQ(archive->GetFlags("reserved.txt") & SyncTrashFolder::kReserved,
            SyncTrashFolder::kReserved);
  // Released, it expires at the next scan.
  archive->ReleaseArchivedVersion(held);
  EXPECT_EQ(Scan(*archive), std::vector<std::string>{"reserved.txt"});
  EXPECT_FALSE(Exists(reserved));
}

// Versions loaded from the database wait for the first scan: the one whose
// file it finds stays, the one whose file is gone is purged.
TEST_F(SyncTrashFolderScanTest, LoadedVersionsAreConfirmedOrPurgedByTheFirstScan) {
  const std::string dbPath = folder_ / "0123ABCD.42.db";
  {
    auto archive = MakeArchive();
    Archived(*archive, "here.txt", 'a');
    Archived(*archive, "lost.txt", 'b');
    SyncDb db(dbPath);
    ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
    archive->SaveToDb(db);
  }
  std::filesystem::remove(InArchive("lost.txt"));
  auto archive = MakeArchive();
  SyncDb db(dbPath);
  ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
  archive->LoadFromDb(db);
  EXPECT_EQ(archive->GetManagedFiles(), 2u);
  EXPECT_EQ(Scan(*archive), std::vector<std::string>{"lost.txt"});
  EXPECT_EQ(archive->GetFlags("here.txt"), SyncTrashFolder::kNotSeen);
  EXPECT_EQ(archive->GetManagedFiles(), 1u);
}

// A stopping folder ends the scan early; the scan then reports nothing.
TEST_F(SyncTrashFolderScanTest, AStoppingFolderEndsTheScan) {
  auto archive = MakeArchive();
  Touch(Archived(*archive, "old.txt"), "31 days ago");
  archive->SetStopping();
  LogCapture log(0xFFFFFFFF);
  EXPECT_TRUE(Scan(*archive, false).empty());
  EXPECT_TRUE(log.Contains("Trash: scan for folder \"" + Archive() + "\" aborted due to shutdown"));
  EXPECT_TRUE(Exists(InArchive("old.txt")));
}

// A file that cannot be deleted is neither counted as deleted nor marked
// gone: it stays counted and its entry stays.
TEST_F(SyncTrashFolderScanTest, AFileThatCannotBeDeletedStaysIndexed) {
  auto archive = MakeArchive();
  const std::string stuck = Archived(*archive, "locked/stuck.txt");
  Touch(stuck, "31 days ago");
  // As root an immutable file refuses deletion; otherwise a read-only folder.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(RunTool({"chattr", "+i", stuck}).exitCode, 0);
  } else {
    ASSERT_EQ(chmod(InArchive("locked").c_str(), 0555), 0);
  }
  LogCapture log(0xFFFFFFFF);
  EXPECT_TRUE(Scan(*archive).empty());
  if (root) {
    EXPECT_EQ(RunTool({"chattr", "-i", stuck}).exitCode, 0);
  } else {
    EXPECT_EQ(chmod(InArchive("locked").c_str(), 0755), 0);
  }
  EXPECT_TRUE(Exists(stuck));
  EXPECT_TRUE(log.Contains(Finished(1, 7, 0, 0)));
  EXPECT_NE(archive->GetFlags("locked/stuck.txt"), -1);
  EXPECT_EQ(archive->GetFlags("locked/stuck.txt") & SyncTrashFolder::kGoneFromDisk, 0);
}

// A maximum age of 0 turns the whole scan off: nothing is deleted or purged
// and the versions stay restorable, scan after scan.
TEST_F(SyncTrashFolderScanTest, AMaximumAgeOfZeroKeepsEverything) {
  Set(TransferSettings::kSyncTrashTtl, "0");
  auto archive = MakeArchive();
  const std::string file = Archived(*archive, "kept.txt");
  Touch(file, "400 days ago");
  for (int scan = 0; scan < 3; ++scan) EXPECT_TRUE(Scan(*archive, false).empty());
  EXPECT_FALSE(archive->WalkFolder(Archive(), {}));
  EXPECT_TRUE(Exists(file));
  EXPECT_EQ(archive->FindArchivedVersion(HashKey('h')).path, file);
}

// A scan without the archive folder, or with the archive switched off,
// changes nothing.
TEST_F(SyncTrashFolderScanTest, MissingOrSwitchedOffArchivesAreSkipped) {
  auto archive = MakeArchive();
  ASSERT_NE(nullptr, archive->AddFile("x", "x", HashKey('x'), time(nullptr), 3, 0));
  LogCapture log(0xFFFFFFFF);
  archive->SetUseTrash(false);
  Scan(*archive, false);
  EXPECT_TRUE(
      log.Contains("Trash: scan for folder \"" + Archive() + "\" skipped, trash is disabled"));
  archive->SetUseTrash(true);
  std::filesystem::remove_all(Archive());
  Scan(*archive, false);
  EXPECT_TRUE(
      log.Contains("Trash: scan for folder \"" + Archive() + "\" skipped, trash is missing"));
  EXPECT_EQ(archive->GetFlags("x"), SyncTrashFolder::kUnsaved | SyncTrashFolder::kNotSeen);
}

// On the first scan after a start, a file with valid archive metadata and no
// entry rejoins the index (to be saved); metadata whose original path is
// not a plain relative path, or that lacks a value, leaves it unknown.
TEST_F(SyncTrashFolderScanTest, UnknownFilesRejoinFromTheirMetadataOnTheFirstScan) {
  struct Case {
    const char* path;
    std::string metadata;
    bool imported;
  };
  const std::string hash = std::string(40, 'C') + "-1";
  const Case cases[] = {
      {"by-otime", "d11:vqzorigpath5:a.txt8:vqzotimei77e6:vqzrevi0ee", true},
      {"by-hash", "d7:vqzhash42:" + hash + "11:vqzorigpath7:a/b.txt6:vqzrevi1ee", true},
      {"climbs", "d11:vqzorigpath4:../x8:vqzotimei77e6:vqzrevi0ee", false},
      {"absolute", "d11:vqzorigpath6:/etc/x8:vqzotimei77e6:vqzrevi0ee", false},
      {"inner-dots", "d11:vqzorigpath6:a/../x8:vqzotimei77e6:vqzrevi0ee", false},
      {"empty-part", "d11:vqzorigpath4:a//x8:vqzotimei77e6:vqzrevi0ee", false},
      {"nul", std::string("d11:vqzorigpath3:a\0x8:vqzotimei77e6:vqzrevi0ee", 46), false},
      {"no-revision", "d11:vqzorigpath5:a.txt8:vqzotimei77ee", false},
      {"no-key", "d11:vqzorigpath5:a.txt6:vqzrevi0ee", false},
  };
  for (const Case& test : cases) Unknown(test.path, test.metadata);
  auto archive = MakeArchive();
  LogCapture log(0xFFFFFFFF);
  Scan(*archive);
  for (const Case& test : cases) {
    const int32_t flags = archive->GetFlags(test.path);
    EXPECT_EQ(flags != -1, test.imported) << test.path;
    if (test.imported) {
      EXPECT_EQ(flags & SyncTrashFolder::kUnsaved, SyncTrashFolder::kUnsaved);
    }
    const std::string line = "Trash: found unknown file \"" + InArchive(test.path) + "\"";
    EXPECT_TRUE(log.Contains(line)) << test.path;
  }
  EXPECT_TRUE(HasLine(log,
                      "Trash: found unknown file \"" + InArchive("climbs") + "\" with vqz meta ",
                      ", but coudn't parse it"));
  EXPECT_FALSE(HasLine(log, "Trash: found unknown file \"" + InArchive("by-hash") + "\"",
                       "coudn't parse it"));
  EXPECT_EQ(archive->GetRestorePath(archive->FindArchivedVersion(
                SyncTrashFolderKey(ByteVector(std::string(20, '\xCC').data(), 20)))),
            Root() + "/a/b.txt");

  // Later scans only count such files.
  Unknown("late", "d11:vqzorigpath5:a.txt8:vqzotimei78e6:vqzrevi0ee");
  log.Clear();
  Scan(*archive);
  EXPECT_EQ(archive->GetFlags("late"), -1);
  EXPECT_FALSE(log.Contains("found unknown file"));
  EXPECT_EQ(archive->GetTotalFiles(), 10u);
}

// On an object store unknown files are imported from their object metadata
// on every scan, the dashed key spellings included; metadata without any
// archive key is ignored without a word.
TEST_F(SyncTrashFolderScanTest, ObjectMetadataImportsUnknownFilesOnEveryScan) {
  auto bridge = std::make_shared<ObjectStoreBridge>();
  share_->bridge = bridge;
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    bool imported;
    bool logged;
    // The path it is restored to (by its otime), where it is imported.
    const char* restored = nullptr;
  };
  const std::string hash = std::string(40, 'D') + "-1";
  // The original path is written percent-encoded; earlier records hold it
  // raw, and a raw value that is no whole encoding is taken as it stands.
  const Case cases[] = {
      {"by-otime", {{"vqzorigpath", "a.txt"}, {"vqzrev", "2"}, {"vqzotime", "5"}}, true, true},
      {"dashed", {{"vqz-orig-path", "b.txt"}, {"vqz-rev", "0"}, {"vqz-hash", hash}}, true, true},
      {"otime-only", {{"vqzotime", "5"}}, false, false},
      {"no-key", {{"vqz-orig-path", "a.txt"}, {"vqz-rev", "0"}}, false, true},
      {"climbs", {{"vqzorigpath", "../x"}, {"vqzrev", "0"}, {"vqzotime", "5"}}, false, true},
      {"encoded", {{"vqzorigpath", "d/r%C3%A9sum%C3%A9.txt"}, {"vqzrev", "0"}, {"vqzotime", "11"}},
       true, true, "d/r\xC3\xA9sum\xC3\xA9.txt"},
      {"encoded-line", {{"vqzorigpath", "a%0Ab"}, {"vqzrev", "0"}, {"vqzotime", "12"}}, true, true,
       "a\nb"},
      {"raw", {{"vqzorigpath", "\xE6\x97\xA5\xE6\x9C\xAC.txt"}, {"vqzrev", "0"}, {"vqzotime", "13"}},
       true, true, "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"raw-percent", {{"vqzorigpath", "100%.txt"}, {"vqzrev", "0"}, {"vqzotime", "14"}}, true,
       true, "100%.txt"},
      {"raw-space", {{"vqzorigpath", "a %41.txt"}, {"vqzrev", "0"}, {"vqzotime", "15"}}, true,
       true, "a %41.txt"},
      {"encoded-climbs", {{"vqzorigpath", "..%2Fx"}, {"vqzrev", "0"}, {"vqzotime", "16"}}, false,
       true},
  };
  auto archive = MakeArchive();
  Scan(*archive);
  for (const Case& test : cases) {
    folder_.Write(std::string("root/.sync/Archive/") + test.name, "object");
    bridge->objects[test.name] = test.values;
  }
  LogCapture log(0xFFFFFFFF);
  Scan(*archive);
  for (const Case& test : cases) {
    EXPECT_EQ(archive->GetFlags(test.name) != -1, test.imported) << test.name;
    EXPECT_EQ(log.Contains("Trash: found unknown file \"" + InArchive(test.name) + "\""),
              test.logged)
        << test.name;
  }
  EXPECT_EQ(archive->GetRestorePath(archive->FindArchivedVersion(
                SyncTrashFolderKey(ByteVector(std::string(20, '\xDD').data(), 20)))),
            Root() + "/b.txt");
  for (const Case& test : cases) {
    if (test.restored == nullptr) continue;
    const uint64_t otime = std::stoull(test.values.at("vqzotime"));
    EXPECT_EQ(archive->GetRestorePath(
                  archive->FindArchivedVersion(SyncTrashFolderKey::FromOtime(otime))),
              Root() + "/" + test.restored)
        << test.name;
  }
}

}  // namespace

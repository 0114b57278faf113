// Conflict names: their form, the free-name search on a storage that ignores
// letter case, the repair of a sibling's name once its conflict is gone, and
// the end of a search that never finds a free name.

#include <dirent.h>
#include <strings.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

constexpr uint32_t kExactCase = 1;
constexpr uint32_t kConflictFilename = 7;

// A local storage that finds names without regard to letter case, as a FAT
// or case-folding volume does: without the exact-case flag a path is found
// through any name of its folder that differs only in case.
class CaseInsensitiveBridge : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;
  bool IsCaseSensitive() const override { return false; }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags) const override {
    SyncFileInfo exact = FSBridgeImpl::CreateFileInfo(path, flags & ~kExactCase);
    if ((flags & kExactCase) != 0 || exact.Exists()) return exact;
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return exact;
    std::string found;
    while (const dirent* item = readdir(dir)) {
      if (strcasecmp(item->d_name, name.c_str()) == 0) found = item->d_name;
    }
    closedir(dir);
    if (found.empty()) return exact;
    return FSBridgeImpl::CreateFileInfo(folder + "/" + found, flags);
  }
};

// A storage on which every name is taken by another that differs in case.
class AlwaysTakenBridge : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;
  bool IsCaseSensitive() const override { return false; }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags) const override {
    if ((flags & kExactCase) != 0) return FSBridgeImpl::CreateFileInfo(path + ".absent", flags);
    return FSBridgeImpl::CreateFileInfo(path.substr(0, path.rfind('/')), flags);
  }
};

TEST(SyncFilesControllerConflictTest, ConflictNamesKeepTheExtensionAfterTheMarker) {
  struct Case {
    const char* name;
    uint32_t number;
    bool virtualKind;
    const char* expected;
  };
  const Case cases[] = {
      {"report.txt", 0, false, "report.Conflict.txt"},
      {"report.txt", 1, false, "report.Conflict1.txt"},
      {"archive.tar.gz", 2, false, "archive.tar.Conflict2.gz"},
      {"README", 0, false, "README.Conflict"},
      {".profile", 0, false, ".Conflict.profile"},
      {"notes.", 0, false, "notes..Conflict"},
      {"dir.d/README", 0, false, "dir.d/README.Conflict"},
      {"report.txt", 0, true, "report (1).txt"},
      {"report.txt", 1, true, "report (2).txt"},
  };
  SyncFilesController plain;
  SyncFilesControllerVirtual virtualKind;
  for (const Case& c : cases) {
    const SyncFilesController& controller =
        c.virtualKind ? static_cast<SyncFilesController&>(virtualKind) : plain;
    EXPECT_EQ(controller.MakeConflictName(c.name, c.number, false), c.expected) << c.name;
  }
  // Shortened to the longest file name, the marker and extension stay whole.
  const std::string longName(300, 'a');
  const std::string limited = plain.MakeConflictName(longName + ".txt", 3, true);
  EXPECT_LE(limited.size(), plain.GetShare().GetMaxFileNameLength());
  EXPECT_EQ(limited.substr(limited.size() - 14), ".Conflict3.txt");
}

// A read-write folder whose storage is the given bridge, with entries made
// by the test.
class ConflictFolder {
 public:
  template <class Bridge>
  void Use() {
    folder_.OnCore([this] {
      folder_.Controller().GetShare().bridge = std::make_shared<Bridge>(folder_.Folder().Path());
    });
  }
  // A created file entry, present on disk (its file written) unless absent.
  SyncFileEntry* AddFile(const std::string& relative, const std::string& diskName = "",
                         bool absent = false) {
    if (!absent) folder_.Folder().Write(diskName.empty() ? relative : diskName, "x");
    SyncFileEntry* added = nullptr;
    folder_.OnCore([&] {
      SyncFilesController& c = folder_.Controller();
      SyncFileEntry detached(c.GetShare(), PathVector::FromString(relative, '/'), ByteVector(), 0,
                             0, SyncFileEntry::kTypeEmpty);
      detached.SetState(SyncFileEntry::kStateCreated);
      added = c.GetTree().InsertEntryCopy(detached);
      added->SetFlag(1, SyncFileEntry::kExists, !absent);
      if (!diskName.empty()) added->SetNameOnDisk(diskName);
    });
    return added;
  }
  IndexingFolder& Folder() { return folder_; }
  SyncFilesController& Controller() { return folder_.Controller(); }
  std::string DiskName(SyncFileEntry* entry) {
    std::string name;
    folder_.OnCore([&] { name = entry->GetDiskName(); });
    return name;
  }

 private:
  IndexingFolder folder_;
};

TEST(SyncFilesControllerConflictTest, ANameTakenInAnotherCaseGetsTheFirstFreeConflictName) {
  ConflictFolder folder;
  folder.Use<CaseInsensitiveBridge>();
  folder.Folder().Folder().Write("Report.txt", "other");
  // Not on disk yet: the storage holds only the other file.
  SyncFileEntry* entry = folder.AddFile("report.txt", "", true);
  LogCapture log(0xFFFFFFFF);
  bool set = false;
  folder.Folder().OnCore([&] { set = folder.Controller().SetConflictName(entry, entry); });
  EXPECT_TRUE(set);
  EXPECT_EQ(folder.DiskName(entry), "report.Conflict.txt");
  EXPECT_TRUE(
      log.Contains("FC[T]: setting conflict name (fs) \"report.Conflict.txt\" for entry "
                   "\"report.txt\", state = 1, type = "));

  // With that name taken too the search goes on with the numbered names.
  folder.Folder().Folder().Write("REPORT.CONFLICT.TXT", "third");
  folder.Folder().OnCore([&] { set = folder.Controller().SetConflictName(entry, entry); });
  EXPECT_TRUE(set);
  EXPECT_EQ(folder.DiskName(entry), "report.Conflict1.txt");
  EXPECT_FALSE(log.Contains("report.Conflict0.txt"));
  // Once the other file is gone the entry's own name comes back.
  ASSERT_EQ(std::remove((folder.Folder().Folder() / "Report.txt").c_str()), 0);
  folder.Folder().OnCore([&] { set = folder.Controller().SetConflictName(entry, entry); });
  EXPECT_TRUE(set);
  bool hasName = true;
  folder.Folder().OnCore([&] { hasName = entry->HasNameOnDisk(); });
  EXPECT_FALSE(hasName);
  ASSERT_TRUE(folder.Folder().WaitIdle());
}

TEST(SyncFilesControllerConflictTest, TheTreeCheckFindsANameUsedOnDiskByASibling) {
  ConflictFolder folder;
  // Case-sensitive storage: only the tree can tell the name is taken.
  SyncFileEntry* first = folder.AddFile("b.txt", "a.txt");
  SyncFileEntry* second = folder.AddFile("a.txt");
  bool set = false;
  folder.Folder().OnCore([&] { set = folder.Controller().SetConflictName(second, second); });
  EXPECT_TRUE(set);
  EXPECT_EQ(folder.DiskName(second), "a.Conflict.txt");
  EXPECT_EQ(folder.DiskName(first), "a.txt");
  // Off, nothing changes.
  folder.Folder().Set(TransferSettings::kFixConflictingPaths, "false");
  folder.Folder().OnCore([&] { set = folder.Controller().SetConflictName(second, second); });
  EXPECT_FALSE(set);
  EXPECT_EQ(folder.DiskName(second), "a.Conflict.txt");
  ASSERT_TRUE(folder.Folder().WaitIdle());
}

TEST(SyncFilesControllerConflictTest, ASearchThatNeverFindsAFreeNameEndsWithTheConflictError) {
  ConflictFolder folder;
  folder.Use<AlwaysTakenBridge>();
  SyncFileEntry* entry = folder.AddFile("report.txt");
  bool set = true;
  std::vector<FileEntryFSError> errors;
  LogCapture log(0xFFFFFFFF);
  folder.Folder().OnCore([&] {
    set = folder.Controller().SetConflictName(entry, entry);
    errors = entry->GetFSErrorsVector();
  });
  EXPECT_FALSE(set);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, kConflictFilename);
  EXPECT_STREQ(SyncFileEntry::FileErrorName(errors[0].kind), "ERROR_CONFLICT_FILENAME");
  EXPECT_EQ(folder.DiskName(entry), "report.txt");
  // Every candidate was asked once: the name itself and 999 conflict names.
  size_t asked = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("Check fs duplicates, original:") != std::string::npos) ++asked;
  }
  EXPECT_EQ(asked, SyncFilesController::kMaxConflictNameAttempts);
  ASSERT_TRUE(folder.Folder().WaitIdle());
}

TEST(SyncFilesControllerConflictTest, ARemovedEntryLetsItsSiblingTakeItsOwnNameBack) {
  ConflictFolder folder;
  folder.Use<CaseInsensitiveBridge>();
  SyncFileEntry* lower = folder.AddFile("a.txt");
  SyncFileEntry* upper = folder.AddFile("A.txt", "A.Conflict.txt");
  ASSERT_NE(lower, nullptr);
  LogCapture log(0xFFFFFFFF);
  ASSERT_EQ(std::remove((folder.Folder().Folder() / "a.txt").c_str()), 0);
  folder.Folder().OnCore([&] {
    FSEvent event;
    event.InitFromEntry(folder.Controller(), lower);
    event.info = std::make_shared<SyncFileInfo>(
        folder.Controller().GetFileInfo(folder.Folder().Folder() / "a.txt", 0));
    folder.Controller().ProcessFSRemoval(event);
  });
  ASSERT_TRUE(folder.Folder().WaitIdle());
  EXPECT_TRUE(log.Contains("FC[T]: Will try to fix conflict name for entry \"" +
                           folder.Folder().Folder() / "A.Conflict.txt\""));
  EXPECT_EQ(folder.DiskName(upper), "A.txt");
  EXPECT_TRUE(SyncFileInfo::CreateLocal(folder.Folder().Folder() / "A.txt").Exists());
  EXPECT_FALSE(SyncFileInfo::CreateLocal(folder.Folder().Folder() / "A.Conflict.txt").Exists());
}

TEST(SyncFilesControllerConflictTest, NoRepairIsQueuedWhereConflictNamesAreOffOrRenamesImpossible) {
  class NoRenameBridge : public CaseInsensitiveBridge {
   public:
    using CaseInsensitiveBridge::CaseInsensitiveBridge;
    bool SupportsRename() const override { return false; }
  };
  for (const bool settingOff : {true, false}) {
    ConflictFolder folder;
    if (settingOff) {
      folder.Use<CaseInsensitiveBridge>();
    } else {
      folder.Use<NoRenameBridge>();
    }
    SyncFileEntry* lower = folder.AddFile("a.txt");
    folder.AddFile("A.txt", "A.Conflict.txt");
    if (settingOff) folder.Folder().Set(TransferSettings::kFixConflictingPaths, "false");
    bool queued = true;
    folder.Folder().OnCore([&] { queued = folder.Controller().FixSiblingConflictNames(lower); });
    EXPECT_FALSE(queued) << settingOff;
    ASSERT_TRUE(folder.Folder().WaitIdle());
  }
}

TEST(SyncFilesControllerConflictTest, ControllersOfOnePreferencesFolderSeeEachOtherAsDuplicates) {
  LogCapture log(0xFFFFFFFF);
  SyncFilesController first;
  SyncFilesController second;
  SyncFilesController other;
  first.GetShare().serviceFolderPath = "/srv/a/.sync";
  second.GetShare().serviceFolderPath = "/srv/a/.sync";
  other.GetShare().serviceFolderPath = "/srv/b/.sync";
  ScopedCoreLock lock;
  EXPECT_TRUE(first.HasLiveDuplicate());
  EXPECT_TRUE(second.HasLiveDuplicate());
  EXPECT_FALSE(other.HasLiveDuplicate());
  // A stopped controller looks no more.
  first.Stop();
  EXPECT_FALSE(first.HasLiveDuplicate());
  // Without a preferences folder there is nothing to compare: said and false.
  SyncFilesController unset;
  EXPECT_FALSE(unset.HasLiveDuplicate());
  EXPECT_TRUE(log.Contains("FC[]: can't check fc for duplicates without prefs folder path"));
}

TEST(SyncFilesControllerConflictTest, StreamsListedOnDiskAreMatchedWithTheFilesStreamEntries) {
  FakeFilesController::Options options;
  options.recording = true;
  FakeFilesController fake(options);
  fake.Install();
  fake.WriteFile("f", "data", 1700000000);
  ScopedCoreLock lock;
  SyncFileEntry* file = fake.AddFile("f", 4, 1700000000);
  // "note" is on disk and has its entry; "old" had one and is gone from
  // disk; "stray" has none and the white list does not carry it.
  for (const char* name : {"note", "old"}) {
    fake.AddStream(file, name)->SetFlag(1, SyncFileEntry::kExists, true);
  }
  const std::string path = fake.Folder() / "f";
  ASSERT_EQ(setxattr(path.c_str(), "user.note", "hello", 5, 0), 0);
  ASSERT_EQ(setxattr(path.c_str(), "user.stray", "x", 1, 0), 0);
  SyncFileInfo info = fake.Info("f");
  ASSERT_TRUE(info.ListStreams());
  LogCapture log(0xFFFFFFFF);
  fake.Controller().ProcessAlternateStreams(file, info, ScanContext());
  EXPECT_EQ(fake.Recording().Requests(), std::vector<std::string>{"new:f/note"});
  EXPECT_TRUE(log.Contains("processing alternate stream \"note\" for file \"" + path + "\""));
  EXPECT_FALSE(log.Contains("stray"));
  EXPECT_TRUE(log.Contains("stream \"old\" was not found in file"));
}

}  // namespace

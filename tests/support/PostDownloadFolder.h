#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs/PostDownloadJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "support/FakeTorrent.h"
#include "support/RunTool.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"

// A local file handle that cannot take times (EPERM).
class TimesRefusingHandle final : public FileHandle {
 public:
  using FileHandle::FileHandle;
  bool SetFileTimes(int64_t, int64_t, ErrorInfo* err) override {
    RecordError(EPERM, err);
    return false;
  }
};

// A local file handle whose copies write part of the source and then fail
// (EIO).
class CopyFailingHandle final : public FileHandle {
 public:
  using FileHandle::CopyFrom;
  using FileHandle::FileHandle;
  bool CopyFrom(const std::string&, int32_t, uint32_t) override {
    WriteFileText(GetPath(), "part of it");
    RecordError(EIO, nullptr);
    return false;
  }
};

// A local file handle whose writes fail (EIO) after the file took the
// write's size in zeros, as a store that creates an object at its size
// before it takes the content leaves it; with refuseDelete its deletes fail
// (EIO) too, as in an outage of the whole store.
class WriteRefusingHandle final : public FileHandle {
 public:
  WriteRefusingHandle(std::string path, bool refuseDelete)
      : FileHandle(std::move(path)), refuseDelete_(refuseDelete) {}
  uint32_t WriteAsync(const void*, uint32_t length, uint64_t, IOResult* result) override {
    const std::string zeros(length, '\0');
    FileHandle::WriteAsync(zeros.data(), length, 0, result);
    RecordError(EIO, &result->error);
    result->count = 0;
    return 0;
  }
  bool Delete(bool recursive, ErrorInfo* err) override {
    if (!refuseDelete_) return FileHandle::Delete(recursive, err);
    RecordError(EIO, err);
    return false;
  }

 private:
  const bool refuseDelete_;
};

// A local storage with the failures a test asks for: the next renames fail
// (EIO), no rename at all, file handles of one path refuse times, fail
// their copies or refuse their writes (and deletes). The settings change
// only while no job runs.
class PostDownloadBridge final : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;
  bool SupportsRename() const override { return renames; }
  bool MoveFile(const std::string& from, const std::string& to, ErrorInfo* error) const override {
    if (failRenames.load() > 0) {
      --failRenames;
      if (error != nullptr) *error = ErrorInfo::FromSystemError(EIO);
      return false;
    }
    return FSBridgeImpl::MoveFile(from, to, error);
  }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override {
    if (!timesRefused.empty() && path == timesRefused && entryType == SyncHandle::kTypeFile) {
      return std::make_shared<TimesRefusingHandle>(path);
    }
    if (!copyFails.empty() && path == copyFails && entryType == SyncHandle::kTypeFile) {
      return std::make_shared<CopyFailingHandle>(path);
    }
    if (!writeRefused.empty() && path == writeRefused && entryType == SyncHandle::kTypeFile) {
      return std::make_shared<WriteRefusingHandle>(path, deleteRefused);
    }
    return FSBridgeImpl::CreateHandle(path, entryType);
  }

  bool renames = true;
  mutable std::atomic<int> failRenames{0};
  std::string timesRefused;
  std::string copyFails;
  std::string writeRefused;
  // Handles of writeRefused refuse their deletes too.
  bool deleteRefused = false;
};

// A folder on disk under a files controller on real pools, with its
// preferences folder ".sync" (download files, Archive, Streams) and an
// archive in use, for running post-download jobs and reading the disk back.
class PostDownloadFolder {
 public:
  static constexpr int64_t kMTime = 1600000000;

  PostDownloadFolder() {
    EXPECT_EQ(mkdir(fixture_.Path(".sync").c_str(), 0755), 0);
    fixture_.OnCore([&](SyncFilesController& c) {
      c.GetShare().serviceFolderPath = fixture_.Path(".sync");
      c.GetShare().bridge = bridge_;
      c.trashFolder = std::make_unique<SyncTrashFolder>(c, true);
      c.trashFolder->SetRootPath(fixture_.Path(".sync"), c.settings, c.GetSharePtr());
    });
  }
  ~PostDownloadFolder() {
    EXPECT_TRUE(fixture_.WaitIdle());
    fixture_.OnCore([&](SyncFilesController& c) { c.trashFolder.reset(); });
  }

  ScanFolderFixture& Fixture() { return fixture_; }
  PostDownloadBridge& Bridge() { return *bridge_; }
  std::string Path(const std::string& relative) const { return fixture_.Path(relative); }
  void OnCore(const std::function<void(SyncFilesController&)>& fn) { fixture_.OnCore(fn); }

  // A file of the tree whose download brings content: hashed, sized, with
  // the given permissions and mtime, and recorded as not yet on disk.
  SyncFileEntry* AddFile(const std::string& relative, const std::string& content,
                         uint32_t perm = 0644) {
    SyncFileEntry* added = nullptr;
    OnCore([&](SyncFilesController& c) {
      const PathVector path = PathVector::FromString(relative, '/');
      const ByteVector hash(std::string(20, static_cast<char>(content.size() & 0x7F)).data(), 20);
      const SyncFileEntry detached(c.GetShare(), path, hash, 1, content.size(),
                                   SyncFileEntry::kTypeFile);
      added = c.GetTree().InsertEntryCopy(detached);
      ASSERT_NE(added, nullptr);
      added->SetOTime(5);
      added->SetMTime(kMTime);
      added->SetPerm(perm);
      added->SetModified(false);
    });
    return added;
  }
  // The entry records what is on disk at its path now as its last version
  // there.
  void RecordDiskVersion(SyncFileEntry* entry) {
    OnCore([&](SyncFilesController& c) {
      const SyncFileInfo info = SyncFileInfo::CreateLocal(entry->GetFullPath(), 0);
      entry->SetPVInfo(PVInfo::FromFileInfo(info, c.GetShare()), c.GetShare());
    });
  }
  // A scan's look at path, with what stands there now; waits until idle.
  void LookAt(const std::string& path) {
    OnCore([&](SyncFilesController& c) {
      FSEvent event;
      event.InitFromPath(c, path);
      event.info = std::make_shared<SyncFileInfo>(SyncFileInfo::CreateLocal(path, 0));
      c.OnFileInfoForEntry(event, nullptr, false, std::string(), ScanContext());
    });
    ASSERT_TRUE(fixture_.WaitIdle());
  }
  std::string DownloadPath(SyncFileEntry* entry) {
    std::string path;
    OnCore([&](SyncFilesController& c) { path = entry->GetDownloadPath(c.GetShare()); });
    return path;
  }
  // A torrent of kind for entry whose download lies at suffixPath.
  std::shared_ptr<FakeTorrent> MakeTorrent(SyncFileEntry* entry, int32_t kind,
                                           const std::string& suffixPath) {
    std::shared_ptr<FakeTorrent> torrent;
    OnCore([&](SyncFilesController& c) {
      torrent = std::make_shared<FakeTorrent>(entry->GetFullPath(), kind, BaseTorrentFile::INVALID,
                                              c.shared_from_this());
      torrent->transferPath = suffixPath;
    });
    return torrent;
  }
  // Queues the job with its torrent and waits until the controller is idle.
  void Run(std::unique_ptr<PostDownloadJob> job, std::shared_ptr<BaseTorrentFile> torrent) {
    OnCore([&](SyncFilesController& c) {
      job->SetTorrent(std::move(torrent));
      c.QueueEntryJob(std::move(job));
    });
    ASSERT_TRUE(fixture_.WaitIdle());
  }
  // The sha1sum of the file, "<none>" when it cannot be read.
  static std::string Sha1(const std::string& path) {
    const ToolResult result = RunTool({"sha1sum", path});
    return result.exitCode == 0 ? result.output.substr(0, 40) : "<none>";
  }
  static std::string Sha1Of(const std::string& content) {
    const std::string path = ScratchPath();
    EXPECT_TRUE(WriteFileText(path, content));
    const std::string sum = Sha1(path);
    std::filesystem::remove(path);
    return sum;
  }
  // The sha1sums of the files under the archive, sorted.
  std::vector<std::string> ArchivedSums() const {
    std::vector<std::string> sums;
    const std::string archive = fixture_.Path(".sync/Archive");
    std::error_code error;
    for (const auto& item : std::filesystem::recursive_directory_iterator(archive, error)) {
      if (item.is_regular_file()) sums.push_back(Sha1(item.path().string()));
    }
    std::sort(sums.begin(), sums.end());
    return sums;
  }
  // The names of the files left in the preferences folder that end in
  // ".!sync".
  std::vector<std::string> DownloadFilesLeft() const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(fixture_.Path(".sync"))) {
      const std::string name = item.path().filename().string();
      if (name.size() > 6 && name.compare(name.size() - 6, 6, ".!sync") == 0) {
        names.push_back(name);
      }
    }
    return names;
  }
  std::vector<uint32_t> ErrorKinds(SyncFileEntry* entry) {
    std::vector<uint32_t> kinds;
    OnCore([&](SyncFilesController&) {
      for (const FileEntryFSError& error : entry->GetFSErrorsVector()) kinds.push_back(error.kind);
    });
    return kinds;
  }

 private:
  static std::string ScratchPath() {
    static std::atomic<int> next{0};
    return std::filesystem::temp_directory_path().string() + "/postdl-sum-" +
           std::to_string(getpid()) + "-" + std::to_string(next++);
  }

  ScanFolderFixture fixture_;
  std::shared_ptr<PostDownloadBridge> bridge_ =
      std::make_shared<PostDownloadBridge>(fixture_.Root());
};

#include "fs/jobs/WriteFSMetaJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "core/SyncError.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/Handle.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"

namespace {

// What the fake storage's metadata write answers.
struct MetaWriteAnswer {
  SyncHandle::FSMetaWrite result;
  ErrorInfo error;
  // The file information after the write cannot be read.
  bool infoFails = false;
};

// A local storage that keeps per-object metadata: its handles answer the
// metadata write as the test says; it counts the looks at the file.
class MetaWritingBridge final : public FSBridgeImpl {
 public:
  class MetaHandle final : public FileHandle {
   public:
    MetaHandle(std::string path, const MetaWriteAnswer& answer)
        : FileHandle(std::move(path)), answer_(answer) {}
    FSMetaWrite WriteFSMeta(const FSMeta&, int64_t, int64_t) override {
      lastError_ = answer_.error;
      return answer_.result;
    }

   private:
    MetaWriteAnswer answer_;
  };

  using FSBridgeImpl::FSBridgeImpl;
  bool SupportsFSMetaWrite() const override { return true; }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path, uint32_t type) const override {
    if (path != file) return FSBridgeImpl::CreateHandle(path, type);
    return std::make_shared<MetaHandle>(path, answer);
  }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override {
    SyncFileInfo info = FSBridgeImpl::CreateFileInfo(path, flags);
    if (path != file) return info;
    ++looks;
    if (answer.infoFails) info.SetError(ErrorInfo::FromSystemError(EIO));
    return info;
  }

  // Set while no job runs.
  std::string file;
  MetaWriteAnswer answer;
  mutable std::atomic<int> looks{0};
};

struct MetaTraceJobs {
  MetaTraceJobs() { SyncFilesController::traceJobs = true; }
  ~MetaTraceJobs() { SyncFilesController::traceJobs = false; }
};

// The write's answers, each with the remote modification time the entry
// ends with (-1: none), the looks at the file after the write and whether
// the file is examined again.
TEST(WriteFSMetaJobTest, TheWrittenTimeStampsTheEntryAndAFailureMayReexamine) {
  constexpr int64_t kOnDisk = 1700000100;
  constexpr int64_t kReported = 1700000500;
  SyncHandle::FSMetaWrite unchanged{true, false, std::nullopt};
  SyncHandle::FSMetaWrite reported{true, true, kReported};
  SyncHandle::FSMetaWrite unreported{true, true, std::nullopt};
  SyncHandle::FSMetaWrite failed{};
  ErrorInfo precondition;
  precondition.http_code = 412;
  const struct {
    const char* name;
    MetaWriteAnswer answer;
    int64_t remoteMTime;
    int looks;
    bool reexamined;
    const char* logged;
  } cases[] = {
      {"unchanged", {unchanged, {}, false}, kOnDisk, 0, false, "(unchanged): "},
      {"new time reported", {reported, {}, false}, kReported, 0, false, "mtime = "},
      {"changed, read back", {unreported, {}, false}, kOnDisk, 1, false, "mtime = "},
      {"changed, read fails",
       {unreported, {}, true},
       -1,
       1,
       true,
       "Failed to fetch file mtime after writing fs meta to file "},
      {"precondition failed",
       {failed, precondition, false},
       -1,
       0,
       true,
       "Failed to write fs meta to file "},
      {"file gone",
       {failed, ErrorInfo::FromSystemError(ENOENT), false},
       -1,
       0,
       true,
       "Failed to write fs meta to file "},
      {"not supported",
       {failed, ErrorInfo::FromSystemError(ENOSYS), false},
       -1,
       0,
       false,
       "Failed to write fs meta to file "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    IndexingFolder folder;
    const std::string path = folder.WriteFile("f.bin", 1000, 1, kOnDisk);
    folder.QueueNewEntry("f.bin");
    ASSERT_TRUE(folder.WaitIdle());
    auto bridge = std::make_shared<MetaWritingBridge>(folder.Folder().Path());
    bridge->file = path;
    bridge->answer = test.answer;
    SyncFileEntry* entry = nullptr;
    ASSERT_TRUE(folder.OnCore([&] {
      folder.Controller().GetShare().bridge = bridge;
      entry = folder.Controller().FindEntry("f.bin");
      ASSERT_NE(entry, nullptr);
      ASSERT_EQ(entry->GetRemoteMTime(), -1);
      ASSERT_EQ(entry->GetMTime(), kOnDisk);
    }));
    LogCapture log(0xFFFFFFFF);
    const MetaTraceJobs trace;
    ASSERT_TRUE(folder.OnCore([&] {
      SyncFilesController& c = folder.Controller();
      c.QueueEntryJob(std::make_unique<WriteFSMetaJob>(c, entry));
    }));
    ASSERT_TRUE(folder.WaitIdle());
    const int looksByJob = bridge->looks.load();
    int64_t remote = 0;
    ASSERT_TRUE(folder.OnCore([&] {
      const SyncFileEntry* now = folder.Controller().FindEntry("f.bin");
      ASSERT_NE(now, nullptr);
      remote = now->GetRemoteMTime();
    }));
    EXPECT_EQ(remote, test.remoteMTime);
    EXPECT_TRUE(log.Contains(test.logged));
    const bool reexamined =
        log.Contains("Setup entry job \"CheckFileOnFSEventJob\" for path \"f.bin\"");
    EXPECT_EQ(reexamined, test.reexamined);
    // The re-examination reads the file too.
    if (!test.reexamined) {
      EXPECT_EQ(looksByJob, test.looks);
    }
  }
}

}  // namespace

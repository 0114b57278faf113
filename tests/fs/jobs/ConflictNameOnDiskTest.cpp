// An entry that has nothing on disk yet takes a free name there before its
// download or its creation writes anything: a file whose name differs only
// in case on a storage that ignores case, or a sibling's name on disk, keeps
// its bytes, and the entry lands under its conflict name.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/jobs/DirectPostDownloadJob.h"
#include "fs/jobs/FixSuffixOnFileJob.h"
#include "support/LogCapture.h"
#include "support/PostDownloadFolder.h"
#include "support/TempFolder.h"
#include "torrent/BaseTorrentFile.h"

namespace {

// A storage that ignores letter case, over the local disk, which does not:
// a look-up without the exact-case flag finds the name in any case.
class CaseBlindBridge final : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;
  bool IsCaseSensitive() const override { return false; }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override {
    if ((flags & kExactCase) != 0) return FSBridgeImpl::CreateFileInfo(path, flags);
    return FSBridgeImpl::CreateFileInfo(InAnyCase(path), flags);
  }

 private:
  static constexpr uint32_t kExactCase = 1;
  static std::string InAnyCase(const std::string& path) {
    const std::filesystem::path wanted(path);
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(wanted.parent_path(), error)) {
      if (strcasecmp(item.path().filename().c_str(), wanted.filename().c_str()) == 0) {
        return item.path().string();
      }
    }
    return path;
  }
};

constexpr const char* kNew = "the downloaded version";
constexpr const char* kThere = "bytes of the file that was there first";

enum class ConflictJob { kSuffix, kDirect, kApply };

TEST(ConflictNameOnDiskTest, ANewEntryLandsUnderAFreeNameAndWhatWasThereStays) {
  // clang-format off
  const struct {
    const char* name;
    ConflictJob job;
    bool caseBlind;
    std::vector<const char*> onDisk;  // files there before, each holding kThere
    const char* sibling;              // a created sibling whose name on disk is "report.txt"
    const char* expected;             // the entry's name on disk afterwards
  } cases[] = {
      {"download file, a name in other case", ConflictJob::kSuffix, true, {"Report.txt"},
       nullptr, "report.Conflict.txt"},
      {"download file, the first candidate taken too", ConflictJob::kSuffix, true,
       {"Report.txt", "REPORT.Conflict.TXT"}, nullptr, "report.Conflict1.txt"},
      {"download file, a sibling's name on disk", ConflictJob::kSuffix, false, {"report.txt"},
       "other", "report.Conflict.txt"},
      {"content in memory, a name in other case", ConflictJob::kDirect, true, {"Report.txt"},
       nullptr, "report.Conflict.txt"},
      {"content in memory, a sibling's name on disk", ConflictJob::kDirect, false,
       {"report.txt"}, "other", "report.Conflict.txt"},
      {"an empty file created, a name in other case", ConflictJob::kApply, true, {"Report.txt"},
       nullptr, "report.Conflict.txt"},
      {"an empty file created, a sibling's name on disk", ConflictJob::kApply, false,
       {"report.txt"}, "other", "report.Conflict.txt"},
  };
  // clang-format on
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PostDownloadFolder folder;
    if (test.caseBlind) {
      auto bridge = std::make_shared<CaseBlindBridge>(folder.Fixture().Root());
      folder.OnCore([&](SyncFilesController& c) { c.GetShare().bridge = bridge; });
    }
    for (const char* name : test.onDisk) ASSERT_TRUE(WriteFileText(folder.Path(name), kThere));
    if (test.sibling != nullptr) {
      SyncFileEntry* sibling = folder.AddFile(test.sibling, kThere);
      folder.OnCore([&](SyncFilesController&) {
        sibling->SetNameOnDisk("report.txt");
        sibling->SetFlag(1, SyncFileEntry::kExists, true);
      });
    }
    const std::string content = test.job == ConflictJob::kApply ? "" : kNew;
    SyncFileEntry* entry = nullptr;
    LogCapture log(0xFFFFFFFF);
    if (test.job == ConflictJob::kApply) {
      folder.OnCore([&](SyncFilesController& c) {
        const SyncFileEntry detached(c.GetShare(), PathVector::FromString("report.txt", '/'),
                                     SyncFileEntry::kTypeEmpty);
        entry = c.GetTree().InsertEntryCopy(detached);
        entry->SetOTime(5);
        entry->SetMTime(PostDownloadFolder::kMTime);
        entry->SetSelectedForDownload(true);
        c.QueueFileEntryJob(entry);
      });
      ASSERT_TRUE(folder.Fixture().WaitIdle());
    } else {
      entry = folder.AddFile("report.txt", content);
      std::shared_ptr<FakeTorrent> torrent;
      std::unique_ptr<PostDownloadJob> job;
      if (test.job == ConflictJob::kSuffix) {
        const std::string suffix = folder.DownloadPath(entry);
        ASSERT_TRUE(WriteFileText(suffix, content));
        torrent = folder.MakeTorrent(entry, BaseTorrentFile::kKindFile, suffix);
        job = std::make_unique<FixSuffixOnFileJob>(entry, &folder.Fixture().Controller(),
                                                   std::nullopt);
      } else {
        torrent = folder.MakeTorrent(entry, BaseTorrentFile::kKindDirect, std::string());
        folder.OnCore([&](SyncFilesController&) {
          torrent->receivedData = ByteVector(content.data(), content.size());
        });
        job = std::make_unique<DirectPostDownloadJob>(entry, &folder.Fixture().Controller());
      }
      folder.Run(std::move(job), torrent);
      EXPECT_TRUE(log.Contains("Finished post-download-work for entry \"" +
                               folder.Path(test.expected) + "\", result: 1"));
    }

    EXPECT_TRUE(log.Contains("FC[T]: setting conflict name (fs) \"" + std::string(test.expected) +
                             "\" for entry \"report.txt\""));
    for (const char* name : test.onDisk) {
      EXPECT_EQ(ReadFileText(folder.Path(name)), kThere) << name;
    }
    EXPECT_TRUE(folder.ArchivedSums().empty()) << "nothing that was there went to the archive";
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.Path(test.expected)));
    EXPECT_EQ(ReadFileText(folder.Path(test.expected)), content);
    std::string diskName;
    bool pending = true;
    folder.OnCore([&](SyncFilesController&) {
      diskName = std::string(entry->GetDiskNameView());
      pending = entry->IsPendingDiskOperation();
    });
    EXPECT_EQ(diskName, test.expected);
    EXPECT_FALSE(pending);
  }
}

}  // namespace

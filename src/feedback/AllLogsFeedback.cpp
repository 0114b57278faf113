#include "feedback/AllLogsFeedback.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogGlobal.h"
#include "transfer/BaseTransfer.h"

AllLogsFeedback::AllLogsFeedback(std::shared_ptr<RunContext> runContext, uint32_t completionQueueId,
                                 std::string uploadUrl, bool includeFolderReports,
                                 std::pair<int64_t, int64_t> interval, std::string token)
    : BaseFeedback(std::move(runContext), completionQueueId, std::move(uploadUrl),
                   std::move(token)),
      interval_(interval) {
  AssertCoreLockHeld();
  if (includeFolderReports) BuildFolderReports();
}

void AllLogsFeedback::BuildFolderReports() {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return;
  const uint32_t now = static_cast<uint32_t>(CachedWallClockSeconds());
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    if (transfer == nullptr || transfer->filesController == nullptr) continue;
    SyncFileEntry* root = transfer->filesController->GetRootEntry();
    if (root == nullptr) continue;
    std::vector<ByteVector>& images = folderReports_[std::to_string(transfer->transferId) + "." +
                                                     std::to_string(now) + ".report"];
    for (SyncFileEntry::d_iterator it(root); it.Current() != nullptr; it.Next()) {
      images.emplace_back();
      SyncFileEntry::SerializeForDb(*it.Current(), images.back());
    }
  }
}

uint64_t AllLogsFeedback::GetPrepareStepCount() const {
  return folderReports_.size() + (LogHasFolder() ? 1 : 0);
}

bool AllLogsFeedback::OnLogArchive(int64_t cutOff, int64_t t, const std::string& path) {
  if (t > cutOff) return false;
  if (interval_.first != 0 && t < interval_.first) return true;
  QueueFilePart(path, false);
  return interval_.second == 0 || t <= interval_.second;
}

void AllLogsFeedback::PreparePartOfFeedback() {
  if (LogHasFolder()) {
    const int64_t cutOff = LogRotateNow(false);
    LogEnumerateArchives([this, cutOff](int64_t t, const std::string& path) {
      return OnLogArchive(cutOff, t, path);
    });
    progress_.Increment();
  } else {
    LogMessage(LogCategory::kCore, "FEEDBACK: log folder is not set");
  }
  if (folderReports_.empty()) return;
  const std::string folder = MakePartsFolder();
  for (const auto& [name, images] : folderReports_) {
    if (folder.empty()) break;
    const std::string path = folder + "/" + name;
    if (zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE)) {
      zipOpenNewFileInZip(zip, "files.bin", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          9);
      for (const ByteVector& image : images) {
        zipWriteInFileInZip(zip, image.data(), static_cast<unsigned>(image.size()));
      }
      zipCloseFileInZip(zip);
      zipClose(zip, nullptr);
    }
    QueueFilePart(path, true);
    progress_.Increment();
  }
}

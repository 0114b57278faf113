#include "orx/DiskWriteWorkerJob.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>

#include "core/ErrorInfo.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/util/DiskInfo.h"
#include "fs/util/NormalizePath.h"
#include "fs/util/OsFile.h"
#include "orx/DiskWriteTestRecords.h"
#include "orx/DiskWriteTestStatus.h"
#include "orx/JobWriteStats.h"
#include "orx/TestFile.h"
#include "orx/TestFileManager.h"
#include "orx/TestFolder.h"
#include "orx/TestFolders.h"
#include "util/FormatArgs.h"

namespace {

std::string Format(const char* format, const std::string& a) {
  std::string out;
  FormatString(out, format, a.c_str());
  return out;
}

std::string Format(const char* format, const std::string& a, const std::string& b) {
  std::string out;
  FormatString(out, format, a.c_str(), b.c_str());
  return out;
}

std::string FormatSpace(const char* format, uint64_t total, uint64_t available) {
  std::string out;
  FormatString(out, format, total, available);
  return out;
}

}  // namespace

// ---- RandomBuf

RandomBuf::RandomBuf(uint64_t size, bool aligned, uint64_t alignment)
    : size_(size),
      tail_(std::min(size, kWindow)),
      aligned_(aligned),
      alignment_(alignment == 0 ? 1 : alignment) {
  if (size_ == 0) return;
  const uint64_t bytes = size_ + tail_;
  storage_ = new uint8_t[aligned_ ? bytes + alignment_ : bytes];
  data_ = storage_;
  if (aligned_) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(storage_);
    const uintptr_t rounded = (address + alignment_ - 1) / alignment_ * alignment_;
    data_ = storage_ + (rounded - address);
  }
}

RandomBuf::~RandomBuf() {
  delete[] storage_;
}

void RandomBuf::Fill() {
  std::random_device device;
  FillWithSeed(device());
}

void RandomBuf::FillWithSeed(uint32_t seed) {
  if (data_ == nullptr || size_ == 0) return;
  offset_ = 0;
  std::mt19937 generator(seed);
  const uint64_t words = size_ / 4;
  for (uint64_t i = 0; i < words; ++i) {
    const uint32_t value = generator();
    for (int b = 0; b < 4; ++b) data_[i * 4 + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  for (uint64_t i = words * 4; i < size_; ++i) data_[i] = static_cast<uint8_t>(generator());
  FillTail();
}

void RandomBuf::FillTail() {
  for (uint64_t i = 0; i < tail_; ++i) data_[size_ + i] = static_cast<uint8_t>(data_[i] + 0x61);
}

void RandomBuf::Rotate() {
  if (data_ == nullptr || size_ == 0) return;
  // A move of the whole block before every write took memory bandwidth
  // from the writes being measured; the window slides instead.
  if (++offset_ < tail_) return;
  std::memmove(data_, data_ + offset_, size_);
  offset_ = 0;
  FillTail();
}

// ---- DiskWriteWorkerJob

uint64_t DiskWriteSpaceReserve(const std::string& percentText, int64_t gigabytes, uint64_t total) {
  char* end = nullptr;
  const double parsed = std::strtod(percentText.c_str(), &end);
  const double percent =
      end == percentText.c_str() || std::isnan(parsed) ? 0 : std::clamp(parsed, 0.0, 100.0);
  const uint64_t byPercent = static_cast<uint64_t>(percent / 100 * static_cast<double>(total));
  // A negative count of gigabytes asks for no reserve.
  const uint64_t byGigabytes = gigabytes > 0 ? static_cast<uint64_t>(gigabytes) << 30 : 0;
  // Whatever the settings say, a test never fills the drive: the agent and
  // everything else on it must still be able to write.
  const uint64_t least =
      std::min(total / 100 * kDiskWriteLeastReservePercent, kDiskWriteLeastReserveBytes);
  return std::max({byPercent, byGigabytes, least});
}

DiskWriteWorkerJob::DiskWriteWorkerJob(int32_t writerIndex, int32_t state,
                                       std::shared_ptr<RandomBuf> data,
                                       std::shared_ptr<DiskWriteTestStatus> status,
                                       std::shared_ptr<JobWriteStats> stats,
                                       std::shared_ptr<TestFileManager> fileManager,
                                       std::shared_ptr<DiskIO> diskIO, int64_t driveKey,
                                       std::shared_ptr<const TransferSettings> settings,
                                       const DiskWriteTestParams& params, std::string requestedPath)
    : writerIndex_(writerIndex),
      state_(state),
      data_(std::move(data)),
      status_(std::move(status)),
      stats_(std::move(stats)),
      fileManager_(std::move(fileManager)),
      diskIO_(std::move(diskIO)),
      driveKey_(driveKey),
      writeStart_(std::numeric_limits<int64_t>::max()),
      writeEnd_(std::numeric_limits<int64_t>::min()),
      isPrepare_(state == kPrepare),
      settings_(std::move(settings)),
      params_(params),
      requestedPath_(std::move(requestedPath)) {}

DiskWriteWorkerJob::DiskWriteWorkerJob(const DiskWriteWorkerJob& other)
    : Worker::Job(),
      writerIndex_(other.writerIndex_),
      state_(other.state_),
      data_(other.data_),
      status_(other.status_),
      stats_(other.stats_),
      fileManager_(other.fileManager_),
      folder_(other.folder_),
      file_(other.file_),
      diskIO_(other.diskIO_),
      driveKey_(other.driveKey_),
      stepBytes_(other.stepBytes_),
      stepWrites_(other.stepWrites_),
      filePos_(other.filePos_),
      fileOpened_(other.fileOpened_),
      writeStart_(other.writeStart_),
      writeEnd_(other.writeEnd_),
      isPrepare_(other.isPrepare_),
      settings_(other.settings_),
      params_(other.params_),
      requestedPath_(other.requestedPath_) {}

DiskWriteWorkerJob::~DiskWriteWorkerJob() = default;

uint64_t DiskWriteWorkerJob::BufferSize(const DiskWriteTestParams& params) {
  return std::min(params.writeSize, kMaxWriteBytes);
}

bool DiskWriteWorkerJob::OpenNextFile() {
  const uint16_t flags = status_->GetFlags();
  if (flags & DiskWriteTestStatus::DWS_CANCELLED) {
    state_ = kCancelled;
    return false;
  }
  if (flags & DiskWriteTestStatus::DWS_MAX_BYTES) {
    state_ = kMaxBytes;
    return false;
  }
  if (flags & DiskWriteTestStatus::DWS_MAX_TIME) {
    state_ = kMaxTime;
    return false;
  }
  if (flags & DiskWriteTestStatus::DWS_MAX_FILES) {
    state_ = kMaxFiles;
    return false;
  }
  if (state_ != kNextFile) return false;
  file_.reset();
  filePos_ = 0;
  std::shared_ptr<TestFolders> folders = fileManager_ ? fileManager_->getTestFolders() : nullptr;
  if (!folder_ && folders) folder_ = folders->getNextFolder();
  while (folder_) {
    file_ = folder_->createNextFile();
    if (file_) {
      state_ = kWriting;
      return true;
    }
    folder_ = folders ? folders->getNextFolder() : nullptr;
  }
  state_ = kDone;
  return false;
}

bool DiskWriteWorkerJob::Execute() {
  if (isPrepare_) {
    Prepare();
  } else {
    WriteStep();
  }
  return true;
}

void DiskWriteWorkerJob::Prepare() {
  state_ = kDone;
  if (!folder_) {
    std::shared_ptr<TestFolders> folders = fileManager_ ? fileManager_->getTestFolders() : nullptr;
    if (folders) folder_ = folders->getNextFolder();
    if (!folder_) return;
  }
  const std::string folderPath = NormalizePath(folder_->getFolderPath());
  // Noted before it exists, so that the folder goes even when the agent
  // does not live to see the test's clean-up.
  const std::string note = DiskWriteTestRecords::Note(folderPath);
  bool created = false;
  try {
    const std::string basePath = NormalizePath(params_.path.native());
    const int32_t kind = FSBridge::GetBridgeType(*settings_, basePath);
    FSBridge bridge = FSBridge::CreateDefault(kind);
    if (!bridge) {
      stats_->AddMessage(
          JobWriteStats::MSG_ERROR,
          Format("Cannot access test folder '%s'. Check folder permissions.", basePath));
      return;
    }
    const bool existed = bridge->IsDirectory(basePath);
    ErrorInfo error;
    if (!bridge->CreateDirectory(folderPath, &error) || error.IsError()) {
      const std::string t = error.IsError() ? error.GetMessage() : std::string();
      std::string text;
      if (existed) {
        text = t.empty()
                   ? Format("Could not create path '%s'. Check folder permissions.", folderPath)
                   : Format("Could not create path '%s'. Check folder permissions. '%s'",
                            folderPath, t);
      } else {
        const std::string& requested = params_.path.native();
        text = t.empty() ? Format(
                               "Could not find path '%s'. Could not create path. Check folder "
                               "permissions.",
                               requested)
                         : Format(
                               "Could not find path '%s'. Could not create path. Check folder "
                               "permissions. '%s'",
                               requested, t);
      }
      stats_->AddMessage(JobWriteStats::MSG_ERROR, std::move(text));
      DiskWriteTestRecords::Remove(note);
      return;
    }
    created = true;
    const bool baseIsDir = bridge->IsDirectory(basePath);
    const bool folderIsDir = baseIsDir && bridge->IsDirectory(folderPath);
    if (folderIsDir && !CheckFreeSpace(kind, basePath)) {
      RemoveFailedFolder(folderPath, note);
      return;
    }
    if (!baseIsDir) {
      stats_->AddMessage(
          JobWriteStats::MSG_ERROR,
          Format("Could not find path '%s'. Could not create path. Check folder permissions.",
                 params_.path.native()));
    } else if (!folderIsDir) {
      stats_->AddMessage(
          JobWriteStats::MSG_ERROR,
          Format("Could not create path '%s'. Check folder permissions.", folderPath));
    } else if (!existed) {
      stats_->AddMessage(JobWriteStats::MSG_NOTICE,
                         Format("Path '%s' does not exist. Created '%s' to perform the test.",
                                requestedPath_, params_.path.native()));
    }
  } catch (const std::exception& exception) {
    stats_->AddMessage(JobWriteStats::MSG_ERROR,
                       Format("Exception thrown while accessing test folder '%s'. Check folder "
                              "permissions, exception='%s'",
                              folderPath, exception.what()));
  }
  for (int32_t i = 0; i < stats_->GetMessageCount(); ++i) {
    if (stats_->GetMessage(i).kind == JobWriteStats::MSG_ERROR) {
      if (created) RemoveFailedFolder(folderPath, note);
      break;
    }
  }
}

void DiskWriteWorkerJob::RemoveFailedFolder(const std::string& folderPath,
                                            const std::string& note) {
  // No writer ran: the folder is still empty, and is the test's alone.
  std::error_code error;
  std::filesystem::remove(folderPath, error);
  if (!std::filesystem::exists(folderPath, error)) DiskWriteTestRecords::Remove(note);
}

bool DiskWriteWorkerJob::CheckFreeSpace(int32_t bridgeKind, const std::string& basePath) {
  DiskInfo info = DiskInfo::Create(bridgeKind, basePath, true);
  const uint64_t reserve = DiskWriteSpaceReserve(
      settings_->GetString(TransferSettings::kDiskMinFreeSpace),
      settings_->GetInt(TransferSettings::kDiskMinFreeSpaceGb), info->capacity);
  if (!CheckSpace(info->capacity, info->freeSpace, reserve, params_.maxTestBytes, basePath,
                  *stats_)) {
    return false;
  }
  // The free space may shrink while the test writes, by others too: the
  // writers read it again as they go.
  status_->GuardFreeSpace([basePath] { return OsFile::GetFreeSpace(basePath.c_str()); },
                          info->capacity, reserve,
                          std::min(params_.threadCount, params_.fileCount));
  return true;
}

bool DiskWriteWorkerJob::CheckSpace(uint64_t total, uint64_t available, uint64_t reserve,
                                    uint64_t maxTestBytes, const std::string& basePath,
                                    JobWriteStats& stats) {
  const uint64_t needed = maxTestBytes > std::numeric_limits<uint64_t>::max() - reserve
                              ? std::numeric_limits<uint64_t>::max()
                              : maxTestBytes + reserve;
  if (available >= needed) return true;
  if (available > reserve) {
    stats.SetAllowedBytes(available - reserve);
    stats.AddMessage(
        JobWriteStats::MSG_SPACE_LIMIT,
        FormatSpace("Stopped disk write test since storage ran out of space, total: %Z, "
                    "available: %Z",
                    total, available));
    return true;
  }
  stats.SetAllowedBytes(0);
  stats.AddMessage(
      JobWriteStats::MSG_ERROR,
      total != 0 ? FormatSpace("Cannot start disk write test since storage ran out of space, "
                               "total: %Z, available: %Z",
                               total, available)
                 : Format("Cannot access test folder '%s'. Check folder permissions.", basePath));
  return false;
}

void DiskWriteWorkerJob::CloseFile() {
  if (file_) file_->close();
}

void DiskWriteWorkerJob::WriteStep() {
  if (status_->GetFlags() & DiskWriteTestStatus::kStopBits) {
    CloseFile();
    state_ = kDone;
    return;
  }
  if (state_ == kDone) return;
  const uint64_t n = data_ ? data_->Size() : 0;
  if (n == 0 || state_ != kWriting) {
    CloseFile();
    state_ = kDone;
    return;
  }
  try {
    if (filePos_ == 0) {
      if (!file_) {
        state_ = kDone;
        return;
      }
      if (!file_->isOpen()) {
        file_->open();
        if (!file_->isOpen()) {
          stats_->AddMessage(JobWriteStats::MSG_ERROR,
                             Format("Error openning file '%s'. Check file or folder permissions",
                                    file_->getPath().native()));
          state_ = kDone;
          return;
        }
        fileOpened_ = true;
      }
    }
    if (filePos_ >= file_->getSize()) {
      file_->close();
      state_ = kNextFile;
      return;
    }
    if (folder_ && folder_->varyData()) data_->Rotate();
    const uint64_t wanted = std::min(n, file_->getSize() - filePos_);
    const uint64_t m = status_->TakeBytes(wanted);
    if (m == 0) {
      // The test's byte limit is spent, or the drive's free space is down
      // to the reserve: this writer is done.
      bytesSpent_ = true;
      CloseFile();
      state_ = kDone;
      return;
    }
    writeStart_ = DiskWriteSteadyNanos();
    file_->write(data_->Data(), static_cast<uint32_t>(m));
    writeEnd_ = DiskWriteSteadyNanos();
    // What the handle reports written, so a short write is continued at
    // the right place and counted as it was.
    const uint64_t written = std::min<uint64_t>(file_->getIOResult().count, m);
    status_->BytesWritten(m, written);
    if (written == 0) {
      const int systemError = file_->getIOResult().error.system_error;
      stats_->AddMessage(JobWriteStats::MSG_ERROR,
                         Format("Error writing file '%s': %s", file_->getPath().native(),
                                std::strerror(systemError != 0 ? systemError : EIO)));
      status_->SetFlag(DiskWriteTestStatus::DWS_WRITE_FAILED);
      file_->close();
      state_ = kDone;
      return;
    }
    filePos_ += written;
    stepBytes_ += written;
    stepWrites_ += 1;
  } catch (const std::exception& exception) {
    stats_->AddMessage(JobWriteStats::MSG_ERROR,
                       Format("Exception thrown while openning file '%s'. Check file or folder "
                              "permissions, exception='%s'",
                              file_ ? file_->getPath().native() : std::string(), exception.what()));
    state_ = kDone;
  }
}

bool DiskWriteWorkerJob::Complete() {
  if (isPrepare_) {
    status_->JobFinished();
    return true;
  }
  stats_->AddSample(stepBytes_, stepWrites_, writeStart_, writeEnd_);
  stepBytes_ = 0;
  stepWrites_ = 0;
  if (fileOpened_) {
    fileOpened_ = false;
    if (file_) stats_->AddOpenFile(file_);
  }
  if (bytesSpent_ && (status_->GetFlags() & DiskWriteTestStatus::kStopBits) == 0) {
    // Every other writer stops at its next step, the stop at the reserve
    // included.
    status_->SetFlag(DiskWriteTestStatus::DWS_MAX_BYTES);
  }
  if (state_ == kDone || status_->GetFlags() != 0) {
    if (status_->GetFlags() != 0) CloseFile();
    status_->JobFinished();
    return true;
  }
  std::unique_ptr<DiskWriteWorkerJob> next(new DiskWriteWorkerJob(*this));
  next->SetCompletionQueueId(GetCompletionQueueId());
  if (!diskIO_ || (next->state_ == kNextFile && !next->OpenNextFile())) {
    status_->JobFinished();
    return true;
  }
  std::unique_ptr<Worker::Job> queued(std::move(next));
  if (!diskIO_->AddJob(driveKey_, queued, true)) status_->JobFinished();
  return true;
}

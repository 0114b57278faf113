#include "util/posix/SystemResourcesJobs.h"

#include <cerrno>
#include <utility>

#include "fs/util/NormalizePath.h"
#include "logging/Log.h"

namespace {

constexpr uint64_t kDriveMiB = uint64_t{1} << 20;

}  // namespace

void LogMeasuredDrive(const DiskInfo& drive) {
  LogDebug(LogCategory::kFiles,
           "SYS_RES: drive \"%s\", id: %Ld, deviceId: %Lu, capacity: %Lu, free_space: %Lu",
           drive->GetPath().c_str(), drive->id, drive->deviceId, drive->capacity, drive->freeSpace);
}

bool CpuStatsJob::Execute() {
  cpuTimes_(&total_, &busy_, &process_);
  return true;
}

bool CpuStatsJob::Complete() {
  if (const std::shared_ptr<SystemResources*> monitor = monitor_.lock()) {
    (*monitor)->SetCpuTimes(total_, busy_, process_);
  }
  return true;
}

DiskStatsJob::DiskStatsJob(Callback callback, const SystemResources::Probes& probes,
                           std::vector<FolderRoot> folderRoots,
                           std::vector<StorageCheck> storageChecks, uint64_t warningThresholdMiB)
    : callback_(std::move(callback)),
      probes_(probes),
      folderRoots_(std::move(folderRoots)),
      storageChecks_(std::move(storageChecks)),
      warningThresholdMiB_(warningThresholdMiB) {}

bool DiskStatsJob::Execute() {
  for (const std::string& mountPoint : probes_.mountPoints())
    AddDrive(0, NormalizePath(mountPoint));
  // The volume of a folder's root is not known on this platform: the root
  // itself stands for it.
  for (const FolderRoot& root : folderRoots_) AddDrive(root.bridgeType, root.rootPath);
  for (const StorageCheck& check : storageChecks_) {
    DiskInfo drive = probes_.measure(0, NormalizePath(check.path));
    if (drive->deviceId == UINT64_MAX) {
      LogDebug(LogCategory::kFiles, "SYS_RES: cannot get info about %s", check.path.c_str());
      continue;
    }
    NameDrive(drive);
    if (drive->freeSpace < drive->capacity && drive->freeSpace < warningThresholdMiB_ * kDriveMiB) {
      lowSpace_.emplace_back(drive, check.scope);
    }
  }
  return true;
}

void DiskStatsJob::AddDrive(int32_t bridgeType, const std::string& path) {
  DiskInfo drive = probes_.measure(bridgeType, path);
  LogMeasuredDrive(drive);
  bool listed = drive->deviceId == UINT64_MAX;
  for (const DiskInfo& known : drives_) listed = listed || known->deviceId == drive->deviceId;
  if (listed) {
    LogDebug(LogCategory::kFiles, "SYS_RES: drive \"%s\" is filtered out",
             drive->GetPath().c_str());
    return;
  }
  NameDrive(drive);
  drives_.push_back(std::move(drive));
}

void DiskStatsJob::NameDrive(DiskInfo& drive) const {
  drive->name = probes_.deviceName(drive->GetPath());
  if (!drive->name.empty()) return;
  LogDebug(LogCategory::kFiles,
           "SYS_RES: can't get disk partition name, will use full path, path=%s, err=%d",
           drive->GetPath().c_str(), errno);
  drive->name = drive->GetPath();
  drive->reportable = false;
}

bool DiskStatsJob::Complete() {
  callback_(std::move(drives_), std::move(lowSpace_));
  return true;
}

bool AddDiskStatJob::Execute() {
  disk_ = measure_(bridgeType_, path_);
  LogMeasuredDrive(disk_);
  if (disk_->deviceId == UINT64_MAX) {
    LogDebug(LogCategory::kFiles, "SYS_RES: drive \"%s\" is filtered out", path_.c_str());
  }
  return true;
}

bool AddDiskStatJob::Complete() {
  if (disk_->deviceId != UINT64_MAX) callback_(disk_);
  return true;
}

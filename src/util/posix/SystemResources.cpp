#include "util/posix/SystemResources.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "api/ListenerList.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FullFileIndexer.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
#include "transfer/BaseTransfer.h"
#include "util/FormatArgs.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/SystemResourcesJobs.h"

namespace {

// How often the drives are read while a download waits for space.
constexpr int64_t kWaitingForSpaceSeconds = 5;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;
// A drive reporting this much free space or more is unlimited (a cloud
// store): estimates leave it alone.
constexpr uint64_t kUnlimitedSpace = 0x7FFFFFFFFFFFFFFFull;
// The jobs' private drive: one disk thread without large blocks, woken at
// once for each job.
constexpr uint64_t kOwnDriveThreads = 1;
constexpr bool kOwnDriveLargeBlock = false;
constexpr bool kWakeAtOnce = true;
// The storage folder's warning scope.
constexpr int32_t kStorageScope = 4;

// The controller of the transfer's folder, or null.
SyncFilesController* ControllerOf(BaseTransfer* transfer) {
  return transfer != nullptr ? transfer->filesController.get() : nullptr;
}

// The folder's storage bridge; null before the folder has its share.
const FSBridgeImplBase* BridgeOf(const SyncFilesController& controller) {
  const std::shared_ptr<ShareContext>& share = controller.GetSharePtr();
  return share != nullptr ? share->bridge.get() : nullptr;
}

bool IsCountedFile(const SyncFileEntry& entry) {
  return entry.IsFileLike() && entry.GetSize() > 0;
}

// path lies at or below drivePath: a leading part that ends at a component
// boundary, so that /data2/x is not on the drive of /data.
bool IsOnDrivePath(const std::string& path, const std::string& drivePath) {
  if (drivePath.empty() || path.compare(0, drivePath.size(), drivePath) != 0) return false;
  return path.size() == drivePath.size() || drivePath.back() == '/' ||
         path[drivePath.size()] == '/';
}

}  // namespace

SystemResources::Probes SystemResources::Probes::System() {
  Probes probes;
  probes.mountPoints = [] { return SyncPlatformAPI::GetMountPoints(); };
  probes.measure = [](int32_t kind, const std::string& path) {
    return DiskInfo::Create(kind, path, true);
  };
  probes.deviceName = [](const std::string& path) { return GetDevicePartitionName(path); };
  probes.cpuTimes = [](uint64_t* total, uint64_t* busy, uint64_t* process) {
    SyncPlatformAPI::GetCpuTimes(total, busy, process);
  };
  return probes;
}

SystemResources::SystemResources(Host& host, Probes probes)
    : host_(host), probes_(std::move(probes)) {
  ListenerList<SyncCoreListener*>::Entry(this, "SystemResources").Register();
}

SystemResources::~SystemResources() {
  ListenerList<SyncCoreListener*>::Entry::Unregister(this);
}

int64_t SystemResources::GetOwnDriveId() {
  if (ownDriveId_ == -1 && diskIO_ != nullptr) {
    ownDriveId_ = diskIO_->CreateDriveId(kOwnDriveThreads, kOwnDriveLargeBlock);
  }
  return ownDriveId_;
}

void SystemResources::QueueJob(std::unique_ptr<Worker::Job> job) {
  host_.TrackJob(*job);
  job->SetCompletionQueueId(host_.GetDiskIOQueueId());
  // A job the drive does not take goes here, unrun.
  diskIO_->AddJob(GetOwnDriveId(), job, kWakeAtOnce);
}

void SystemResources::Tick() {
  const TransferSettings& settings = host_.GetSettings();
  if (diskIO_ != nullptr) QueueDueJobs(settings);
  // Not a number: no percentage threshold.
  const std::string percent = settings.GetString(TransferSettings::kDiskMinFreeSpace);
  char* end = nullptr;
  const double parsed = std::strtod(percent.c_str(), &end);
  minFreeSpacePercent_ = end == percent.c_str() ? 0 : std::clamp(parsed, 0.0, 100.0);
}

void SystemResources::QueueDueJobs(const TransferSettings& settings) {
  const int64_t now = host_.GetCoreSecond();
  const int64_t updateInterval = settings.GetInt(TransferSettings::kAgentResourcesUpdateInterval);
  const int64_t cpuInterval = CoreSettings().collect_stats.load() ? 1 : updateInterval;
  if (now - lastCpuStatsTime_ > cpuInterval) {
    lastCpuStatsTime_ = now;
    QueueJob(std::make_unique<CpuStatsJob>(self_, probes_.cpuTimes));
  }
  // While a download waits for space, more room (a file deleted, a larger
  // file system) is seen within seconds, not at the next full interval.
  int64_t diskInterval = updateInterval;
  for (const BaseTransfer* transfer : host_.GetTransfers()) {
    if (transfer->IsWaitingForDiskSpace()) {
      diskInterval = std::min<int64_t>(diskInterval, kWaitingForSpaceSeconds);
    }
  }
  if (now - lastDiskStatsTime_ > diskInterval) {
    lastDiskStatsTime_ = now;
    std::vector<DiskStatsJob::FolderRoot> roots;
    for (BaseTransfer* transfer : host_.GetTransfers()) {
      const SyncFilesController* controller = ControllerOf(transfer);
      if (controller == nullptr || controller->deviceId == UINT64_MAX) continue;
      const FSBridgeImplBase* bridge = BridgeOf(*controller);
      roots.push_back({controller->GetFolderRootPath(), bridge != nullptr ? bridge->GetType() : 0,
                       controller->GetSeparator()});
    }
    std::vector<DiskStatsJob::StorageCheck> checks;
    const std::string storagePath = host_.GetStoragePath();
    if (!storagePath.empty()) checks.push_back({storagePath, kStorageScope});
    const int32_t threshold = CoreSettings().free_space_warning_threshold.load();
    QueueJob(std::make_unique<DiskStatsJob>(
        [self = std::weak_ptr<SystemResources*>(self_)](std::vector<DiskInfo> drives,
                                                        LowSpaceList lowSpace) {
          if (const auto monitor = self.lock()) {
            (*monitor)->OnDiskStats(std::move(drives), std::move(lowSpace));
          }
        },
        probes_, std::move(roots), std::move(checks),
        static_cast<uint64_t>(std::max(threshold, 0))));
  }
}

DiskInfo SystemResources::FindDrive(uint64_t deviceId) const {
  for (const DiskInfo& drive : drives_) {
    if (drive->deviceId == deviceId) return drive;
  }
  return DiskInfo();
}

DiskInfo SystemResources::FindDriveByPath(const std::string& path) const {
  for (const DiskInfo& drive : drives_) {
    if (IsOnDrivePath(path, drive->GetPath())) return drive;
  }
  return DiskInfo();
}

uint64_t SystemResources::GetCapacityForPath(const std::string& path) const {
  return FindDriveByPath(path)->capacity;
}

uint64_t SystemResources::GetFreeSpaceForPath(const std::string& path) const {
  return FindDriveByPath(path)->freeSpace;
}

void SystemResources::LogNoDrive(uint64_t deviceId) {
  LogDebug(LogCategory::kFiles, "SYS_RES: No drive with id %Lu found, will refresh drive stats",
           deviceId);
  RefreshDiskStats();
}

int64_t SystemResources::GetDriveCapacity(uint64_t deviceId) {
  const DiskInfo drive = FindDrive(deviceId);
  if (drive->deviceId == UINT64_MAX) {
    LogNoDrive(deviceId);
    return -1;
  }
  return static_cast<int64_t>(drive->capacity);
}

int64_t SystemResources::GetDriveFreeSpace(uint64_t deviceId) {
  const DiskInfo drive = FindDrive(deviceId);
  if (drive->deviceId == UINT64_MAX) {
    LogNoDrive(deviceId);
    return -1;
  }
  return static_cast<int64_t>(drive->freeSpace);
}

bool SystemResources::HasEnoughFreeSpace(uint64_t deviceId, uint64_t required) {
  const TransferSettings& settings = host_.GetSettings();
  if (!settings.GetBool(TransferSettings::kDiskCheckFreeSpace) || deviceId == UINT64_MAX) {
    return true;
  }
  const uint64_t minGiB =
      static_cast<uint64_t>(std::max(settings.GetInt(TransferSettings::kDiskMinFreeSpaceGb), 0));
  const bool thresholds = minGiB != 0 || minFreeSpacePercent_ > 0;
  const DiskInfo drive = FindDrive(deviceId);
  if (drive->deviceId == UINT64_MAX) {
    LogNoDrive(deviceId);
    return true;
  }
  const uint64_t freeSpace = drive->freeSpace;
  // Below the minimum once remaining bytes are all that stays free.
  const auto belowMinimum = [&](uint64_t remaining) {
    // A drive of capacity 0 passes the percentage test.
    return thresholds && (remaining < minGiB * kGiB ||
                          (drive->capacity != 0 &&
                           minFreeSpacePercent_ > static_cast<double>(remaining) * 100 /
                                                      static_cast<double>(drive->capacity)));
  };
  bool low = false;
  if (freeSpace < required) {
    LogDebug(LogCategory::kFiles, "SYS_RES: disk_free: %Lu is less then required %Lu", freeSpace,
             required);
    // A request larger than the drive does not make the drive low: the
    // low-space line is kept for a drive whose own free space is short.
    if (!belowMinimum(freeSpace)) return false;
    low = true;
  } else {
    low = belowMinimum(freeSpace - required);
  }
  if (!low) return true;
  // The log's formatter leaves a point after a float of no decimals: the
  // percentage is written here as C's "%.f" writes it.
  char percent[32];
  std::snprintf(percent, sizeof(percent), "%.f", minFreeSpacePercent_);
  LogDebug(LogCategory::kFiles,
           "SYS_RES: low disk space on device: disk_free: %Lu disk_total: %Lu min_free_space: %Lu "
           "GB / %s%%",
           freeSpace, drive->capacity, minGiB, percent);
  return false;
}

void SystemResources::SetCpuTimes(uint64_t total, uint64_t busy, uint64_t process) {
  const uint64_t deltaTotal = total - prevTotalCpu_;
  const uint64_t deltaBusy = busy - prevBusyCpu_;
  const uint64_t deltaProcess = process - prevProcessCpu_;
  const bool first = prevTotalCpu_ == 0;
  prevTotalCpu_ = total;
  prevBusyCpu_ = busy;
  prevProcessCpu_ = process;
  if (first || total == 0) return;
  const auto percent = [deltaTotal](uint64_t part) -> uint32_t {
    if (part == 0 || deltaTotal == 0) return 0;
    return static_cast<uint32_t>(static_cast<double>(part) / static_cast<double>(deltaTotal) * 100);
  };
  const uint32_t system = percent(deltaBusy);
  cpuLoad.store(system);
  processCpuLoad.store(std::min(percent(deltaProcess), system));
}

void SystemResources::SortDrives() {
  // Deeper mount points before the ones that hold them: / comes last.
  std::stable_sort(drives_.begin(), drives_.end(), [](const DiskInfo& a, const DiskInfo& b) {
    return a->GetPath() > b->GetPath();
  });
}

void SystemResources::OnDiskStats(std::vector<DiskInfo> drives, LowSpaceList lowSpace) {
  drives_ = std::move(drives);
  SortDrives();

  std::set<const SyncFilesController*> shortOfSpace;
  for (BaseTransfer* transfer : host_.GetTransfers()) {
    const SyncFilesController* controller = ControllerOf(transfer);
    if (controller == nullptr || !controller->initialized || controller->strategy == nullptr) {
      continue;
    }
    if (controller->strategy->CheckFreeSpace(0)) continue;
    shortOfSpace.insert(controller);
    transfer->RaiseDiskSpaceError();
  }
  if (!shortOfSpace.empty()) {
    for (BaseTorrentFile* torrent : host_.GetLoadedTorrents()) {
      if (torrent->GetState() == BaseTorrentFile::SEED) continue;
      if (shortOfSpace.count(torrent->GetFilesController()) == 0) continue;
      LogDebug(LogCategory::kFiles, "SYS_RES: Force unloading torrent %s, no available disk space",
               torrent->GetName().c_str());
      torrent->Remove("disk space");
    }
  }

  if (lowSpace.empty()) {
    host_.SetFreeSpaceError(0, std::string());
  } else {
    const DiskInfo& drive = lowSpace.front().first;
    std::string text;
    if (drive->name.empty()) {
      text = "Disk with Agent's storage is almost full. Agent may fail to save its database files";
    } else {
      FormatString(text,
                   "Disk with Agent's storage is almost full %s, total size %LZ, available space "
                   "%LZ. Agent may fail to save its database files",
                   drive->name.c_str(), drive->capacity, drive->freeSpace);
    }
    host_.SetFreeSpaceError(lowSpace.front().second, text);
  }

  for (BaseTransfer* transfer : host_.GetTransfers()) transfer->CheckDiskSpace();
}

void SystemResources::AddDisk(DiskInfo disk) {
  if (FindDrive(disk->deviceId)->deviceId != UINT64_MAX) return;
  drives_.push_back(std::move(disk));
  SortDrives();
}

DiskInfoImplBase* SystemResources::FindTransferDrive(BaseTransfer* transfer) const {
  const SyncFilesController* controller = ControllerOf(transfer);
  if (controller == nullptr || controller->deviceId == UINT64_MAX) return nullptr;
  const DiskInfo drive = FindDrive(controller->deviceId);
  if (drive->deviceId == UINT64_MAX || drive->freeSpace >= kUnlimitedSpace) return nullptr;
  return drive.GetImpl().get();  // the list keeps the record alive
}

void SystemResources::OnSpaceUsed(BaseTransfer* transfer, int64_t amount) {
  DiskInfoImplBase* drive = FindTransferDrive(transfer);
  if (drive == nullptr) return;
  if (amount >= 0) {
    const uint64_t used = static_cast<uint64_t>(amount);
    drive->freeSpace = drive->freeSpace > used ? drive->freeSpace - used : 0;
    return;
  }
  // Both below 2^63: the sum does not wrap.
  const uint64_t freed = 0 - static_cast<uint64_t>(amount);
  drive->freeSpace = std::min(drive->freeSpace + freed, drive->capacity);
}

void SystemResources::OnTransferAdded(BaseTransfer* transfer) {
  const SyncFilesController* controller = ControllerOf(transfer);
  if (controller == nullptr || diskIO_ == nullptr) return;
  const FSBridgeImplBase* bridge = BridgeOf(*controller);
  if (bridge == nullptr || bridge->IsCloud()) return;
  std::string keyPath =
      PathVector::FromString(controller->GetFolderRootPath(), controller->GetSeparator()).GetVolumePath();
  if (keyPath.empty()) keyPath = controller->GetFolderRootPath();
  for (const DiskInfo& drive : drives_) {
    if (drive->GetPath() == keyPath) return;
  }
  QueueJob(std::make_unique<AddDiskStatJob>(
      [self = std::weak_ptr<SystemResources*>(self_)](DiskInfo disk) {
        if (const auto monitor = self.lock()) (*monitor)->AddDisk(std::move(disk));
      },
      probes_, keyPath, bridge->GetType()));
}

void SystemResources::OnFileProgress(const SyncFileEntry& entry, BaseTransfer* transfer,
                                     uint64_t previousHave) {
  if (!IsCountedFile(entry) || entry.GetTotalPieces() == 0) return;
  if (entry.GetHavePieces() != previousHave + 1) return;
  OnSpaceUsed(transfer, static_cast<int64_t>(FullFileIndexer::CalcPieceSize(
                            entry.GetSize(), entry.GetTotalPieces())));
}

void SystemResources::OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                                              int completed) {
  if (completed == 0) return;
  const SyncFilesController* controller = ControllerOf(transfer);
  if (controller == nullptr) return;
  const PVInfo previous = entry.GetPVInfo();
  const int64_t size = static_cast<int64_t>(entry.GetSize());
  int64_t amount = size;
  if (previous.type != 0) {
    const uint64_t versionLimit =
        static_cast<uint64_t>(std::max(
            controller->GetSettings().GetInt(TransferSettings::kMaxFileSizeForVersioning), 0)) *
        kMiB;
    const bool keptInTrash = controller->trashFolder != nullptr &&
                             controller->trashFolder->GetUseTrash() &&
                             previous.size <= versionLimit;
    // A replaced version that goes to the trash stays on the drive.
    if (!keptInTrash) amount = size - static_cast<int64_t>(previous.size);
  }
  OnSpaceUsed(transfer, amount);
}

void SystemResources::OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                                          const PeerID& /*peer*/) {
  const SyncFilesController* controller = ControllerOf(transfer);
  if (controller == nullptr) return;
  const SyncFileEntry* counted = &entry;
  if (!entry.IsInTree()) {
    counted = controller->FindEntry(entry.GetRelativePath());
    if (counted == nullptr) return;
  }
  if (!IsCountedFile(*counted)) return;
  uint64_t freed = counted->GetSize();
  if (!counted->ExistsOnDisk(false)) {
    const PVInfo present = counted->GetPVInfo();
    if (present.type == 0) return;
    freed = present.size;
  }
  if (freed == 0) return;
  OnSpaceUsed(transfer, -static_cast<int64_t>(std::min<uint64_t>(freed, kUnlimitedSpace)));
}

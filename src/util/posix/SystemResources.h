#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/SyncCoreListener.h"
#include "fs/Worker.h"
#include "fs/util/DiskInfo.h"

class BaseTorrentFile;
class DiskIO;
class TransferSettings;

// The agent's view of its machine: the drives that hold its folders and file
// systems, with their capacity and free space, and the processor load of the
// system and of the agent. Folder strategies, transfers, the console client
// and the web UI ask it; it never blocks the core thread: drives and
// processor times are sampled by jobs on a private disk I/O drive of one
// thread, whose results are applied on the core thread. Between two drive
// samplings the free space of each drive follows the transfers' file events,
// so that checks see what downloads used and deletions freed.
//
// Owned by the core manager, which attaches the core's disk I/O when it
// starts and deletes the monitor after the core thread has stopped. Core
// thread only (listener events, tick, queries, completions), except the two
// loads, which any thread reads.
class SystemResources final : public SyncCoreListener {
 public:
  using LowSpaceList = std::vector<std::pair<DiskInfo, int32_t>>;

  // What the monitor asks of the core; the core manager gives its own, tests
  // a fake.
  class Host {
   public:
    virtual ~Host() = default;
    // The core's settings node.
    virtual const TransferSettings& GetSettings() const = 0;
    virtual const std::vector<BaseTransfer*>& GetTransfers() const = 0;
    // The storage folder of the loaded configuration; empty without one.
    virtual std::string GetStoragePath() const = 0;
    virtual int64_t GetCoreSecond() const = 0;
    // The queue through which disk jobs complete on the core thread.
    virtual int32_t GetDiskIOQueueId() const = 0;
    // Registers a job with the job monitor before it is queued.
    virtual void TrackJob(Worker::Job& job) = 0;
    // Core state's SE_RUNNING_OUT_OF_FREE_SPACE: scope 0 clears it.
    virtual void SetFreeSpaceError(int32_t scope, const std::string& text) = 0;
    // The torrent session's loaded torrents, in its order.
    virtual std::vector<BaseTorrentFile*> GetLoadedTorrents() const = 0;
  };

  // How the jobs measure, on the disk thread; tests replace them.
  struct Probes {
    using MountPoints = std::function<std::vector<std::string>()>;
    using Measure = std::function<DiskInfo(int32_t bridgeKind, const std::string& path)>;
    using DeviceName = std::function<std::string(const std::string& path)>;
    using CpuTimes = std::function<void(uint64_t* total, uint64_t* busy, uint64_t* process)>;
    MountPoints mountPoints;
    Measure measure;
    // The partition's device name; empty, with errno set, when none.
    DeviceName deviceName;
    CpuTimes cpuTimes;
    // The machine's own.
    static Probes System();
  };

  // Registers the monitor as a core listener.
  explicit SystemResources(Host& host, Probes probes = Probes::System());
  ~SystemResources();
  SystemResources(const SystemResources&) = delete;
  SystemResources& operator=(const SystemResources&) = delete;

  // Nothing is queued before the disk I/O is attached.
  void SetDiskIO(std::shared_ptr<DiskIO> diskIO) { diskIO_ = std::move(diskIO); }

  // Once per core second: queues the processor and drive samplings that are
  // due, then reads disk_min_free_space.
  void Tick();
  // Asks for a drive sampling at the next tick.
  void RefreshDiskStats() { lastDiskStatsTime_ = 0; }
  int64_t GetLastDiskStatsTime() const { return lastDiskStatsTime_; }

  // The drive with that device id, or an empty record.
  DiskInfo FindDrive(uint64_t deviceId) const;
  // The first drive (deepest mount point first) whose path is a leading
  // part of path at a component boundary; an empty record when none.
  DiskInfo FindDriveByPath(const std::string& path) const;
  // Of the drive of path; 0 when none holds it.
  uint64_t GetCapacityForPath(const std::string& path) const;
  uint64_t GetFreeSpaceForPath(const std::string& path) const;
  // Of the drive with that device id; -1, a logged miss and a refresh
  // request when none has it.
  int64_t GetDriveCapacity(uint64_t deviceId);
  int64_t GetDriveFreeSpace(uint64_t deviceId);
  // Whether the drive keeps the free space the settings ask after required
  // more bytes are written. True when the check is off, for device id -1 and
  // for an unknown drive (logged, refresh requested).
  bool HasEnoughFreeSpace(uint64_t deviceId, uint64_t required);
  const std::vector<DiskInfo>& GetDrives() const { return drives_; }

  // Completion of a processor sampling: the loads from the differences to
  // the previous one.
  void SetCpuTimes(uint64_t total, uint64_t busy, uint64_t process);
  // Completion of a drive sampling: the new drive list, then the low-space
  // actions (transfers short of space, their torrents, the storage warning).
  void OnDiskStats(std::vector<DiskInfo> drives, LowSpaceList lowSpace);
  // Completion of a new folder's drive: added unless its device is listed.
  void AddDisk(DiskInfo disk);
  // amount bytes used (negative: given back) on the drive of the transfer's
  // folder.
  void OnSpaceUsed(BaseTransfer* transfer, int64_t amount);

  // Core events.
  void OnTransferAdded(BaseTransfer* transfer) override;
  void OnFileProgress(const SyncFileEntry& entry, BaseTransfer* transfer,
                      uint64_t previousHave) override;
  void OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                               int completed) override;
  void OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                           const PeerID& peer) override;

  // Whole percent; any thread.
  std::atomic<uint32_t> cpuLoad{0};
  std::atomic<uint32_t> processCpuLoad{0};

 private:
  // The private drive of the monitor's jobs, made on first use.
  int64_t GetOwnDriveId();
  // The processor and drive samplings whose interval has passed.
  void QueueDueJobs(const TransferSettings& settings);
  // Hands the job to the private drive, completing on the core thread; a job
  // the drive refuses is dropped.
  void QueueJob(std::unique_ptr<Worker::Job> job);
  void SortDrives();
  // The drive of the transfer's folder whose free space the events estimate.
  DiskInfoImplBase* FindTransferDrive(BaseTransfer* transfer) const;
  void LogNoDrive(uint64_t deviceId);

  Host& host_;
  const Probes probes_;
  // The jobs' way back: a job completing after the monitor has gone finds it
  // expired.
  const std::shared_ptr<SystemResources*> self_ = std::make_shared<SystemResources*>(this);
  std::shared_ptr<DiskIO> diskIO_;
  int64_t ownDriveId_ = -1;
  uint64_t prevTotalCpu_ = 0;
  uint64_t prevBusyCpu_ = 0;
  uint64_t prevProcessCpu_ = 0;
  int64_t lastCpuStatsTime_ = 0;
  std::vector<DiskInfo> drives_;
  double minFreeSpacePercent_ = 0;
  int64_t lastDiskStatsTime_ = 0;
};

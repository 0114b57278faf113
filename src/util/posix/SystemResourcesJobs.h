#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/Worker.h"
#include "util/posix/SystemResources.h"

// The system resources monitor's samplings: each job is built on the core
// thread with copies of all it needs, measures on the monitor's private disk
// thread, and hands its result back on the core thread. Execution touches
// nothing but the job's own fields.

// The processor times of the machine and of the agent.
class CpuStatsJob : public Worker::Job {
 public:
  // The monitor is told when it still lives.
  CpuStatsJob(std::weak_ptr<SystemResources*> monitor, SystemResources::Probes::CpuTimes cpuTimes)
      : monitor_(std::move(monitor)), cpuTimes_(std::move(cpuTimes)) {}
  bool Execute() override;
  bool Complete() override;
  std::string GetActivityInfo() const override { return "Getting cpu load"; }

 private:
  const std::weak_ptr<SystemResources*> monitor_;
  const SystemResources::Probes::CpuTimes cpuTimes_;
  uint64_t total_ = 0;
  uint64_t busy_ = 0;
  uint64_t process_ = 0;
};

// The whole drive list: the local mount points, then the drives of the
// folders, each device once; and the agent's storage drive when it runs
// short of space.
class DiskStatsJob : public Worker::Job {
 public:
  using Callback = std::function<void(std::vector<DiskInfo>, SystemResources::LowSpaceList)>;
  struct FolderRoot {
    std::string rootPath;
    int32_t bridgeType;
    char separator;
  };
  struct StorageCheck {
    std::string path;
    int32_t scope;
  };

  DiskStatsJob(Callback callback, const SystemResources::Probes& probes,
               std::vector<FolderRoot> folderRoots, std::vector<StorageCheck> storageChecks,
               uint64_t warningThresholdMiB);
  bool Execute() override;
  bool Complete() override;
  std::string GetActivityInfo() const override { return "Getting disks stats"; }

 private:
  void AddDrive(int32_t bridgeType, const std::string& path);
  // The device name of the drive, or its path with the drive left out of
  // the reported volumes.
  void NameDrive(DiskInfo& drive) const;

  Callback callback_;
  const SystemResources::Probes probes_;
  std::vector<DiskInfo> drives_;
  SystemResources::LowSpaceList lowSpace_;
  const std::vector<FolderRoot> folderRoots_;
  const std::vector<StorageCheck> storageChecks_;
  const uint64_t warningThresholdMiB_;
};

// The drive of one new folder.
class AddDiskStatJob : public Worker::Job {
 public:
  using Callback = std::function<void(DiskInfo)>;

  AddDiskStatJob(Callback callback, const SystemResources::Probes& probes, std::string path,
                 int32_t bridgeType)
      : callback_(std::move(callback)),
        measure_(probes.measure),
        path_(std::move(path)),
        bridgeType_(bridgeType) {}
  bool Execute() override;
  bool Complete() override;
  std::string GetActivityInfo() const override { return "Getting disk info"; }
  std::string GetDescription() const override { return path_; }

 private:
  Callback callback_;
  const SystemResources::Probes::Measure measure_;
  const std::string path_;
  const int32_t bridgeType_;
  DiskInfo disk_;
};

// The drive line every measured drive is logged with.
void LogMeasuredDrive(const DiskInfo& drive);

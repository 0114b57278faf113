#include "util/posix/SystemResources.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudDiskInfo.h"
#include "core/PeerID.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/PVInfo.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/strategy/ReadWriteStrategy.h"
#include "logging/LogCategory.h"
#include "support/FakeFilesController.h"
#include "support/FakeTorrent.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "torrent/BaseTorrentFile.h"
#include "transfer/BaseTransfer.h"
#include "util/posix/SystemResourcesJobs.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Takes every job and keeps it until the test runs it.
class FakeDiskIO : public DiskIO {
 public:
  int64_t CreateDriveId(uint64_t size, bool largeBlock) override {
    created.push_back(std::to_string(size) + "/" + std::to_string(largeBlock ? 1 : 0));
    return 1125899906842624 + 7;
  }
  bool AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, bool notify) override {
    if (refuse) return false;
    EXPECT_EQ(driveId, 1125899906842624 + 7);
    EXPECT_TRUE(notify);
    jobs.push_back(std::move(job));
    return true;
  }
  // Runs the queued jobs: the work, then the completion.
  void RunJobs() {
    std::vector<std::unique_ptr<Worker::Job>> taken;
    taken.swap(jobs);
    for (auto& job : taken) {
      EXPECT_TRUE(job->Execute());
      EXPECT_TRUE(job->Complete());
    }
  }
  std::vector<std::string> JobNames() const {
    std::vector<std::string> names;
    for (const auto& job : jobs) names.push_back(job->GetName());
    return names;
  }

  std::vector<std::string> created;
  std::vector<std::unique_ptr<Worker::Job>> jobs;
  bool refuse = false;
};

class FakeHost : public SystemResources::Host {
 public:
  FakeHost() : settings(std::make_shared<TransferSettings>(nullptr)) {
    TransferSettings::RegisterDefaults(*settings);
  }
  const TransferSettings& GetSettings() const override { return *settings; }
  const std::vector<BaseTransfer*>& GetTransfers() const override { return transfers; }
  std::string GetStoragePath() const override { return storagePath; }
  int64_t GetCoreSecond() const override { return second; }
  int32_t GetDiskIOQueueId() const override { return 3; }
  void TrackJob(Worker::Job&) override { ++tracked; }
  void SetFreeSpaceError(int32_t scope, const std::string& text) override {
    freeSpaceErrors.push_back(std::to_string(scope) + ":" + text);
  }
  std::vector<BaseTorrentFile*> GetLoadedTorrents() const override { return torrents; }

  std::shared_ptr<TransferSettings> settings;
  std::vector<BaseTransfer*> transfers;
  std::string storagePath;
  int64_t second = 1000;
  int tracked = 0;
  std::vector<std::string> freeSpaceErrors;
  std::vector<BaseTorrentFile*> torrents;
};

class CountingTransfer : public BaseTransfer {
 public:
  CountingTransfer() : BaseTransfer(kSyncFolder) {}
  void RaiseDiskSpaceError() override { ++reports; }
  void CheckDiskSpace() override { ++checks; }
  int reports = 0;
  int checks = 0;
};

DiskInfo Drive(const std::string& path, uint64_t deviceId, uint64_t capacity, uint64_t freeSpace) {
  DiskInfo drive(std::make_shared<DiskInfoImpl>(path, false));
  drive->deviceId = deviceId;
  drive->id = static_cast<int64_t>(deviceId);
  drive->capacity = capacity;
  drive->freeSpace = freeSpace;
  return drive;
}

// The monitor's lines of a capture. The disk service thread logs its start
// in the same category, whenever it gets to run, which may be inside any
// test's capture.
std::vector<std::string> MonitorLines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const std::string& line : capture.Lines()) {
    if (line.rfind("SYS_RES: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// A monitor over the fake host and disk I/O, measuring through probes the
// test sets.
class SystemResourcesTest : public testing::Test {
 protected:
  SystemResourcesTest() {
    probes_.mountPoints = [this] { return mountPoints_; };
    probes_.measure = [this](int32_t, const std::string& path) {
      for (const DiskInfo& drive : measured_) {
        if (drive->GetPath() == path) return drive;
      }
      return DiskInfo(std::make_shared<DiskInfoImpl>(path, false));
    };
    probes_.deviceName = [this](const std::string& path) {
      for (const auto& [drivePath, name] : deviceNames_) {
        if (drivePath == path) return name;
      }
      errno = ENOENT;
      return std::string();
    };
    probes_.cpuTimes = [this](uint64_t* total, uint64_t* busy, uint64_t* process) {
      *total = cpu_[0];
      *busy = cpu_[1];
      *process = cpu_[2];
    };
    monitor_ = std::make_unique<SystemResources>(host_, probes_);
    monitor_->SetDiskIO(diskIO_);
    savedCollectStats_ = CoreSettings().collect_stats.load();
    savedThreshold_ = CoreSettings().free_space_warning_threshold.load();
    // The store's defaults.
    CoreSettings().collect_stats.store(true);
    CoreSettings().free_space_warning_threshold.store(1024);
  }
  ~SystemResourcesTest() override {
    CoreSettings().collect_stats.store(savedCollectStats_);
    CoreSettings().free_space_warning_threshold.store(savedThreshold_);
  }

  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(host_.settings->SetValueFromText(key, text));
  }
  // A tick, then the jobs it queued run.
  void TickAndRun() {
    monitor_->Tick();
    diskIO_->RunJobs();
  }

  FakeHost host_;
  std::shared_ptr<FakeDiskIO> diskIO_ = std::make_shared<FakeDiskIO>();
  SystemResources::Probes probes_;
  std::vector<std::string> mountPoints_;
  std::vector<DiskInfo> measured_;
  std::vector<std::pair<std::string, std::string>> deviceNames_;
  uint64_t cpu_[3] = {0, 0, 0};
  std::unique_ptr<SystemResources> monitor_;
  bool savedCollectStats_ = true;
  int32_t savedThreshold_ = 1024;
};

TEST_F(SystemResourcesTest, TicksQueueSamplingsOnThePrivateDrive) {
  struct Case {
    bool collectStats;
    std::vector<int64_t> seconds;
    std::vector<std::string> jobs;  // per second: C a processor sampling, D a drive sampling
  };
  const std::vector<Case> cases = {
      // Statistics on: every second core second; drives at the first tick.
      {true, {1000, 1001, 1002, 1003, 1004}, {"CD", "", "C", "", "C"}},
      // Off: the update interval (60) for both, strictly more than it.
      {false, {1000, 1060, 1061, 1121, 1122}, {"CD", "", "CD", "", "CD"}},
  };
  for (const Case& test : cases) {
    CoreSettings().collect_stats.store(test.collectStats);
    FakeHost host;
    auto diskIO = std::make_shared<FakeDiskIO>();
    SystemResources monitor(host, probes_);
    host.second = 900;
    monitor.Tick();  // nothing before the disk I/O is attached
    EXPECT_TRUE(diskIO->created.empty());
    monitor.SetDiskIO(diskIO);
    for (size_t i = 0; i < test.seconds.size(); ++i) {
      host.second = test.seconds[i];
      monitor.Tick();
      std::string kinds;
      for (const std::string& name : diskIO->JobNames()) {
        kinds += name == "CpuStatsJob" ? "C" : name == "DiskStatsJob" ? "D" : "?";
      }
      for (const auto& job : diskIO->jobs) EXPECT_EQ(job->GetCompletionQueueId(), 3);
      EXPECT_EQ(kinds, test.jobs[i]) << test.collectStats << " at " << test.seconds[i];
      diskIO->jobs.clear();
    }
    // One private drive of one thread, made once; every job tracked.
    EXPECT_EQ(diskIO->created, std::vector<std::string>{"1/0"});
    EXPECT_EQ(host.tracked, test.collectStats ? 4 : 6);
  }
}

TEST_F(SystemResourcesTest, AnUnknownDeviceIsLoggedAndRefreshedAtTheNextTick) {
  LogCapture capture(LogCategory::kFiles);
  TickAndRun();
  ++host_.second;
  monitor_->Tick();
  EXPECT_TRUE(diskIO_->jobs.empty());  // the drives were sampled a second ago
  EXPECT_TRUE(monitor_->HasEnoughFreeSpace(123, 0));
  EXPECT_TRUE(capture.Contains("SYS_RES: No drive with id 123 found, will refresh drive stats"));
  EXPECT_EQ(monitor_->GetDriveCapacity(124), -1);
  EXPECT_EQ(monitor_->GetDriveFreeSpace(125), -1);
  EXPECT_EQ(MonitorLines(capture).size(), 3u);
  EXPECT_EQ(monitor_->FindDrive(123)->deviceId, UINT64_MAX);
  ++host_.second;
  monitor_->Tick();
  // With the processor sampling due every second second.
  EXPECT_EQ(diskIO_->JobNames(), (std::vector<std::string>{"CpuStatsJob", "DiskStatsJob"}));
}

TEST_F(SystemResourcesTest, ARefusedJobIsDropped) {
  diskIO_->refuse = true;
  monitor_->Tick();
  EXPECT_TRUE(diskIO_->jobs.empty());
  EXPECT_EQ(host_.tracked, 2);
}

TEST_F(SystemResourcesTest, FreeSpaceChecksFollowTheThresholds) {
  struct Case {
    const char* check;
    const char* gb;
    const char* percent;
    uint64_t capacity;
    uint64_t freeSpace;
    uint64_t required;
    bool enough;
    const char* line;  // the end of the low-space line, "" for none
  };
  const Case cases[] = {
      {"true", "10", "0.0", 100 * kGiB, 5 * kGiB, 0, false, "min_free_space: 10 GB / 0%"},
      {"false", "10", "0.0", 100 * kGiB, 5 * kGiB, 0, true, ""},
      {"false", "0", "0.0", 100, 10, 11, true, ""},
      // No thresholds: only the required bytes count, and a request larger
      // than the free space does not call the drive low.
      {"true", "0", "0.0", 100, 10, 11, false, ""},
      {"true", "10", "0.0", 2048 * kGiB, 2047 * kGiB, UINT64_MAX, false, ""},
      {"true", "10", "0.0", 100 * kGiB, 5 * kGiB, 6 * kGiB, false, "min_free_space: 10 GB / 0%"},
      {"true", "0", "0.0", 100, 10, 10, true, ""},
      // What stays after the write is measured.
      {"true", "1", "0.0", 100 * kGiB, 2 * kGiB, kGiB, true, ""},
      {"true", "1", "0.0", 100 * kGiB, 2 * kGiB, kGiB + 1, false, "min_free_space: 1 GB / 0%"},
      {"true", "0", "10", 100 * kGiB, 5 * kGiB, 0, false, "min_free_space: 0 GB / 10%"},
      {"true", "0", "10", 100 * kGiB, 10 * kGiB, 0, true, ""},
      {"true", "0", "150", 100, 100, 0, true, ""},  // clamped to 100
      {"true", "0", "150", 100, 99, 0, false, "GB / 100%"},
      {"true", "0", "-5", 100, 1, 0, true, ""},
      {"true", "0", "many", 100, 1, 0, true, ""},
      // A drive of capacity 0 passes the percentage test.
      {"true", "0", "50", 0, 10, 0, true, ""},
  };
  for (const Case& test : cases) {
    const std::string label = std::string(test.check) + "/" + test.gb + "/" + test.percent + "/" +
                              std::to_string(test.freeSpace) + "/" + std::to_string(test.required);
    Set(TransferSettings::kDiskCheckFreeSpace, test.check);
    Set(TransferSettings::kDiskMinFreeSpaceGb, test.gb);
    Set(TransferSettings::kDiskMinFreeSpace, test.percent);
    monitor_->Tick();
    diskIO_->jobs.clear();
    monitor_->OnDiskStats({Drive("/data", 42, test.capacity, test.freeSpace)}, {});
    LogCapture capture(LogCategory::kFiles);
    EXPECT_EQ(monitor_->HasEnoughFreeSpace(42, test.required), test.enough) << label;
    const std::vector<std::string> lines = MonitorLines(capture);
    if (test.freeSpace < test.required && std::string(test.check) == "true") {
      EXPECT_TRUE(capture.Contains("SYS_RES: disk_free: " + std::to_string(test.freeSpace) +
                                   " is less then required " + std::to_string(test.required)))
          << label;
    }
    if (*test.line == 0) {
      EXPECT_EQ(capture.CountContaining("low disk space"), 0u) << label;
      EXPECT_LE(lines.size(), 1u) << label;
      continue;
    }
    ASSERT_FALSE(lines.empty()) << label;
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind("SYS_RES: low disk space on device: disk_free: ", 0), 0u) << last;
    const std::string end = test.line;
    ASSERT_GE(last.size(), end.size()) << last;
    EXPECT_EQ(last.substr(last.size() - end.size()), end) << label;
  }
  EXPECT_TRUE(monitor_->HasEnoughFreeSpace(UINT64_MAX, kGiB));
}

TEST_F(SystemResourcesTest, CpuLoadsComeFromTheDifferences) {
  struct Sample {
    uint64_t total, busy, process;
    uint32_t cpu, processCpu;
  };
  const Sample samples[] = {
      {10000, 2000, 1000, 0, 0},    // the first sample only records
      {11000, 2250, 1300, 25, 25},  // the process share is capped at the system's
      {12000, 3249, 1310, 99, 1},   // truncated, never rounded up
      {0, 0, 0, 99, 1},             // unreadable counters change nothing
      {13000, 3500, 1400, 99, 1},   // and the next sample starts again
      {14000, 3500, 1400, 0, 0},    // nothing busy
      {15000, 4500, 1500, 100, 10},
  };
  for (const Sample& sample : samples) {
    monitor_->SetCpuTimes(sample.total, sample.busy, sample.process);
    EXPECT_EQ(monitor_->cpuLoad.load(), sample.cpu) << sample.total;
    EXPECT_EQ(monitor_->processCpuLoad.load(), sample.processCpu) << sample.total;
  }
}

TEST_F(SystemResourcesTest, CpuSamplingsRunThroughTheJob) {
  cpu_[0] = 1000;
  TickAndRun();
  cpu_[0] = 2000;
  cpu_[1] = 500;
  cpu_[2] = 100;
  host_.second += 2;
  TickAndRun();
  EXPECT_EQ(monitor_->cpuLoad.load(), 50u);
  EXPECT_EQ(monitor_->processCpuLoad.load(), 10u);
  // A job that completes after the monitor has gone tells nobody.
  host_.second += 2;
  monitor_->Tick();
  monitor_.reset();
  diskIO_->RunJobs();
}

TEST(SystemResourcesMachine, AChildSpinningACoreRaisesTheCpuLoad) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) asm volatile("");  // an empty loop the compiler keeps
  }
  FakeHost host;
  auto diskIO = std::make_shared<FakeDiskIO>();
  SystemResources monitor(host);  // the machine's own counters
  monitor.SetDiskIO(diskIO);
  const bool raised = WaitFor(
      [&] {
        host.second += 2;
        monitor.Tick();
        diskIO->RunJobs();
        return monitor.cpuLoad.load() > 0;
      },
      std::chrono::seconds(10));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(raised);
  EXPECT_LE(monitor.processCpuLoad.load(), monitor.cpuLoad.load());
}

TEST_F(SystemResourcesTest, TheDriveListKeepsOneDrivePerDeviceDeepestFirst) {
  LogCapture capture(LogCategory::kFiles);
  mountPoints_ = {"/", "/data", "/data//", "/srv/data", "/gone", "/home"};
  measured_ = {Drive("/", 1, 100, 50), Drive("/data", 2, 200, 20), Drive("/srv/data", 3, 300, 30),
               Drive("/home", 2, 200, 20)};
  deviceNames_ = {{"/", "/dev/sda1"}, {"/data", "/dev/sdb1"}};
  TickAndRun();
  std::vector<std::string> paths;
  for (const DiskInfo& drive : monitor_->GetDrives()) paths.push_back(drive->GetPath());
  EXPECT_EQ(paths, (std::vector<std::string>{"/srv/data", "/data", "/"}));
  EXPECT_TRUE(capture.Contains(
      "SYS_RES: drive \"/data\", id: 2, deviceId: 2, capacity: 200, free_space: 20"));
  EXPECT_TRUE(capture.Contains("SYS_RES: drive \"/home\" is filtered out"));
  EXPECT_TRUE(capture.Contains("SYS_RES: drive \"/gone\" is filtered out"));
  EXPECT_TRUE(capture.Contains(
      "SYS_RES: can't get disk partition name, will use full path, path=/srv/data, err=2"));
  EXPECT_EQ(monitor_->FindDrive(2)->name, "/dev/sdb1");
  EXPECT_TRUE(monitor_->FindDrive(2)->reportable);
  EXPECT_EQ(monitor_->FindDrive(3)->name, "/srv/data");
  EXPECT_FALSE(monitor_->FindDrive(3)->reportable);

  // A path is on a drive only at a component boundary.
  const std::pair<std::string, std::string> lookups[] = {
      {"/data/x", "/data"},         {"/data", "/data"},     {"/data2/x", "/"},
      {"/srv/data/a", "/srv/data"}, {"/srv/database", "/"}, {"relative", ""},
  };
  for (const auto& [path, drive] : lookups) {
    EXPECT_EQ(monitor_->FindDriveByPath(path)->GetPath(), drive) << path;
  }
  EXPECT_EQ(monitor_->GetCapacityForPath("/data/x"), 200u);
  EXPECT_EQ(monitor_->GetFreeSpaceForPath("/data2/x"), 50u);
  EXPECT_EQ(monitor_->GetFreeSpaceForPath("relative"), 0u);
  EXPECT_EQ(monitor_->GetDriveCapacity(3), 300);
  EXPECT_EQ(monitor_->GetDriveFreeSpace(3), 30);
}

TEST_F(SystemResourcesTest, TheStorageWarningFollowsTheStorageDrive) {
  host_.storagePath = "/var/agent";
  deviceNames_ = {{"/var/agent", "/dev/sdc1"}};
  struct Case {
    uint64_t capacity, freeSpace;
    const char* error;
  };
  const Case cases[] = {
      {100 * kGiB, 900 * kMiB,
       "4:Disk with Agent's storage is almost full /dev/sdc1, total size 100.0 GB, available "
       "space 900.0 MB. Agent may fail to save its database files"},
      {100 * kGiB, 2 * kGiB, "0:"},
      // A drive that is all free never warns, whatever the threshold.
      {512 * kMiB, 512 * kMiB, "0:"},
      {0, 0, "0:"},
  };
  for (const Case& test : cases) {
    measured_ = {Drive("/var/agent", 9, test.capacity, test.freeSpace)};
    host_.freeSpaceErrors.clear();
    monitor_->RefreshDiskStats();
    host_.second += 100;
    TickAndRun();
    EXPECT_EQ(host_.freeSpaceErrors, std::vector<std::string>{test.error}) << test.freeSpace;
  }
  // Without a device name the text names no drive; an unmeasurable storage
  // folder clears the warning.
  deviceNames_.clear();
  measured_ = {Drive("/var/agent", 9, 100 * kGiB, 900 * kMiB)};
  host_.freeSpaceErrors.clear();
  monitor_->RefreshDiskStats();
  TickAndRun();
  EXPECT_EQ(host_.freeSpaceErrors,
            std::vector<std::string>{"4:Disk with Agent's storage is almost full /var/agent, total "
                                     "size 100.0 GB, available space 900.0 MB. Agent may fail to "
                                     "save its database files"});
  measured_.clear();
  host_.freeSpaceErrors.clear();
  LogCapture capture(LogCategory::kFiles);
  monitor_->RefreshDiskStats();
  TickAndRun();
  EXPECT_EQ(host_.freeSpaceErrors, std::vector<std::string>{"0:"});
  EXPECT_TRUE(capture.Contains("SYS_RES: cannot get info about /var/agent"));
}

// A folder on drive 42 (10 GiB free of 100 GiB) and its transfer.
class SpaceEstimateTest : public SystemResourcesTest {
 protected:
  SpaceEstimateTest() {
    folder_.Controller().deviceId = 42;
    transfer_.filesController =
        std::shared_ptr<SyncFilesController>(std::shared_ptr<void>(), &folder_.Controller());
    host_.transfers = {&transfer_};
    monitor_->OnDiskStats({Drive("/data", 42, 100 * kGiB, 10 * kGiB), Drive("/", 1, kGiB, kGiB)},
                          {});
  }
  uint64_t Free() const { return monitor_->FindDrive(42)->freeSpace; }
  void SetPreviousVersion(SyncFileEntry* entry, uint64_t size) {
    PVInfo version;
    version.type = 1;
    version.size = size;
    entry->SetPVInfo(version, folder_.Share());
  }

  FakeFilesController folder_;
  CountingTransfer transfer_;
};

TEST_F(SpaceEstimateTest, DownloadProgressUsesOnePiece) {
  SyncFileEntry* file = folder_.AddFile("a.bin", 100, 1);
  ASSERT_EQ(file->GetTotalPieces(), 1u);
  ASSERT_EQ(file->GetHavePieces(), 1u);
  monitor_->OnFileProgress(*file, &transfer_, 0);
  EXPECT_EQ(Free(), 10 * kGiB - 1024);
  // The have count advanced by two, or went back: nothing.
  file->SetHavePieces(0);
  monitor_->OnFileProgress(*file, &transfer_, 0);
  file->SetHavePieces(1);
  monitor_->OnFileProgress(*file, &transfer_, 1);
  EXPECT_EQ(Free(), 10 * kGiB - 1024);
  // Another drive is never touched.
  EXPECT_EQ(monitor_->FindDrive(1)->freeSpace, kGiB);
}

TEST_F(SpaceEstimateTest, ACompletedDownloadUsesWhatItAddedToTheDrive) {
  struct Case {
    uint64_t size;
    uint64_t previous;  // 0: no earlier version
    bool trash;
    int64_t change;
  };
  const Case cases[] = {
      {10 * kMiB, 4 * kMiB, false, -6 * int64_t(kMiB)},
      // The replaced version stays in the folder's trash.
      {10 * kMiB, 4 * kMiB, true, -10 * int64_t(kMiB)},
      {10 * kMiB, 0, false, -10 * int64_t(kMiB)},
      {4 * kMiB, 20 * kMiB, false, 16 * int64_t(kMiB)},
      // A version above max_file_size_for_versioning (1000 MiB) is not kept.
      {10 * kMiB, 1001 * kMiB, true, 991 * int64_t(kMiB)},
  };
  int index = 0;
  for (const Case& test : cases) {
    folder_.Controller().trashFolder = std::make_unique<SyncTrashFolder>(test.trash);
    SyncFileEntry* file = folder_.AddFile("f" + std::to_string(index++), test.size, 1);
    if (test.previous != 0) SetPreviousVersion(file, test.previous);
    const uint64_t before = Free();
    monitor_->OnFileDownloadCompleted(*file, &transfer_, 0);
    EXPECT_EQ(Free(), before);  // not completed
    monitor_->OnFileDownloadCompleted(*file, &transfer_, 1);
    EXPECT_EQ(static_cast<int64_t>(Free() - before), test.change)
        << test.size << "/" << test.previous;
  }
}

TEST_F(SpaceEstimateTest, EstimatesStayWithinTheDrive) {
  monitor_->OnSpaceUsed(&transfer_, 11 * int64_t(kGiB));
  EXPECT_EQ(Free(), 0u);
  monitor_->OnSpaceUsed(&transfer_, -200 * int64_t(kGiB));
  EXPECT_EQ(Free(), 100 * kGiB);
  // An unlimited drive (a cloud store) is left alone.
  monitor_->FindDrive(42)->freeSpace = CloudDiskInfo::kUnlimited;
  monitor_->OnSpaceUsed(&transfer_, int64_t(kGiB));
  EXPECT_EQ(Free(), CloudDiskInfo::kUnlimited);
}

TEST_F(SpaceEstimateTest, ARemoteDeletionGivesBackWhatWasOnDisk) {
  SyncFileEntry* file = folder_.AddFile("gone.bin", 3 * kMiB, 1);
  monitor_->OnRemoteFileDeleted(*file, &transfer_, PeerID());
  EXPECT_EQ(Free(), 10 * kGiB + 3 * kMiB);
  // Not on disk: the version that is there, or nothing.
  SyncFileEntry* partial = folder_.AddFile("partial.bin", 5 * kMiB, 1, 'h', false);
  monitor_->OnRemoteFileDeleted(*partial, &transfer_, PeerID());
  EXPECT_EQ(Free(), 10 * kGiB + 3 * kMiB);
  SetPreviousVersion(partial, kMiB);
  monitor_->OnRemoteFileDeleted(*partial, &transfer_, PeerID());
  EXPECT_EQ(Free(), 10 * kGiB + 4 * kMiB);
}

TEST_F(SpaceEstimateTest, EveryTransferRechecksAfterADriveSampling) {
  folder_.Install();
  folder_.Controller().initialized = true;
  EXPECT_EQ(transfer_.checks, 1);
  monitor_->OnDiskStats({Drive("/data", 42, 100 * kGiB, 0)}, {});
  EXPECT_EQ(transfer_.checks, 2);
}

// A strategy whose drive check answers as the test says.
class ShortOfSpaceStrategy : public ReadWriteStrategy {
 public:
  using ReadWriteStrategy::ReadWriteStrategy;
  bool CheckFreeSpace(uint64_t) const override { return !isShort; }
  bool isShort = true;
};

TEST_F(SpaceEstimateTest, AFolderShortOfSpaceIsToldAndLosesItsTorrentsThatDoNotSeed) {
  LogCapture capture(LogCategory::kFiles);
  folder_.Install();
  folder_.Controller().initialized = true;
  auto strategy = std::make_shared<ShortOfSpaceStrategy>(folder_.Controller());
  folder_.Controller().strategy = strategy;
  FakeFilesController other;
  FakeTorrent seeding("seeding", BaseTorrentFile::kKindFile, BaseTorrentFile::SEED,
                      folder_.Shared());
  FakeTorrent downloading("downloading", BaseTorrentFile::kKindFile, 3, folder_.Shared());
  FakeTorrent elsewhere("elsewhere", BaseTorrentFile::kKindFile, 3, other.Shared());
  host_.torrents = {&seeding, &downloading, &elsewhere};

  monitor_->OnDiskStats({Drive("/data", 42, 100 * kGiB, kGiB)}, {});
  EXPECT_EQ(transfer_.reports, 1);
  EXPECT_TRUE(seeding.removals.empty());
  EXPECT_EQ(downloading.removals, std::vector<std::string>{"disk space"});
  EXPECT_TRUE(elsewhere.removals.empty());
  EXPECT_TRUE(
      capture.Contains("SYS_RES: Force unloading torrent downloading, no available disk space"));
  EXPECT_FALSE(capture.Contains("SYS_RES: Force unloading torrent seeding"));

  // Room again: nobody is told, nothing is removed.
  strategy->isShort = false;
  monitor_->OnDiskStats({Drive("/data", 42, 100 * kGiB, 50 * kGiB)}, {});
  EXPECT_EQ(transfer_.reports, 1);
  EXPECT_EQ(downloading.removals.size(), 1u);
  // A controller that has not finished loading is never counted short.
  strategy->isShort = true;
  folder_.Controller().initialized = false;
  monitor_->OnDiskStats({Drive("/data", 42, 100 * kGiB, kGiB)}, {});
  EXPECT_EQ(transfer_.reports, 1);
  EXPECT_EQ(downloading.removals.size(), 1u);
}

// A local or cloud bridge of the given kind.
class KindBridge : public FSBridgeImpl {
 public:
  KindBridge(int32_t kind, bool cloud) : kind_(kind), cloud_(cloud) {}
  int32_t GetType() const override { return kind_; }
  bool IsCloud() const override { return cloud_; }
  std::string GetCanonicalPath(const std::string& path, bool) const override { return path; }

 private:
  int32_t kind_;
  bool cloud_;
};

TEST_F(SpaceEstimateTest, ANewLocalFolderMeasuresItsDriveOnce) {
  const std::string root = folder_.Controller().GetFolderRootPath();
  measured_ = {Drive(root, 42, 100 * kGiB, 10 * kGiB), Drive("/new", 77, kGiB, kGiB)};
  struct Case {
    int32_t kind;
    bool cloud;
    std::string root;
    size_t jobs;
  };
  const Case cases[] = {
      {1, true, "cloud:/s3/region/bucket", 0},
      {0, false, root, 1},
      {8, false, "/new", 1},
      {0, false, "/new", 0},  // the drive is listed by now
  };
  for (const Case& test : cases) {
    folder_.Share().bridge = std::make_shared<KindBridge>(test.kind, test.cloud);
    folder_.Controller().SetRootPath(test.root);
    monitor_->OnTransferAdded(&transfer_);
    EXPECT_EQ(diskIO_->jobs.size(), test.jobs) << test.root;
    diskIO_->RunJobs();
  }
  std::vector<std::string> paths;
  for (const DiskInfo& drive : monitor_->GetDrives()) paths.push_back(drive->GetPath());
  // Device 42 was listed already: only /new joins.
  EXPECT_EQ(paths, (std::vector<std::string>{"/new", "/data", "/"}));
}

}  // namespace

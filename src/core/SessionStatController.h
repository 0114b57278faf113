#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/SyncCoreListener.h"
#include "fs/util/DiskInfo.h"

class BaseTransfer;
class BencodedDict;
class BencodedList;

// The session statistics that the web UI charts and the console samples:
// about a minute of samples of the agent's CPU load, rates and memory and of
// each storage drive's load, queue and rates, the session's peaks and
// transferred bytes, and the transfers whose traffic goes through relays
// only. Sampled once a core second while "collect_stats" is on; emptied while
// it is off.
//
// Threads: one recursive mutex guards everything; the tick and the drive-set
// refresh run on the core thread (they read transfers and peers), queries on
// any thread.
class SessionStatController final : public SyncCoreListener {
 public:
  static constexpr int64_t kRetentionSeconds = 60;
  // The longest averaging window; a longer one asked for is taken as this.
  static constexpr int64_t kMaxWindow = 60;
  // The disk I/O service's general pool.
  static constexpr int64_t kServiceDrive = -2;

  template <typename V>
  struct Sample {
    int64_t time;
    V value;
  };
  template <typename V>
  using Series = std::deque<Sample<V>>;

  struct DriveStats {
    int32_t type = 0;
    Series<uint16_t> load;
    Series<uint64_t> queue;
    Series<uint64_t> readRate;
    Series<uint64_t> writeRate;
    Series<uint64_t> operations;
    // Some series but the operations has a sample later than now - 60.
    bool HasRecentData(int64_t now) const;
  };

  struct DriveAverages {
    int64_t id = 0;
    uint16_t load = 0;
    uint64_t queue = 0;
    uint64_t readRate = 0;
    uint64_t writeRate = 0;
  };

  struct RelayTransferFlags {
    bool down = false;
    bool up = false;
  };

  // One drive's figures of the last second, as the disk I/O service gives
  // them.
  struct DriveFigures {
    int64_t id = 0;
    double load = 0;
    uint64_t queue = 0;
    uint64_t readRate = 0;
    uint64_t writeRate = 0;
    uint64_t operations = 0;
  };

  // What the controller reads of the agent; the core manager's own by
  // default, tests give theirs.
  struct Inputs {
    std::function<bool()> isStarted;
    std::function<bool()> isShuttingDown;
    // Download, upload in bytes per second.
    std::function<std::pair<uint64_t, uint64_t>()> rates;
    std::function<uint32_t()> cpuLoad;
    std::function<uint64_t()> processMemory;
    std::function<std::vector<BaseTransfer*>()> transfers;
    // Every pool's figures; empty without the disk I/O service.
    std::function<std::vector<DriveFigures>()> driveFigures;
    // A pool's type now; none without the disk I/O service.
    std::function<std::optional<int32_t>(int64_t driveId)> driveType;
    // The system resources monitor's record of a device.
    std::function<DiskInfo(uint64_t deviceId)> findDrive;
    // Received and sent totals of the session's traffic.
    std::function<std::pair<uint64_t, uint64_t>()> trafficTotals;
    std::function<bool()> collectStats;
    std::function<bool()> showServiceDrive;
    std::function<int64_t()> diskListInterval;

    static Inputs OfCoreManager();
  };

  explicit SessionStatController(Inputs inputs = Inputs::OfCoreManager());
  ~SessionStatController();
  SessionStatController(const SessionStatController&) = delete;
  SessionStatController& operator=(const SessionStatController&) = delete;

  // Joins the core's listeners as "SessionStatController", then resets the
  // session figures. Both start paths of the core manager call it.
  void Start();
  // The per-second sampling; after the system resources and disk I/O work.
  void SecondsTick();
  void RefreshDisks();

  void GetChartData(uint32_t kind, BencodedList& list, int64_t from, int64_t to);
  void GetDiskChartData(uint32_t kind, int64_t driveId, BencodedList& list, int64_t from,
                        int64_t to);
  void GetSessionStats(BencodedDict& dict);
  void ResetSessionStats();
  void GetDisksInfo(BencodedList& list);
  uint16_t GetMaxDiskLoad();
  void GetPerformanceWarnings(BencodedList& list);
  int64_t GetAverageStat(uint32_t kind, int64_t window);
  std::vector<DriveAverages> GetDisksAverageStats(int64_t window);

  // The three operations on a series, one per value width. now is the core
  // time.
  template <typename V>
  static void AppendSample(Series<V>& series, int64_t time, V value, int64_t now);
  // Points newest first, from <= time <= to (to 0: now), and the value at
  // from interpolated from the sample before it.
  template <typename V>
  static void SerializeDataToBencoding(const Series<V>& series, BencodedList& list, int64_t from,
                                       int64_t to, int64_t now);
  template <typename V>
  static V GetAverageStats(const Series<V>& series, int64_t window, int64_t now);

  // ---- SyncCoreListener
  void OnCoreStarted() override;
  void OnTransferAdded(BaseTransfer* transfer) override;

 private:
  void RebuildRelayOnlySet();
  void SampleDrives(int64_t now);
  void ApplyDiskSet(const std::map<int64_t, int32_t>& drives);
  bool IsListed(int64_t driveId);

  const Inputs inputs_;
  std::recursive_mutex mutex_;
  Series<uint8_t> cpu_;
  Series<uint64_t> download_;
  Series<uint64_t> upload_;
  Series<uint64_t> memory_;
  std::map<int64_t, DriveStats> drives_;
  std::optional<std::map<uint64_t, RelayTransferFlags>> relayOnly_;
  uint64_t peakDownload_ = 0;
  uint64_t peakUpload_ = 0;
  uint64_t baselineReceived_ = 0;
  uint64_t baselineSent_ = 0;
  int64_t lastRefresh_ = 0;
  bool refreshing_ = false;
  bool registered_ = false;
};

#include "core/SessionStatController.h"

#include <cmath>

#include "api/ListenerList.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "statistics/Stat.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/FormatArgs.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/SystemResources.h"

namespace {

// A peer reached through a relay has no direct connection.
bool IsDirect(const SyncPeer& peer) {
  const TRANSPORT transport = peer.GetTransport();
  return transport != TRANSPORT::PROXY && transport != TRANSPORT::PROXY_UTP3;
}

std::vector<SessionStatController::DriveFigures> DriveFiguresOf(DiskIO& diskIO) {
  std::vector<SessionStatController::DriveFigures> figures;
  for (const auto& [id, load] : diskIO.GetDriveLoads()) {
    SessionStatController::DriveFigures drive;
    drive.id = id;
    drive.load = load;
    drive.queue = static_cast<uint64_t>(std::max<int64_t>(diskIO.GetQueuedJobs(id), 0));
    const std::pair<uint64_t, uint64_t> rates = diskIO.GetIORates(id);
    drive.readRate = rates.first;
    drive.writeRate = rates.second;
    drive.operations = diskIO.GetActivity(id);
    figures.push_back(drive);
  }
  return figures;
}

}  // namespace

SessionStatController::Inputs SessionStatController::Inputs::OfCoreManager() {
  Inputs inputs;
  inputs.isStarted = [] { return SyncManager::IsStarted(); };
  inputs.isShuttingDown = [] {
    SyncManager* manager = SyncManager::Instance();
    return manager == nullptr || manager->IsStopping();
  };
  inputs.rates = []() -> std::pair<uint64_t, uint64_t> {
    SyncManager* manager = SyncManager::Instance();
    if (manager == nullptr) return {0, 0};
    return {manager->GetDownloadRate(), manager->GetUploadRate()};
  };
  inputs.cpuLoad = []() -> uint32_t {
    SyncManager* manager = SyncManager::Instance();
    SystemResources* resources = manager != nullptr ? manager->GetSystemResources() : nullptr;
    return resources != nullptr ? resources->cpuLoad.load() : 0;
  };
  inputs.processMemory = [] { return SyncPlatformAPI::GetProcessMemory(); };
  inputs.transfers = [] {
    SyncManager* manager = SyncManager::Instance();
    return manager != nullptr ? manager->GetAllTransfers() : std::vector<BaseTransfer*>();
  };
  inputs.driveFigures = [] {
    SyncManager* manager = SyncManager::Instance();
    const std::shared_ptr<DiskIO> diskIO = manager != nullptr ? manager->GetDiskIO() : nullptr;
    return diskIO != nullptr ? DriveFiguresOf(*diskIO) : std::vector<DriveFigures>();
  };
  inputs.driveType = [](int64_t driveId) -> std::optional<int32_t> {
    SyncManager* manager = SyncManager::Instance();
    const std::shared_ptr<DiskIO> diskIO = manager != nullptr ? manager->GetDiskIO() : nullptr;
    if (diskIO == nullptr) return std::nullopt;
    return diskIO->GetDriveType(driveId);
  };
  inputs.findDrive = [](uint64_t deviceId) {
    SyncManager* manager = SyncManager::Instance();
    SystemResources* resources = manager != nullptr ? manager->GetSystemResources() : nullptr;
    return resources != nullptr ? resources->FindDrive(deviceId) : DiskInfo();
  };
  inputs.trafficTotals = []() -> std::pair<uint64_t, uint64_t> {
    return {Stat::Instance().dataTotalDownBytes.load(), Stat::Instance().dataTotalUpBytes.load()};
  };
  inputs.collectStats = [] { return CoreSettings().collect_stats.load(); };
  inputs.showServiceDrive = [] { return CoreSettings().show_service_disk_thread.load(); };
  inputs.diskListInterval = []() -> int64_t {
    SyncManager* manager = SyncManager::Instance();
    if (manager == nullptr || manager->GetRunContext() == nullptr ||
        manager->GetRunContext()->settings == nullptr) {
      return 60;
    }
    return manager->GetRunContext()->settings->GetInt(TransferSettings::kDiskListInterval);
  };
  return inputs;
}

SessionStatController::SessionStatController(Inputs inputs) : inputs_(std::move(inputs)) {}

SessionStatController::~SessionStatController() {
  if (registered_) ListenerList<SyncCoreListener*>::Entry::Unregister(this);
}

void SessionStatController::Start() {
  ListenerList<SyncCoreListener*>::Entry(this, "SessionStatController").Register();
  registered_ = true;
  ResetSessionStats();
}

bool SessionStatController::DriveStats::HasRecentData(int64_t now) const {
  const auto recent = [now](const auto& series) {
    return !series.empty() && series.back().time >= now - kRetentionSeconds;
  };
  return recent(load) || recent(queue) || recent(readRate) || recent(writeRate);
}

template <typename V>
void SessionStatController::AppendSample(Series<V>& series, int64_t time, V value, int64_t now) {
  while (series.size() > 2 && series.front().time < now - kRetentionSeconds) series.pop_front();
  if (series.empty()) {
    series.push_back({time, value});
    return;
  }
  Sample<V>& newest = series.back();
  if (time < newest.time) return;
  if (series.size() >= 2 && series[series.size() - 2].value == newest.value &&
      value == newest.value) {
    newest.time = time;
    return;
  }
  if (newest.time == time) {
    if (series.size() == 1 || series[series.size() - 2].time >= newest.time - 1) {
      newest.value = value;
      return;
    }
    newest.time -= 1;
  }
  series.push_back({time, value});
}

namespace {

// The walk of a series' points, newest first, shared by the chart and the
// averages: point(time, value) for every sample within [from, to], then the
// value at from interpolated from the first sample before it.
template <typename V, typename Point>
void WalkPoints(const SessionStatController::Series<V>& series, int64_t from, int64_t to,
                Point&& point) {
  const SessionStatController::Sample<V>* oldestTaken = nullptr;
  for (auto sample = series.rbegin(); sample != series.rend(); ++sample) {
    if (sample->time > to) continue;
    if (sample->time >= from) {
      point(sample->time, sample->value);
      oldestTaken = &*sample;
      continue;
    }
    if (oldestTaken != nullptr && oldestTaken->time > from) {
      const V x = sample->value;
      const V y = oldestTaken->value;
      const double f = static_cast<double>(from - sample->time) /
                       static_cast<double>(oldestTaken->time - sample->time);
      V value = x;
      if (x < y) {
        value = static_cast<V>(x + static_cast<V>(std::trunc(static_cast<double>(y - x) * f)));
      } else if (x > y) {
        value =
            static_cast<V>(y + static_cast<V>(std::trunc(static_cast<double>(x - y) * (1 - f))));
      }
      point(from, value);
    }
    return;
  }
}

}  // namespace

template <typename V>
void SessionStatController::SerializeDataToBencoding(const Series<V>& series, BencodedList& list,
                                                     int64_t from, int64_t to, int64_t now) {
  WalkPoints(series, from, to == 0 ? now : to, [&list](int64_t time, V value) {
    BencodedDict& point = *list.AppendDict();
    point.InsertInt64("time", time);
    point.InsertInt64("value", static_cast<int64_t>(value));
  });
}

template <typename V>
V SessionStatController::GetAverageStats(const Series<V>& series, int64_t window, int64_t now) {
  if (series.empty()) return 0;
  if (window > kMaxWindow) {
    ASSERT_FAILED();
    // The window comes from the console's reporting interval: a huge one
    // must not become as many slots.
    window = kMaxWindow;
  }
  if (window <= 0) {
    ASSERT_FAILED();
    return 0;
  }
  const Sample<V>& newest = series.back();
  int64_t start = now - window + 1;
  if (start >= newest.time) return newest.value;
  int64_t end = now;
  if (newest.time < now) {
    end = newest.time;
    start = end - window + 1;
  }
  std::vector<Sample<V>> slots(static_cast<size_t>(window), Sample<V>{0, 0});
  WalkPoints(series, start, end, [&](int64_t time, V value) {
    if (time < start || time > start + window - 1) {
      ASSERT_FAILED();
      return;
    }
    slots[static_cast<size_t>(time - start)] = {time, value};
  });
  uint64_t carried = 0;
  uint64_t sum = 0;
  for (const Sample<V>& slot : slots) {
    if (slot.time != 0) carried = slot.value;
    sum += carried;
  }
  return static_cast<V>(sum / static_cast<uint64_t>(window));
}

template void SessionStatController::AppendSample<uint8_t>(Series<uint8_t>&, int64_t, uint8_t,
                                                           int64_t);
template void SessionStatController::AppendSample<uint16_t>(Series<uint16_t>&, int64_t, uint16_t,
                                                            int64_t);
template void SessionStatController::AppendSample<uint64_t>(Series<uint64_t>&, int64_t, uint64_t,
                                                            int64_t);
template void SessionStatController::SerializeDataToBencoding<uint8_t>(const Series<uint8_t>&,
                                                                       BencodedList&, int64_t,
                                                                       int64_t, int64_t);
template void SessionStatController::SerializeDataToBencoding<uint16_t>(const Series<uint16_t>&,
                                                                        BencodedList&, int64_t,
                                                                        int64_t, int64_t);
template void SessionStatController::SerializeDataToBencoding<uint64_t>(const Series<uint64_t>&,
                                                                        BencodedList&, int64_t,
                                                                        int64_t, int64_t);
template uint8_t SessionStatController::GetAverageStats<uint8_t>(const Series<uint8_t>&, int64_t,
                                                                 int64_t);
template uint16_t SessionStatController::GetAverageStats<uint16_t>(const Series<uint16_t>&, int64_t,
                                                                   int64_t);
template uint64_t SessionStatController::GetAverageStats<uint64_t>(const Series<uint64_t>&, int64_t,
                                                                   int64_t);

void SessionStatController::SecondsTick() {
  if (inputs_.isShuttingDown()) return;
  std::lock_guard lock(mutex_);
  if (!inputs_.collectStats()) {
    cpu_.clear();
    download_.clear();
    upload_.clear();
    memory_.clear();
    drives_.clear();
    lastRefresh_ = 0;
    return;
  }
  const int64_t now = CachedWallClockSeconds();
  if (inputs_.isStarted()) {
    const auto [down, up] = inputs_.rates();
    AppendSample(download_, now, down, now);
    AppendSample(upload_, now, up, now);
    peakDownload_ = std::max(peakDownload_, down);
    peakUpload_ = std::max(peakUpload_, up);
    RebuildRelayOnlySet();
    SampleDrives(now);
    if (!refreshing_ && now >= lastRefresh_ + inputs_.diskListInterval()) RefreshDisks();
  }
  AppendSample(cpu_, now, static_cast<uint8_t>(inputs_.cpuLoad()), now);
  AppendSample(memory_, now, inputs_.processMemory(), now);
}

void SessionStatController::SampleDrives(int64_t now) {
  std::map<int64_t, bool> silent;
  for (const auto& [id, stats] : drives_) silent[id] = true;
  std::vector<DriveFigures> figures = inputs_.driveFigures();
  std::sort(figures.begin(), figures.end(),
            [](const DriveFigures& a, const DriveFigures& b) { return a.id < b.id; });
  for (const DriveFigures& figure : figures) {
    DriveStats& stats = drives_[figure.id];
    AppendSample(stats.load, now, static_cast<uint16_t>(figure.load * 100), now);
    AppendSample(stats.queue, now, figure.queue, now);
    AppendSample(stats.readRate, now, figure.readRate, now);
    AppendSample(stats.writeRate, now, figure.writeRate, now);
    AppendSample(stats.operations, now, figure.operations, now);
    silent.erase(figure.id);
  }
  for (const auto& [id, unused] : silent) {
    DriveStats& stats = drives_[id];
    AppendSample(stats.load, now, uint16_t{0}, now);
    AppendSample(stats.queue, now, uint64_t{0}, now);
    AppendSample(stats.readRate, now, uint64_t{0}, now);
    AppendSample(stats.writeRate, now, uint64_t{0}, now);
    AppendSample(stats.operations, now, uint64_t{0}, now);
  }
}

void SessionStatController::RebuildRelayOnlySet() {
  std::map<uint64_t, RelayTransferFlags> set;
  for (BaseTransfer* transfer : inputs_.transfers()) {
    if (transfer->IsDeletePending()) continue;
    bool downPossible = true;
    bool upPossible = true;
    bool downSeen = false;
    bool upSeen = false;
    const auto peers = transfer->GetPeers();
    if (peers != nullptr) {
      for (const std::shared_ptr<SyncPeer>& peer : *peers) {
        if (!peer->IsOnline()) continue;
        const SyncPeer::Stats& stats = peer->GetStats();
        if (downPossible && stats.bytesToDownload != 0 && peer->GetRateMeter().GetRateA() != 0) {
          downSeen = true;
          downPossible = !IsDirect(*peer);
        }
        if (upPossible && stats.bytesToUpload != 0 && peer->GetRateMeter().GetRateB() != 0) {
          upSeen = true;
          upPossible = !IsDirect(*peer);
        }
      }
    }
    const RelayTransferFlags flags{downSeen && downPossible, upSeen && upPossible};
    if (flags.down || flags.up) set[transfer->transferId] = flags;
  }
  if (set.empty()) {
    relayOnly_.reset();
  } else {
    relayOnly_ = std::move(set);
  }
}

void SessionStatController::RefreshDisks() {
  // The core's work: on its thread or under its lock (the start fires its
  // events from the starting thread, under the lock).
  AssertCoreLockHeld();
  std::lock_guard lock(mutex_);
  if (!inputs_.collectStats() || refreshing_) return;
  refreshing_ = true;
  std::map<int64_t, int32_t> drives;
  for (BaseTransfer* transfer : inputs_.transfers()) {
    if (transfer->IsTransferJob() && transfer->jobState == TransferJob::kExpired) continue;
    if (transfer->filesController == nullptr) continue;
    const uint64_t deviceId = transfer->filesController->deviceId;
    if (deviceId == UINT64_MAX) continue;
    const DiskInfo drive = inputs_.findDrive(deviceId);
    if (drive.GetImpl() != nullptr && drive->id != -1) drives[drive->id] = drive->type;
  }
  ApplyDiskSet(drives);
}

void SessionStatController::ApplyDiskSet(const std::map<int64_t, int32_t>& drives) {
  std::lock_guard lock(mutex_);
  if (!refreshing_) ASSERT_FAILED();
  const int64_t now = CachedWallClockSeconds();
  std::erase_if(drives_, [&](const auto& entry) {
    return drives.count(entry.first) == 0 && !entry.second.HasRecentData(now);
  });
  for (const auto& [id, type] : drives) {
    const auto [drive, added] = drives_.try_emplace(id);
    if (added) drive->second.type = type;
  }
  refreshing_ = false;
  lastRefresh_ = now;
}

bool SessionStatController::IsListed(int64_t driveId) {
  return driveId != kServiceDrive || inputs_.showServiceDrive();
}

void SessionStatController::GetChartData(uint32_t kind, BencodedList& list, int64_t from,
                                         int64_t to) {
  std::lock_guard lock(mutex_);
  const int64_t now = CachedWallClockSeconds();
  switch (kind) {
    case 0:
      return SerializeDataToBencoding(cpu_, list, from, to, now);
    case 1:
      return SerializeDataToBencoding(download_, list, from, to, now);
    case 2:
      return SerializeDataToBencoding(upload_, list, from, to, now);
    case 3:
      return SerializeDataToBencoding(memory_, list, from, to, now);
    default:
      ASSERT_FAILED();
  }
}

void SessionStatController::GetDiskChartData(uint32_t kind, int64_t driveId, BencodedList& list,
                                             int64_t from, int64_t to) {
  std::lock_guard lock(mutex_);
  const auto found = drives_.find(driveId);
  if (found == drives_.end() || !IsListed(driveId)) return;
  const DriveStats& stats = found->second;
  const int64_t now = CachedWallClockSeconds();
  switch (kind) {
    case 0:
      return SerializeDataToBencoding(stats.load, list, from, to, now);
    case 1:
      return SerializeDataToBencoding(stats.queue, list, from, to, now);
    case 2:
      return SerializeDataToBencoding(stats.readRate, list, from, to, now);
    case 3:
      return SerializeDataToBencoding(stats.writeRate, list, from, to, now);
    case 4:
      return SerializeDataToBencoding(stats.operations, list, from, to, now);
    default:
      ASSERT_FAILED();
  }
}

void SessionStatController::GetSessionStats(BencodedDict& dict) {
  std::lock_guard lock(mutex_);
  const auto [received, sent] = inputs_.trafficTotals();
  const auto pair = [&dict](const char* key, uint64_t down, uint64_t up) {
    BencodedDict& inner = dict.InsertDict(key)->AsDict();
    inner.InsertInt64("down", static_cast<int64_t>(down));
    inner.InsertInt64("up", static_cast<int64_t>(up));
  };
  pair("max_speed", peakDownload_, peakUpload_);
  pair("transferred", received - baselineReceived_, sent - baselineSent_);
  pair("total_transferred", received, sent);
}

void SessionStatController::ResetSessionStats() {
  std::lock_guard lock(mutex_);
  peakDownload_ = 0;
  peakUpload_ = 0;
  std::tie(baselineReceived_, baselineSent_) = inputs_.trafficTotals();
}

void SessionStatController::GetDisksInfo(BencodedList& list) {
  std::lock_guard lock(mutex_);
  for (auto& [id, stats] : drives_) {
    if (!IsListed(id)) continue;
    const std::optional<int32_t> type = inputs_.driveType(id);
    if (!type) return;
    stats.type = *type;
    BencodedDict& drive = *list.AppendDict();
    drive.InsertInt64("id", id);
    drive.InsertBool("active", true);
    drive.InsertInt64("type", stats.type);
    drive.InsertInt("load", stats.load.empty() ? 0 : stats.load.back().value);
  }
}

uint16_t SessionStatController::GetMaxDiskLoad() {
  std::lock_guard lock(mutex_);
  uint16_t highest = 0;
  for (const auto& [id, stats] : drives_) {
    if (IsListed(id) && !stats.load.empty()) highest = std::max(highest, stats.load.back().value);
  }
  return highest;
}

void SessionStatController::GetPerformanceWarnings(BencodedList& list) {
  std::lock_guard lock(mutex_);
  if (!relayOnly_ || relayOnly_->empty()) return;
  BencodedDict& warning = *list.AppendDict();
  warning.InsertInt64("code", static_cast<int64_t>(SE_RELAY_CONNECTION_ONLY));
  BencodedList& transfers = warning.InsertList("transfers")->AsList();
  for (const auto& [id, flags] : *relayOnly_) {
    BencodedDict& transfer = *transfers.AppendDict();
    std::string text;
    FormatString(text, "%Lu", id);
    transfer.InsertString("id", text);
    transfer.InsertBool("down", flags.down);
    transfer.InsertBool("up", flags.up);
  }
}

int64_t SessionStatController::GetAverageStat(uint32_t kind, int64_t window) {
  if (window < 1) {
    ASSERT_FAILED();
    return 0;
  }
  std::lock_guard lock(mutex_);
  const int64_t now = CachedWallClockSeconds();
  switch (kind) {
    case 0:
      return GetAverageStats(cpu_, window, now);
    case 1:
      return static_cast<int64_t>(GetAverageStats(download_, window, now));
    case 2:
      return static_cast<int64_t>(GetAverageStats(upload_, window, now));
    case 3:
      return static_cast<int64_t>(GetAverageStats(memory_, window, now));
    default:
      ASSERT_FAILED();
      return 0;
  }
}

std::vector<SessionStatController::DriveAverages> SessionStatController::GetDisksAverageStats(
    int64_t window) {
  if (window < 1) {
    ASSERT_FAILED();
    return {};
  }
  std::lock_guard lock(mutex_);
  const int64_t now = CachedWallClockSeconds();
  std::vector<DriveAverages> averages;
  for (const auto& [id, stats] : drives_) {
    averages.push_back({id, GetAverageStats(stats.load, window, now),
                        GetAverageStats(stats.queue, window, now),
                        GetAverageStats(stats.readRate, window, now),
                        GetAverageStats(stats.writeRate, window, now)});
  }
  return averages;
}

void SessionStatController::OnCoreStarted() {
  RefreshDisks();
}

void SessionStatController::OnTransferAdded(BaseTransfer* /*transfer*/) {
  if (inputs_.isStarted()) RefreshDisks();
}

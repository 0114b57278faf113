#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "util/BencEntity.h"

class BencStreamWriter;
class BencodedDict;
class HttpClientConnection;
class HttpRequest;

// The agent's usage statistics: one process-wide object with the usage
// counters, the byte totals of file data and network traffic, the reference
// peers and the client parameters, saved under "stat" of sync.dat and loaded
// back from it (which also reads the older forms of that state).
//
// Threads: the counters and totals are atomics, fed from any thread; Load,
// Save, Reset and the parameters on the core thread or under the core lock;
// the reference peers under their own mutex.
class Stat {
 public:
  static Stat& Instance();

  // The counters, in the order of the saved dictionary.
  static constexpr size_t kCounterCount = 13;
  static const char* const kCounterKeys[kCounterCount];

  // Clears the counters and the totals (the buckets' live totals too) and
  // the loaded flag, and draws the random number (0 to 99).
  void Reset();
  // Reads the counters from the whole core state (its "stat", or the
  // oldest form's keys) and sets the loaded flag.
  void Load(const BencodedDict& state);
  // Appends the key "stat" and its dictionary to the state being written.
  void Save(BencStreamWriter& writer) const;
  bool IsLoaded() const { return loaded_.load(); }

  // File data a transfer sent or received; each also stamps the wall-clock
  // second as the last traffic and, the first time, as the first.
  void AddDataUpBytes(uint64_t bytes);
  void AddDataDownBytes(uint64_t bytes);
  // The stored network totals plus the live totals of the global buckets.
  uint64_t GetNetTotalUpBytes() const;
  uint64_t GetNetTotalDownBytes() const;

  void AddRef(const PeerID& peer);
  size_t GetRefCount() const;

  // "b", "lang", "pl", "rn", "sysver", "v".
  std::map<std::string, std::string> GetClientParams() const;
  // The installation's client id, kept once read.
  std::string GetClientId();

  // The usage events' sending switch: off, and nothing in the agent turns it
  // on.
  static bool IsSendingEnabled();
  static void SetSendingEnabled(bool enabled);

  // The counter of key (one of kCounterKeys).
  std::atomic<int64_t>& Counter(const char* key);

  // "direct" (LAN datagrams that were not discovery packets, by their
  // length), "relay", "tpr", "ppr", "fr", "enf", "eaf", "ti", "l", "la",
  // "ssfs", "ssfd", "ssfc".
  std::atomic<int64_t> counters[kCounterCount] = {};
  std::atomic<uint64_t> dataTotalDownBytes{0};  // file data received
  std::atomic<uint64_t> dataTotalUpBytes{0};    // file data sent
  // The stored parts of the network totals (see GetNetTotalUpBytes).
  std::atomic<uint64_t> netTotalDownBytes{0};
  std::atomic<uint64_t> netTotalUpBytes{0};
  std::atomic<int32_t> randomNumber{0};
  std::atomic<int64_t> firstEngagementTime{0};
  std::atomic<int64_t> lastDataTransferTime{0};

  // The usage-event sender's queue as the shutdown sees it: requests sent
  // and not yet answered, and the monotonic second of the shutdown event.
  // Nothing sends usage events while the switch is off, so it stays empty.
  std::atomic<int32_t> pendingRequests{0};
  std::atomic<int64_t> shutdownTime{0};
  // True when no request is pending, or the shutdown event is more than 5
  // seconds old (a request still out then is not waited for).
  bool CanStop(int64_t nowSeconds) const;
  // The switch and the queue of events start as the process starts.
  void ResetEvents();

  // The wall-clock second latched at the first read (the load reads it
  // first at start-up).
  static int64_t GetRunStartTime();

  // ---- Usage events: GET "/e?i=<group>&e=<Base64 JSON>" at the host
  // "i-<group>.b-4-1-1." + the statistics host, only while the sending
  // switch is on. Core thread or under the core lock; the pending requests
  // under their own mutex, since the HTTP client ends them.
  static constexpr const char* kStatisticsHost = "stats.quorvex.com";
  static constexpr size_t kMaxQueuedEvents = 1000;
  struct StatEvent {
    std::string name;
    std::string action;
    BencEntity data{BENC_DICT};
    int32_t group = 2000;
    int64_t timestamp = 0;
  };
  // Opens the connection of one event's request; tests put their own in
  // place of the HTTP client (null restores it).
  using RequestOpener = std::function<std::shared_ptr<HttpClientConnection>(
      HttpRequest&& request, std::function<void(HttpClientConnection*)> done)>;
  static void SetRequestOpener(RequestOpener opener);
  static std::string EventUrl(const StatEvent& event);

  // Resets, and holds every event raised from now until the first tick with
  // the core running.
  void OnStartup();
  // The common raising rule: queued during start-up (without summary),
  // dropped while the switch is off, else sent.
  void SendStatisticEvent(const std::string& name, const std::string& action,
                          const BencEntity* data, bool addSummary, int32_t group = 2000);
  // Every second; coreRunning: the core manager is started and not shutting
  // down.
  void SecondsTick();
  void SecondsTick(bool coreRunning);
  void OnInstall(const std::string& type);
  void OnUpgrade(const std::string& storedVersion);
  void OnFileAction(const std::string& action);
  void OnShutdown();
  bool CanStop() const;
  // Closes and forgets every pending request.
  void CancelRequests();
  size_t GetQueuedEventCount() const { return queued_.size(); }

  // ---- The start-up times ("st" start, "slct" state load start, "wot" main
  // window attached, "uilt" page loaded, "clt" state loaded, "uifdt" page's
  // first draw, wall-clock seconds, and the page's user agent "ua"): sent
  // once per run as "syncPerformance"/"startup" when all six and the user
  // agent are known, never when the agent started minimized. Core thread or
  // under the core lock. The headless agent has no window, so it sends none.
  enum class StartupMark { kStart, kStateLoadStart, kWindowOpened, kUiLoaded, kStateLoaded,
                           kUiFirstDraw };
  struct StartupTimes {
    bool sent = false;
    int64_t st = 0;
    int64_t slct = 0;
    int64_t wot = 0;
    int64_t uilt = 0;
    int64_t clt = 0;
    int64_t uifdt = 0;
    std::string ua;
  };
  void SetStartupTime(StartupMark mark, int64_t wallSeconds);
  void SetStartupUserAgent(const std::string& userAgent);
  const StartupTimes& GetStartupTimes() const { return startupTimes_; }
  // The process-wide flag of the command line's "minimized".
  static void SetStartedMinimized(bool minimized);
  static bool StartedMinimized();

 private:
  void StampTraffic();
  void LoadRefs(const BencEntity* refs);
  void DoSendStatisticEvent(const StatEvent& event);
  void SendQueuedEvents();
  void AddBasicData(BencEntity& data) const;
  void OnRequestDone(HttpClientConnection* connection);
  void TrySendStartupTimes();
  void SendStartupTimes();

  int64_t lastCheckIn_ = 0;
  int64_t queueUntil_ = 0;
  int64_t lastFileAction_ = 0;
  bool coreRunning_ = false;
  std::deque<StatEvent> queued_;
  StartupTimes startupTimes_;
  mutable std::mutex pendingMutex_;
  std::vector<std::shared_ptr<HttpClientConnection>> pending_;

  std::atomic<bool> loaded_{false};
  mutable std::recursive_mutex refsMutex_;
  std::vector<PeerID> refs_;
  std::string clientId_;
};

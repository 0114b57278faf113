/*
 * Keeps an agent's traffic totals, usage counters and peer references, stores them in the saved
 * state, and reports usage events as HTTP GET requests. OnStartup clears the totals and opens a
 * queue for events; Load then restores the saved values, and the first tick with the state loaded
 * and the core running empties the queue. From then on an event goes straight from
 * SendStatisticEvent to DoSendStatisticEvent, which keeps the connection in pending_ until
 * OnRequestDone or CancelRequests takes it out. CanStop watches that list at shutdown. Totals and
 * counters are atomics, while refs_ and pending_ each have a mutex.
 */
#include "statistics/Stat.h"

#include <cstdlib>
#include <cstring>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "logging/Log.h"
#include "net/NetQuota.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpRequest.h"
#include "transfer/BaseTransfer.h"
#include "util/Base64.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/LinkUtil.h"
#include "util/ThreadHelpers.h"
#include "util/TimeBase.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

// Packs three fields into one number, the first from bit 24 up, the second from bit 16 up and the
// last in the low bits: 67108864 + 65536 + 1 = 67174401, which GetClientParams sends in decimal as
// "v".
constexpr uint32_t kVersionNumber = (4u << 24) | (1u << 16) | 1u;

// Off until SetSendingEnabled turns it on. Reset and ResetEvents leave both flags alone, so they
// outlast a restart of the statistics within the process.
std::atomic<bool> sendingEnabled{false};
std::atomic<bool> startedMinimized{false};

// Holds the replacement for the real HTTP call. While it is empty, DoSendStatisticEvent uses
// HttpClientConnection::SendRequest.
Stat::RequestOpener& Opener() {
  static Stat::RequestOpener opener;
  return opener;
}

constexpr int64_t kCheckInSeconds = 86400;
constexpr int64_t kFileActionSeconds = 300;

// Bytes counted by the link itself since its last reset; a missing link counts as 0. These come on
// top of the stored net totals, they are not part of them.
uint64_t LiveUpBytes() {
  const Quota::Links links = NetQuota::Instance().GetLinks();
  return links.upload != nullptr ? links.upload->TotalBytes() : 0;
}

uint64_t LiveDownBytes() {
  const Quota::Links links = NetQuota::Instance().GetLinks();
  return links.download != nullptr ? links.download->TotalBytes() : 0;
}

uint64_t ReadUInt64(const BencodedDict& dict, const char* key) {
  return static_cast<uint64_t>(dict.GetInt64(key, 0));
}

}  // namespace

// The position of a key is the index of its counter, and AddBasicData reads indexes 8 to 12
// directly, so "l" must stay at 8 and "ssfc" at 12. The strings are also the keys in the saved
// state: a renamed one reads back as 0.
const char* const Stat::kCounterKeys[kCounterCount] = {
    "direct", "relay", "tpr", "ppr", "fr", "enf", "eaf", "ti", "l", "la", "ssfs", "ssfd", "ssfc"};

Stat& Stat::Instance() {
  // Allocated on the heap and held by a plain pointer, so no static destructor runs for it at exit
  // and request callbacks that captured this do not outlive it.
  static Stat* const instance = [] {
    Stat* stat = new Stat();
    stat->Reset();
    return stat;
  }();
  return *instance;
}

// Finds the counter by a linear search of kCounterKeys. A key that is not in the table raises the
// assertion, and the reference returned after it is that of the first counter, "direct".
std::atomic<int64_t>& Stat::Counter(const char* key) {
  for (size_t i = 0; i < kCounterCount; ++i) {
    if (strcmp(kCounterKeys[i], key) == 0) return counters[i];
  }
  AssertFailed(__FILE__, __LINE__);
  return counters[0];
}

bool Stat::IsSendingEnabled() {
  return sendingEnabled.load();
}

void Stat::SetSendingEnabled(bool enabled) {
  sendingEnabled.store(enabled);
}

// The time is fixed by whichever call comes first and stays the same for the rest of the process.
// Load calls it for that effect alone.
int64_t Stat::GetRunStartTime() {
  static const int64_t start = CachedWallClockSeconds();
  return start;
}

// nowSeconds must come from the same monotonic clock as shutdownTime. With a request still pending
// and a shutdown at 100, the answer is false up to 105 and true from 106; with nothing pending it
// is true at once.
bool Stat::CanStop(int64_t nowSeconds) const {
  constexpr int64_t kGraceSeconds = 5;
  return pendingRequests.load() == 0 || nowSeconds - shutdownTime.load() > kGraceSeconds;
}

void Stat::Reset() {
  loaded_.store(false);
  firstEngagementTime.store(0);
  lastDataTransferTime.store(0);
  dataTotalDownBytes.store(0);
  dataTotalUpBytes.store(0);
  netTotalDownBytes.store(0);
  netTotalUpBytes.store(0);
  // The links' own counts are cleared along with the stored totals, since GetNetTotalUpBytes and
  // GetNetTotalDownBytes add the two; otherwise the net totals would not start from 0.
  const Quota::Links links = NetQuota::Instance().GetLinks();
  if (links.upload != nullptr) links.upload->ResetTotalBytes();
  if (links.download != nullptr) links.download->ResetTotalBytes();
  SeedCRandom();
  // A number from 0 to 99. Load replaces it with the saved one when there is one, so an
  // installation keeps its number from run to run.
  randomNumber.store(rand() % 100);
  for (std::atomic<int64_t>& counter : counters) counter.store(0);
}

// Accepts several layouts of saved totals, tried from the most detailed to the least. It
// overwrites what Reset put in place, so it has to run after OnStartup, whose Reset would wipe the
// loaded values.
void Stat::Load(const BencodedDict& state) {
  const BencEntity* found = state.Find("stat");
  if (found != nullptr && found->IsDict()) {
    const BencodedDict& stat = found->AsDict();
    for (size_t i = 0; i < kCounterCount; ++i) {
      counters[i].store(stat.GetInt64(kCounterKeys[i], 0));
    }
    // The live totals count from the load on: a load after traffic would
    // count those bytes twice.
    if (GetNetTotalUpBytes() != 0 || GetNetTotalDownBytes() != 0) {
      AssertFailed(__FILE__, __LINE__);
    }
    if (stat.Find("netTotalUpBytes") != nullptr) {
      dataTotalDownBytes.store(ReadUInt64(stat, "dataTotalDownBytes"));
      dataTotalUpBytes.store(ReadUInt64(stat, "dataTotalUpBytes"));
      netTotalDownBytes.store(ReadUInt64(stat, "netTotalDownBytes"));
      netTotalUpBytes.store(ReadUInt64(stat, "netTotalUpBytes"));
    } else if (stat.Find("totalUploadBytes") != nullptr) {
      // This layout has one pair of totals, which serves as both the data and the net figures.
      const uint64_t down = ReadUInt64(stat, "totalDownloadDytes");
      const uint64_t up = ReadUInt64(stat, "totalUploadBytes");
      dataTotalDownBytes.store(down);
      dataTotalUpBytes.store(up);
      netTotalDownBytes.store(down);
      netTotalUpBytes.store(up);
    } else {
      // Only a combined figure is known here, either "data" or the sum of the direct and relay
      // counters loaded above, so it is split evenly between the directions. The shift rounds
      // down: 101 bytes become 50 up and 50 down.
      const uint64_t data =
          stat.Find("data") != nullptr
              ? ReadUInt64(stat, "data")
              : static_cast<uint64_t>(Counter("direct").load() + Counter("relay").load());
      const uint64_t half = data >> 1;
      dataTotalDownBytes.store(half);
      dataTotalUpBytes.store(half);
      netTotalDownBytes.store(half);
      netTotalUpBytes.store(half);
    }
    lastDataTransferTime.store(stat.GetInt64("lastDataTrasferredTime", 0));
    firstEngagementTime.store(stat.GetInt64("firstEngagementTime", firstEngagementTime.load()));
    randomNumber.store(stat.GetInt("randomNumber", randomNumber.load()));
    // Traffic was recorded but not when it began, so this run's start stands in. Without it,
    // StampTraffic would set the time at the next transfer.
    if (lastDataTransferTime.load() != 0 && firstEngagementTime.load() == 0) {
      firstEngagementTime.store(GetRunStartTime());
    }
    const BencEntity* refs = stat.Find("refs");
    LoadRefs(refs != nullptr && refs->IsDict() ? refs : nullptr);
  } else {
    // A state without a "stat" dictionary can still carry these two totals at its top level;
    // everything else keeps the values from Reset.
    Counter("direct").store(state.GetInt64("directTotal", 0));
    Counter("relay").store(state.GetInt64("relayTotal", 0));
  }
  // Set on both paths, even when nothing was found, because SecondsTick sends nothing while
  // IsLoaded is false.
  loaded_.store(true);
  GetRunStartTime();
}

void Stat::LoadRefs(const BencEntity* refs) {
  if (refs == nullptr) return;
  const BencEntity* peers = refs->AsDict().Find("peers");
  if (peers == nullptr || !peers->IsList()) return;
  std::lock_guard<std::recursive_mutex> hold(refsMutex_);
  for (size_t i = 0; i < peers->AsList().GetCount(); ++i) {
    const BencEntity* entry = peers->AsList().ElementAt(i);
    PeerID id;
    if (entry != nullptr && entry->IsDict())
      id = PeerID::FromBytes(entry->AsDict().GetBytes("peer_id"));
    if (id == PeerID()) AssertFailed(__FILE__, __LINE__);
    refs_.push_back(id);
  }
}

// Writes the "stat" dictionary piece by piece, so every start token needs its end token, in
// reverse order of opening. The keys must match those Load looks for, letter by letter,
// "lastDataTrasferredTime" included.
void Stat::Save(BencStreamWriter& writer) const {
  writer.AddString("stat").AddToken(BencStreamWriter::kDictStart);
  for (size_t i = 0; i < kCounterCount; ++i) {
    writer.AddString(kCounterKeys[i]).AddInt64(counters[i].load());
  }
  writer.AddString("lastDataTrasferredTime")
      .AddUInt64(static_cast<uint64_t>(lastDataTransferTime.load()));
  writer.AddString("firstEngagementTime")
      .AddUInt64(static_cast<uint64_t>(firstEngagementTime.load()));
  writer.AddString("dataTotalUpBytes").AddUInt64(dataTotalUpBytes.load());
  writer.AddString("dataTotalDownBytes").AddUInt64(dataTotalDownBytes.load());
  // The sum of the stored and the live bytes is saved. With 1000 stored and 200 on the link, 1200
  // is written; the next run loads 1200 and its link counts up from 0.
  writer.AddString("netTotalUpBytes").AddUInt64(GetNetTotalUpBytes());
  writer.AddString("netTotalDownBytes").AddUInt64(GetNetTotalDownBytes());
  writer.AddString("randomNumber").AddInt(randomNumber.load());
  writer.AddString("refs").AddToken(BencStreamWriter::kDictStart).AddString("peers");
  writer.AddToken(BencStreamWriter::kListStart);
  {
    // Held for the whole loop, since a push_back from AddRef could reallocate the vector under the
    // iteration.
    std::lock_guard<std::recursive_mutex> hold(refsMutex_);
    for (const PeerID& peer : refs_) {
      writer.AddToken(BencStreamWriter::kDictStart).AddString("peer_id");
      writer.AddBytes(peer.data(), static_cast<int32_t>(PeerID::kSize));
      writer.AddToken(BencStreamWriter::kDictEnd);
    }
  }
  writer.AddToken(BencStreamWriter::kListEnd);
  writer.AddToken(BencStreamWriter::kDictEnd);
  writer.AddToken(BencStreamWriter::kDictEnd);
}

void Stat::AddDataUpBytes(uint64_t bytes) {
  dataTotalUpBytes.fetch_add(bytes);
  StampTraffic();
}

void Stat::AddDataDownBytes(uint64_t bytes) {
  dataTotalDownBytes.fetch_add(bytes);
  StampTraffic();
}

uint64_t Stat::GetNetTotalUpBytes() const {
  return netTotalUpBytes.load() + LiveUpBytes();
}

uint64_t Stat::GetNetTotalDownBytes() const {
  return netTotalDownBytes.load() + LiveDownBytes();
}

void Stat::AddRef(const PeerID& peer) {
  std::lock_guard<std::recursive_mutex> hold(refsMutex_);
  refs_.push_back(peer);
}

size_t Stat::GetRefCount() const {
  std::lock_guard<std::recursive_mutex> hold(refsMutex_);
  return refs_.size();
}

std::map<std::string, std::string> Stat::GetClientParams() const {
  return {{"b", "it"},
          // The web UI holds no interface language on this agent.
          {"lang", ""},
          {"pl", SyncPlatformAPI::GetOSName()},
          {"rn", std::to_string(static_cast<uint32_t>(randomNumber.load()))},
          {"sysver", SyncPlatformAPI::GetPlatformName()},
          {"v", std::to_string(kVersionNumber)}};
}

std::string Stat::GetClientId() {
  if (clientId_.empty()) {
    // The leading :: picks the global function; without it the member would call itself. The
    // result is kept once it is non-empty, while an empty one is asked for again on the next call.
    const char* id = ::GetClientId();
    if (id != nullptr) clientId_ = id;
    if (clientId_.empty()) AssertFailed(__FILE__, __LINE__);
  }
  return clientId_;
}

void Stat::StampTraffic() {
  const int64_t now = CachedWallClockSeconds();
  lastDataTransferTime.store(now);
  // The exchange succeeds only while the stored time is still 0, so the first transfer sets it and
  // later ones, even from several threads at once, leave it as it is.
  int64_t none = 0;
  firstEngagementTime.compare_exchange_strong(none, now);
}

// ---- Usage events

void Stat::SetRequestOpener(RequestOpener opener) {
  Opener() = std::move(opener);
}

std::string Stat::EventUrl(const StatEvent& event) {
  // Works on a copy, so the event's own data stays free of the common fields added below.
  BencEntity data = event.data;
  BencodedDict& dict = data.AsDict();
  dict.InsertString("eventName", event.name);
  dict.InsertString("action", event.action);
  dict.InsertInt64("ts", event.timestamp);
  dict.InsertString("pl", SyncPlatformAPI::GetOSName());
  dict.InsertString("sysver", SyncPlatformAPI::GetPlatformName());
  dict.InsertString("cid", Instance().GetClientId());
  dict.InsertString("cv", SyncPlatformAPI::GetVersionString());
  // The client code the web UI would set; nothing sets it on this agent.
  dict.InsertInt("cc", 0);
  // Seconds from the start of the run to the event, not to its sending: the time an event spent in
  // the queue is not counted.
  dict.InsertInt64("ssb", event.timestamp - GetRunStartTime());
  dict.InsertString("b", "it");
  const std::string json = data.ToJson();
  // The group appears twice, in the host name and as the "i" parameter. The event itself travels
  // in "e" as Base64 of its JSON text.
  return "http://i-" + std::to_string(event.group) + ".b-4-1-1." + kStatisticsHost +
         "/e?i=" + std::to_string(event.group) +
         "&e=" + Base64EncodeString(json.data(), json.size());
}

void Stat::ResetEvents() {
  queued_.clear();
  lastCheckIn_ = 0;
  queueUntil_ = 0;
  lastFileAction_ = 0;
  coreRunning_ = false;
  shutdownTime.store(0);
  startupTimes_ = StartupTimes();
}

void Stat::OnStartup() {
  Reset();
  // A value above 0 means events are queued. As the monotonic clock does not go back, the current
  // second is already reached at the first tick that finds the state loaded and the core running,
  // and that tick ends the queueing.
  queueUntil_ = CachedMonotonicSeconds();
  SetStartupTime(StartupMark::kStart, time(nullptr));
}

void Stat::SetStartedMinimized(bool minimized) {
  startedMinimized.store(minimized);
}

bool Stat::StartedMinimized() {
  return startedMinimized.load();
}

void Stat::SetStartupTime(StartupMark mark, int64_t wallSeconds) {
  StartupTimes& times = startupTimes_;
  switch (mark) {
    case StartupMark::kStart: times.st = wallSeconds; break;
    case StartupMark::kStateLoadStart: times.slct = wallSeconds; break;
    case StartupMark::kWindowOpened: times.wot = wallSeconds; break;
    case StartupMark::kUiLoaded: times.uilt = wallSeconds; break;
    case StartupMark::kStateLoaded: times.clt = wallSeconds; break;
    case StartupMark::kUiFirstDraw: times.uifdt = wallSeconds; break;
  }
  TrySendStartupTimes();
}

void Stat::SetStartupUserAgent(const std::string& userAgent) {
  startupTimes_.ua = userAgent;
  TrySendStartupTimes();
}

// Runs after every mark and after the user agent, in whatever order they come, and goes on only
// when all six marks are non-zero and the agent is known. With five marks set it returns; the
// sixth one sends the event. A minimized start sends none.
void Stat::TrySendStartupTimes() {
  const StartupTimes& times = startupTimes_;
  if (StartedMinimized() || times.sent) return;
  for (int64_t mark : {times.st, times.slct, times.wot, times.uilt, times.clt, times.uifdt}) {
    if (mark == 0) return;
  }
  if (times.ua.empty()) return;
  // Set before sending: SendStartupTimes returns at once without it, and it keeps a later mark
  // from sending the event a second time.
  startupTimes_.sent = true;
  SendStartupTimes();
}

void Stat::SendStartupTimes() {
  const StartupTimes& times = startupTimes_;
  if (!times.sent) return;
  BencEntity data(BENC_DICT);
  BencodedDict& dict = data.AsDict();
  dict.InsertInt64("st", times.st);
  dict.InsertInt64("slct", times.slct);
  dict.InsertInt64("wot", times.wot);
  dict.InsertInt64("uilt", times.uilt);
  dict.InsertInt64("clt", times.clt);
  dict.InsertInt64("uifdt", times.uifdt);
  dict.InsertString("ua", times.ua);
  SendStatisticEvent("syncPerformance", "startup", &data, true);
}

void Stat::SendStatisticEvent(const std::string& name, const std::string& action,
                              const BencEntity* data, bool addSummary, int32_t group) {
  StatEvent event;
  event.name = name;
  event.action = action;
  event.group = group;
  // Stamped before the queue is checked, so a queued event carries the time it happened.
  event.timestamp = time(nullptr);
  if (data != nullptr && data->IsDict()) event.data = *data;
  // Queueing comes before the check for permission to send. Whether queued events may go out is
  // decided by DoSendStatisticEvent when the queue is emptied, so a setting that arrives in the
  // meantime still counts.
  if (queueUntil_ > 0) {
    // Bounded: a start-up that never reaches its first tick must not grow it
    // for ever; the newest events are kept.
    if (queued_.size() >= kMaxQueuedEvents) queued_.pop_front();
    queued_.push_back(std::move(event));
    return;
  }
  if (!IsSendingEnabled()) return;
  if (addSummary) AddBasicData(event.data);
  DoSendStatisticEvent(event);
}

void Stat::SecondsTick() {
  SyncManager* manager = SyncManager::Instance();
  SecondsTick(SyncManager::IsStarted() && manager != nullptr && !manager->IsStopping());
}

void Stat::SecondsTick(bool coreRunning) {
  // Stored before the early return, because DoSendStatisticEvent relies on it for events raised
  // between ticks.
  coreRunning_ = coreRunning;
  if (!IsLoaded() || !coreRunning) return;
  const int64_t now = CachedMonotonicSeconds();
  if (queueUntil_ != 0 && queueUntil_ <= now) {
    // Cleared before anything is sent, or the check-in event below would be put in the queue again
    // instead of going out. Emptying the queue first also keeps older events ahead of the
    // check-in.
    queueUntil_ = 0;
    SendQueuedEvents();
  }
  // More than a full day has to pass: after a check-in at second 1000 the next one is sent at
  // 87401, not at 87400.
  if (now - lastCheckIn_ > kCheckInSeconds) {
    SendStatisticEvent("syncBasic", lastCheckIn_ == 0 ? "startup" : "checkin", nullptr, true);
    lastCheckIn_ = now;
  }
}

void Stat::SendQueuedEvents() {
  // The events are moved to a local queue first. A moved-from deque is valid but its contents are
  // unspecified, hence the explicit clear.
  std::deque<StatEvent> queued = std::move(queued_);
  queued_.clear();
  for (const StatEvent& event : queued) DoSendStatisticEvent(event);
}

void Stat::OnInstall(const std::string& type) {
  BencEntity data(BENC_DICT);
  // An empty type is reported as "regular".
  data.AsDict().InsertString("type", type.empty() ? std::string("regular") : type);
  if (queueUntil_ > 0) {
    SendStatisticEvent("syncBasic", "install", &data, false);
    return;
  }
  StatEvent event;
  event.name = "syncBasic";
  event.action = "install";
  event.timestamp = time(nullptr);
  event.data = data;
  DoSendStatisticEvent(event);
}

void Stat::OnUpgrade(const std::string& storedVersion) {
  BencEntity data(BENC_DICT);
  data.AsDict().InsertString("pv", storedVersion);
  SendStatisticEvent("syncBasic", "upgrade", &data, false);
}

void Stat::OnFileAction(const std::string& action) {
  const int64_t now = CachedMonotonicSeconds();
  // At most one file action is reported per 300 seconds, whatever the action: after one at 1000,
  // another at 1299 is dropped and one at 1300 passes. A dropped action does not move the time, so
  // steady activity cannot hold back reports for good.
  if (now - lastFileAction_ < kFileActionSeconds) return;
  lastFileAction_ = now;
  BencEntity data(BENC_DICT);
  data.AsDict().InsertString("fa", action);
  SendStatisticEvent("syncSS", "fileAction", &data, false);
}

void Stat::OnShutdown() {
  // Must precede the send: with the time still at 0, CanStop would find the grace long over and
  // not wait for the shutdown event's request.
  shutdownTime.store(GetMonotonicSeconds());
  SendStatisticEvent("syncBasic", "shutdown", nullptr, true);
  // Counts the shutdown event as a check-in, so ticks that still follow do not send another one
  // right after it.
  lastCheckIn_ = CachedMonotonicSeconds();
}

bool Stat::CanStop() const {
  return CanStop(GetMonotonicSeconds());
}

void Stat::DoSendStatisticEvent(const StatEvent& event) {
  if (!IsSendingEnabled()) return;
  if (!coreRunning_) {
    // The platform's own request, which this platform does not have.
    AssertFailed(__FILE__, __LINE__);
    return;
  }
  HttpRequest request(HttpRequestType::GET, EventUrl(event));
  auto done = [this](HttpClientConnection* connection) { OnRequestDone(connection); };
  std::shared_ptr<HttpClientConnection> connection =
      Opener() ? Opener()(std::move(request), done)
               : HttpClientConnection::SendRequest(std::move(request), done, false);
  // A request that could not be started is dropped, without a retry.
  if (connection == nullptr) return;
  std::lock_guard<std::mutex> hold(pendingMutex_);
  pending_.push_back(std::move(connection));
  // Mirrors the size of pending_ and is updated under the same mutex wherever the list changes, so
  // CanStop can read it without locking.
  pendingRequests.store(static_cast<int32_t>(pending_.size()));
}

void Stat::OnRequestDone(HttpClientConnection* connection) {
  // Closed before pendingMutex_ is taken, so that whatever the close sets off does not run under
  // this non-recursive mutex.
  connection->ForceClose();
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the connection's last reference may go only after that.
  std::vector<std::shared_ptr<HttpClientConnection>> finished;
  std::lock_guard<std::mutex> hold(pendingMutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->get() == connection) {
      finished.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  pendingRequests.store(static_cast<int32_t>(pending_.size()));
}

void Stat::CancelRequests() {
  std::vector<std::shared_ptr<HttpClientConnection>> pending;
  {
    std::lock_guard<std::mutex> hold(pendingMutex_);
    // The list is taken over under the lock and closed outside it. A completion that arrives later
    // finds no match in pending_ and changes nothing.
    pending = std::move(pending_);
    pending_.clear();
    pendingRequests.store(0);
  }
  for (std::shared_ptr<HttpClientConnection>& connection : pending) {
    HttpClientConnection::ForceCloseOnCoreThread(std::move(connection));
  }
}

void Stat::AddBasicData(BencEntity& data) const {
  BencodedDict& dict = data.AsDict();
  int32_t folders = 0;
  {
    // The core lock covers only the walk over the transfers, which must not change meanwhile.
    // Folders waiting to be deleted are not counted.
    ScopedCoreLock lock;
    if (SyncManager* manager = SyncManager::Instance()) {
      for (BaseTransfer* transfer : manager->GetAllTransfers()) {
        if (transfer == nullptr || transfer->IsDeletePending()) continue;
        ++folders;
      }
    }
  }
  dict.InsertInt64("data",
                   static_cast<int64_t>(dataTotalUpBytes.load() + dataTotalDownBytes.load()));
  dict.InsertBool("deu", false);
  // True when data moved within the last 86399 seconds; a transfer exactly 86400 seconds ago no
  // longer counts.
  dict.InsertBool("odeu", CachedWallClockSeconds() - lastDataTransferTime.load() <= 86399);
  dict.InsertInt("fil", 0);
  dict.InsertInt("fol", folders);
  dict.InsertInt("fols", 0);
  // Indexes into kCounterKeys: 8 is "l", 9 "la", 10 "ssfs", 11 "ssfd" and 12 "ssfc".
  dict.InsertInt64("l", counters[8].load());
  dict.InsertInt64("la", counters[9].load());
  dict.InsertInt("peers", 0);
  dict.InsertInt("users", 0);
  dict.InsertInt64("ssfs", counters[10].load());
  dict.InsertInt64("ssfd", counters[11].load());
  dict.InsertInt64("ssfc", counters[12].load());
  dict.InsertInt("sff", 0);
  dict.InsertString("lang", "");
  dict.InsertString("kd", "");
  BencEntity* info = dict.InsertDict("foli");
  info->AsDict().InsertDict("s");
  info->AsDict().InsertDict("a");
  dict.InsertInt64("trfc", 0);
  dict.InsertInt64("apic", 0);
}

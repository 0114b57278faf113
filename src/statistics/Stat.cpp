#include "statistics/Stat.h"

#include <cstdlib>
#include <cstring>

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "net/NetQuota.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/LinkUtil.h"
#include "util/ThreadHelpers.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

constexpr uint32_t kVersionNumber = (4u << 24) | (1u << 16) | 1u;

std::atomic<bool> sendingEnabled{false};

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

const char* const Stat::kCounterKeys[kCounterCount] = {
    "direct", "relay", "tpr", "ppr", "fr", "enf", "eaf", "ti", "l", "la", "ssfs", "ssfd", "ssfc"};

Stat& Stat::Instance() {
  static Stat* const instance = [] {
    Stat* stat = new Stat();
    stat->Reset();
    return stat;
  }();
  return *instance;
}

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

int64_t Stat::GetRunStartTime() {
  static const int64_t start = CachedWallClockSeconds();
  return start;
}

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
  const Quota::Links links = NetQuota::Instance().GetLinks();
  if (links.upload != nullptr) links.upload->ResetTotalBytes();
  if (links.download != nullptr) links.download->ResetTotalBytes();
  SeedCRandom();
  randomNumber.store(rand() % 100);
  for (std::atomic<int64_t>& counter : counters) counter.store(0);
}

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
      const uint64_t down = ReadUInt64(stat, "totalDownloadDytes");
      const uint64_t up = ReadUInt64(stat, "totalUploadBytes");
      dataTotalDownBytes.store(down);
      dataTotalUpBytes.store(up);
      netTotalDownBytes.store(down);
      netTotalUpBytes.store(up);
    } else {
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
    if (lastDataTransferTime.load() != 0 && firstEngagementTime.load() == 0) {
      firstEngagementTime.store(GetRunStartTime());
    }
    const BencEntity* refs = stat.Find("refs");
    LoadRefs(refs != nullptr && refs->IsDict() ? refs : nullptr);
  } else {
    Counter("direct").store(state.GetInt64("directTotal", 0));
    Counter("relay").store(state.GetInt64("relayTotal", 0));
  }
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
  writer.AddString("netTotalUpBytes").AddUInt64(GetNetTotalUpBytes());
  writer.AddString("netTotalDownBytes").AddUInt64(GetNetTotalDownBytes());
  writer.AddString("randomNumber").AddInt(randomNumber.load());
  writer.AddString("refs").AddToken(BencStreamWriter::kDictStart).AddString("peers");
  writer.AddToken(BencStreamWriter::kListStart);
  {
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
    const char* id = ::GetClientId();
    if (id != nullptr) clientId_ = id;
    if (clientId_.empty()) AssertFailed(__FILE__, __LINE__);
  }
  return clientId_;
}

void Stat::StampTraffic() {
  const int64_t now = CachedWallClockSeconds();
  lastDataTransferTime.store(now);
  int64_t none = 0;
  firstEngagementTime.compare_exchange_strong(none, now);
}

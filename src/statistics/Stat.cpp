#include "statistics/Stat.h"

#include <cstdlib>

#include "core/CoreClock.h"
#include "util/BencStreamWriter.h"

namespace {

// The counters, in the order of the saved dictionary (not the sorted one).
constexpr const char* kCounterKeys[] = {"direct", "relay", "tpr", "ppr",  "fr",   "enf", "eaf",
                                        "ti",     "l",     "la",  "ssfs", "ssfd", "ssfc"};

}  // namespace

Stat& Stat::Instance() {
  static Stat* const instance = [] {
    Stat* stat = new Stat();
    stat->Reset();
    return stat;
  }();
  return *instance;
}

bool Stat::IsSenderBusy(int64_t nowSeconds) const {
  constexpr int64_t kQuietSeconds = 5;
  return pendingRequests.load() > 0 && nowSeconds - lastSendActivity.load() <= kQuietSeconds;
}

void Stat::Reset() {
  dataTotalDownBytes.store(0);
  dataTotalUpBytes.store(0);
  netTotalDownBytes.store(0);
  netTotalUpBytes.store(0);
  randomNumber.store(rand() % 100);
}

void Stat::Save(BencStreamWriter& writer) const {
  writer.AddString("stat").AddToken(BencStreamWriter::kDictStart);
  for (const char* key : kCounterKeys) writer.AddString(key).AddInt64(0);
  writer.AddString("lastDataTrasferredTime").AddUInt64(0);
  writer.AddString("firstEngagementTime").AddUInt64(0);
  writer.AddString("dataTotalUpBytes").AddUInt64(dataTotalUpBytes.load());
  writer.AddString("dataTotalDownBytes").AddUInt64(dataTotalDownBytes.load());
  writer.AddString("netTotalUpBytes").AddUInt64(netTotalUpBytes.load());
  writer.AddString("netTotalDownBytes").AddUInt64(netTotalDownBytes.load());
  writer.AddString("randomNumber").AddInt(randomNumber.load());
  writer.AddString("refs").AddToken(BencStreamWriter::kDictStart).AddString("peers");
  writer.AddToken(BencStreamWriter::kListStart).AddToken(BencStreamWriter::kListEnd);
  writer.AddToken(BencStreamWriter::kDictEnd);
  writer.AddToken(BencStreamWriter::kDictEnd);
}

void Stat::AddBytesSent(uint64_t bytes) {
  dataTotalUpBytes.fetch_add(bytes);
  StampTraffic();
}

void Stat::AddBytesReceived(uint64_t bytes) {
  dataTotalDownBytes.fetch_add(bytes);
  StampTraffic();
}

void Stat::StampTraffic() {
  const int64_t now = CachedWallClockSeconds();
  lastTrafficTime.store(now);
  int64_t none = 0;
  firstTrafficTime.compare_exchange_strong(none, now);
}

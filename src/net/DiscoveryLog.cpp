/*
 * Keeps a bounded map from address to sources and latest results, and writes it out as a nested
 * dictionary. The recording methods reach their slot through Entry, which makes a missing address
 * and may evict another to fit it. Each new record overwrites the previous one of the same
 * transport and direction, so the log holds the latest state and not a history. Clearing and
 * dumping only look at what is there and never make an address.
 */
#include "net/DiscoveryLog.h"

#include "core/CoreClock.h"
#include "net/DataPipeInfo.h"
#include "net/TunnelConnection.h"
#include "net/util/PartyAddress.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/FormatArgs.h"
#include "util/PartyShares.h"

namespace {

// Dump tests the bits in table order, so sources of 5 come out as "incoming", "tracker". A new
// source bit needs a row here to show up in the dump.
constexpr struct {
  uint32_t bit;
  const char* name;
} kDiscoveryLogSourceNames[] = {
    {DiscoveryLog::kSourceIncoming, "incoming"},
    {DiscoveryLog::kSourceLan, "lan"},
    {DiscoveryLog::kSourceTracker, "tracker"},
    {DiscoveryLog::kSourceKnownHost, "known_host"},
};

// Replaces all three fields together, so a success also wipes the text of an earlier failure.
void DiscoveryLogSetRecord(DiscoveryLog::Record& record, SYNC_ERROR code,
                           const std::string& message) {
  record.time = CachedWallClockSeconds();
  record.error = code;
  record.message = message;
}

// The direction is compared too because an incoming and an outgoing tunnel can share address and
// transport, and just one of those records may be marked.
bool DiscoveryLogIsActive(const TunnelConnection* best, const SockAddr& address,
                          TRANSPORT transport, DiscoveryLog::Direction direction) {
  return best != nullptr && best->GetRemoteAddress() == address &&
         best->GetTransport() == transport &&
         best->IsOutgoing() == (direction == DiscoveryLog::Direction::kOut);
}

}  // namespace

DiscoveryLog::AddressLog& DiscoveryLog::Entry(const SockAddr& address) {
  // A known address returns before the bounds are looked at, so updating it never evicts anything.
  if (auto found = addresses_.find(address); found != addresses_.end()) return found->second;
  using Shares = AddressShares;
  // Ordered by when they were made alone: a log of what was tried.
  Shares shares({kAddressesPerHost, kMaxAddresses, 0}, Shares::AtShare::kReplaceOwn);
  // The sequence doubles as the entry's identity: the verdict hands it back, and the loop below
  // searches for it to find the address that must go.
  for (const auto& [listed, log] : addresses_) {
    shares.Add(PartyAddressOf(listed), log.sequence, 0);
  }
  if (const Shares::Verdict verdict = shares.Consider(PartyAddressOf(address), 0);
      verdict.givesWay) {
    for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
      if (it->second.sequence == verdict.entry) {
        // The erase invalidates the iterator, so the loop has to end here; sequences are unique,
        // so there is no second match.
        addresses_.erase(it);
        break;
      }
    }
  }
  AddressLog& made = addresses_[address];
  // Set only when the address is made, so later records do not renew its age: eviction goes by
  // first arrival, not by last use.
  made.sequence = nextSequence_++;
  return made;
}

// The reference points into the map and lasts until its address or record is erased, which a later
// Entry for a new address can do. Use it at once.
DiscoveryLog::Record& DiscoveryLog::Touch(const SockAddr& address, TRANSPORT transport,
                                          Direction direction) {
  return Entry(address).records[{transport, direction}];
}

void DiscoveryLog::AddSource(const SockAddr& address, uint32_t bit) {
  Entry(address).sources |= bit;
}

void DiscoveryLog::RecordIncoming(const TunnelConnection& tunnel) {
  const SockAddr& remote = tunnel.GetRemoteAddress();
  const TRANSPORT transport = tunnel.GetTransport();
  DiscoveryLogSetRecord(Touch(remote, transport, Direction::kIn), SE_NO_ERROR, "");
  Entry(remote).sources |= kSourceIncoming;
  if (transport != TRANSPORT::TCP) return;
  // A peer that reconnects over TCP from a new source port replaces its
  // older incoming record.
  const std::pair<TRANSPORT, Direction> key{TRANSPORT::TCP, Direction::kIn};
  // The order of the tests matters, as records.erase has a side effect: it must run only for
  // another port of the same host that came in itself. If port 5000 came in before and 5001 does
  // now, the TCP record of 5000 goes, and its address log too unless, say, an outgoing record
  // remains.
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    AddressLog& log = it->second;
    if (it->first != remote && it->first.CompareAddressBytes(remote) == 0 &&
        (log.sources & kSourceIncoming) != 0 && log.records.erase(key) != 0 &&
        log.records.empty()) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
}

void DiscoveryLog::RecordOutgoing(const SockAddr& address, TRANSPORT transport) {
  DiscoveryLogSetRecord(Touch(address, transport, Direction::kOut), SE_NO_ERROR, "");
}

void DiscoveryLog::RecordError(const SockAddr& address, TRANSPORT transport, SYNC_ERROR code,
                               const std::string& message) {
  DiscoveryLogSetRecord(Touch(address, transport, Direction::kOut), code, message);
}

void DiscoveryLog::ClearOutgoingError(const SockAddr& address, TRANSPORT transport) {
  // A plain lookup instead of Entry, so clearing an unknown address neither creates it nor pushes
  // another one out. The address log stays even when its last record goes, which keeps its sources
  // in the dump.
  const auto log = addresses_.find(address);
  if (log == addresses_.end()) return;
  const auto record = log->second.records.find({transport, Direction::kOut});
  if (record != log->second.records.end() && record->second.error != SE_NO_ERROR) {
    log->second.records.erase(record);
  }
}

void DiscoveryLog::Dump(BencodedDict& out, const TunnelConnection* best) const {
  for (const auto& [address, log] : addresses_) {
    std::string key;
    FormatString(key, "%A", &address);
    BencodedDict& entry = out.InsertDict(key)->AsDict();
    // When an earlier log already wrote this address, created is false and its source list is left
    // as it is, so the sources of two peers are not mixed.
    const auto [discovery, created] = entry.Emplace("discovery", BencEntity(BENC_LIST));
    if (created) {
      for (const auto& source : kDiscoveryLogSourceNames) {
        if ((log.sources & source.bit) != 0) discovery->AsList().AppendString(source.name);
      }
    }
    for (const auto& [which, record] : log.records) {
      const auto [transport, direction] = which;
      BencodedDict& byTransport = entry.InsertDict(TransportToString(transport))->AsDict();
      BencodedDict& fields =
          byTransport.InsertDict(direction == Direction::kIn ? "in" : "out")->AsDict();
      // Full width: the seconds pass 32 bits in 2038.
      fields.InsertInt64("t", record.time);
      fields.InsertString("error", SyncErrorToName(record.error));
      if (!record.message.empty()) fields.InsertString("msg", record.message);
      if (DiscoveryLogIsActive(best, address, transport, direction)) {
        // The tunnel may have no pipe info, in which case it is still marked active, with both
        // speeds at 0.
        const DataPipeInfo* info = best->GetInfo().get();
        fields.InsertBool("active", true);
        fields.InsertInt64("up_speed", info != nullptr ? info->GetAverageUploadRate() : 0);
        fields.InsertInt64("down_speed", info != nullptr ? info->GetAverageDownloadRate() : 0);
      }
    }
  }
}

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "crypto/Secrets.h"
#include "net/util/ConfigAddress.h"
#include "net/util/SockAddr.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

class BencStreamWriter;
class BencodedDict;

// Where the console is: as configured, and the direct and proxy addresses
// learnt from settings and links. ManagedClient::ServerAddresses. Core
// thread.
struct ManagedClientServerAddresses {
  ConfigAddress proxy;
  ConfigAddress direct;
  ConfigAddress configured;
  bool directVerified = false;

  static bool IsKnown(const ConfigAddress& address);
  // The direct (or proxy) address when either of them is known, else the
  // configured one.
  const ConfigAddress& DirectOrConfigured() const;
  const ConfigAddress& ProxyOrConfigured() const;
  // The four stored keys.
  void Load(const BencodedDict& dict);
  void Save(BencStreamWriter& writer) const;
  // Whether the change is to be announced (the console changed); false
  // when nothing changed.
  bool SetConfigured(const std::string& text);
};

// A path remembered for a console job.
struct CustomPathEntry {
  std::string path;
  int64_t transferId = 0;
  int64_t activeTime = 0;
};

// What the console client keeps across restarts, in sync.dat "ORX"
// "context". Core thread.
class ManagedClientContext {
 public:
  ManagedClientContext();

  // Reads the "context" dictionary; missing keys take the defaults of a
  // load (policy id 0).
  void Load(const BencodedDict& context);
  // Writes the keys in their fixed order; the caller has opened the
  // dictionary and closes it.
  void Save(BencStreamWriter& writer) const;

  // Hourly: refreshes the paths of live transfers through pathOf (empty: the
  // transfer is gone), then forgets entries inactive for more than ttl
  // seconds. now is monotonic, wallNow the wall clock.
  template <typename PathOf>
  void MaintainCustomPaths(int64_t now, int64_t wallNow, int64_t ttl, PathOf pathOf);
  void ForgetCustomPath(int64_t transferId);

  ManagedClientServerAddresses addresses;
  int64_t policyId = -1;
  Secrets::String clientToken;
  BencEntity policy{BENC_DICT};
  SockAddr lastServerAddr;
  int64_t lastSeen = 0;
  std::shared_ptr<const ByteVector> fingerprint;
  std::map<uint64_t, CustomPathEntry> customPaths;
  int64_t customPathUpkeep = 0;
  std::string chosenEventsServer;
};

template <typename PathOf>
void ManagedClientContext::MaintainCustomPaths(int64_t now, int64_t wallNow, int64_t ttl,
                                               PathOf pathOf) {
  if (now - customPathUpkeep < 3600) return;
  customPathUpkeep = now;
  for (auto it = customPaths.begin(); it != customPaths.end();) {
    CustomPathEntry& entry = it->second;
    if (entry.transferId != 0) {
      std::string path = pathOf(entry.transferId);
      if (path.empty()) {
        entry.transferId = 0;
      } else {
        entry.path = std::move(path);
        entry.activeTime = wallNow;
      }
    }
    if (wallNow - entry.activeTime > ttl) {
      it = customPaths.erase(it);
    } else {
      ++it;
    }
  }
}

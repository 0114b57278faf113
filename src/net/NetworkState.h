#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/SyncThreadMessage.h"

// The process-wide record of the kind of network the agent is on. Nothing
// on this platform detects the kind: the record is a wired network for the
// life of the process. A posted change (PostNetworkChanged) is the trigger
// that makes the core manager reload its network: its suggested kind is only
// logged, and the core is told the record's kind. Any thread reads the
// record; its name is written only on the core thread, under its lock.
class NetworkState {
 public:
  enum ConnectionType : int32_t {
    NO_NETWORK = 0,
    MOBILE_NETWORK = 1,
    WIFI_NETWORK = 2,
    WIRED_NETWORK = 3,
  };

  // A copy of the record.
  struct Record {
    ConnectionType type;
    std::string name;
  };

  // The change that PostNetworkChanged posts: on the core thread it gives
  // the record its (empty) name and, once the core has started, schedules
  // the core's network change with the record's kind.
  class NetworkChangedMessage final : public SyncThreadMessage {
   public:
    NetworkChangedMessage(ConnectionType type, std::string name)
        : type_(type), name_(std::move(name)) {}
    void Run() override;

   private:
    const ConnectionType type_;
    const std::string name_;
  };

  // Posts a change to the core thread ("Posting message to change network
  // to %s"). Callers pass the record's current kind. Any thread.
  static void PostNetworkChanged(ConnectionType type);

  // The current record, copied under its lock. Any thread.
  static Record Get();
  // The singleton, made on first use and never destroyed.
  static NetworkState& GetInstance();

  // "NO_NETWORK" to "WIRED_NETWORK"; "UNKNOWN" for any other value.
  static const char* ConnectionTypeName(int32_t type);
  static bool IsWifiOrWired(const Record& record) { return record.type > MOBILE_NETWORK; }
  // Tests put the process on another kind of network (and back).
  static void SetTypeForTests(ConnectionType type);

 private:
  NetworkState() = default;

  // Under the lock; only tests change it.
  ConnectionType type_ = WIRED_NETWORK;
  std::mutex mutex_;
  std::string name_;
};

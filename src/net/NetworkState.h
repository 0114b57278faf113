#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/SyncThreadMessage.h"

// The process-wide record of the kind of network the agent is on. Nothing
// on this platform detects the kind: the record starts as a wired network,
// and a posted change (PostNetworkChanged) replaces it. Any thread reads it;
// it is written only on the core thread, under the record's lock.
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

  // The change that PostNetworkChanged posts: on the core thread it becomes
  // the record and, once the core has started, reloads the network.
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
  // to %s"). Any thread.
  static void PostNetworkChanged(const std::string& name, ConnectionType type);

  // The current record, copied under its lock. Any thread.
  static Record Get();
  // The singleton, made on first use and never destroyed.
  static NetworkState& GetInstance();

  // "NO_NETWORK" to "WIRED_NETWORK"; "UNKNOWN" for any other value.
  static const char* ConnectionTypeName(int32_t type);
  static bool IsWifiOrWired(const Record& record) { return record.type > MOBILE_NETWORK; }

 private:
  NetworkState() = default;

  ConnectionType type_ = WIRED_NETWORK;
  std::mutex mutex_;
  std::string name_;
};

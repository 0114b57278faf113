#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// The process-wide record of the kind of network the agent is on. Nothing
// on this platform detects the kind: the record starts as a wired network
// and keeps it. Any thread reads it; its name is written only on the core
// thread, under the record's lock.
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

  // The current record, copied under its lock. Any thread.
  static Record Get();
  // The singleton, made on first use and never destroyed.
  static NetworkState& GetInstance();

  // "NO_NETWORK" to "WIRED_NETWORK"; "UNKNOWN" for any other value.
  static const char* ConnectionTypeName(int32_t type);
  static bool IsWifiOrWired(const Record& record) { return record.type > MOBILE_NETWORK; }

 private:
  NetworkState() = default;

  const ConnectionType type_ = WIRED_NETWORK;
  std::mutex mutex_;
  std::string name_;
};

#include "net/NetworkState.h"

NetworkState::Record NetworkState::Get() {
  NetworkState& state = GetInstance();
  std::lock_guard<std::mutex> lock(state.mutex_);
  return Record{state.type_, state.name_};
}

NetworkState& NetworkState::GetInstance() {
  static NetworkState* const instance = new NetworkState();
  return *instance;
}

const char* NetworkState::ConnectionTypeName(int32_t type) {
  static constexpr const char* kNames[] = {"NO_NETWORK", "MOBILE_NETWORK", "WIFI_NETWORK",
                                           "WIRED_NETWORK"};
  if (type < NO_NETWORK || type > WIRED_NETWORK) return "UNKNOWN";
  return kNames[type];
}

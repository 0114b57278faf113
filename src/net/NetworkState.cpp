#include "net/NetworkState.h"

#include <memory>

#include "core/SyncManager.h"
#include "logging/Log.h"

NetworkState::Record NetworkState::Get() {
  NetworkState& state = GetInstance();
  std::lock_guard<std::mutex> lock(state.mutex_);
  return Record{state.type_, state.name_};
}

NetworkState& NetworkState::GetInstance() {
  static NetworkState* const instance = new NetworkState();
  return *instance;
}

void NetworkState::SetTypeForTests(ConnectionType type) {
  NetworkState& state = GetInstance();
  std::lock_guard<std::mutex> lock(state.mutex_);
  state.type_ = type;
}

const char* NetworkState::ConnectionTypeName(int32_t type) {
  static constexpr const char* kNames[] = {"NO_NETWORK", "MOBILE_NETWORK", "WIFI_NETWORK",
                                           "WIRED_NETWORK"};
  if (type < NO_NETWORK || type > WIRED_NETWORK) return "UNKNOWN";
  return kNames[type];
}

void NetworkState::PostNetworkChanged(ConnectionType type) {
  LogDebug(LogCategory::kNetwork, "Posting message to change network to %s",
           ConnectionTypeName(type));
  PostToMessageThread(std::make_unique<NetworkChangedMessage>(type, std::string()));
}

void NetworkState::NetworkChangedMessage::Run() {
  LogDebug(LogCategory::kNetwork, "Got network change event (suggested type: %s)",
           ConnectionTypeName(type_));
  NetworkState& state = GetInstance();
  ConnectionType type;
  {
    std::lock_guard<std::mutex> lock(state.mutex_);
    state.name_ = name_;
    type = state.type_;
  }
  SyncManager* manager = SyncManager::Instance();
  if (SyncManager::IsStarted() && manager != nullptr) manager->ScheduleNetworkChange(type);
}

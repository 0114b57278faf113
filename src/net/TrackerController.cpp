#include "net/TrackerController.h"

#include <algorithm>

#include "core/FolderKey.h"
#include "logging/Log.h"

namespace Tracker {

Controller& Controller::Instance() {
  static Controller* instance = new Controller;
  return *instance;
}

void Controller::Register(std::shared_ptr<FolderKey> key, IMessageListener* listener,
                          std::vector<PeerID> peers) {
  if (!saidNoServers_) {
    saidNoServers_ = true;
    LogDebug(LogCategory::kPeerDiscovery,
             "Tracker: registrations are kept; no tracker is asked yet");
  }
  Registration registration{std::move(key), listener, std::move(peers)};
  for (Registration& existing : registrations_) {
    if (existing.listener == listener) {
      existing = std::move(registration);
      return;
    }
  }
  registrations_.push_back(std::move(registration));
}

void Controller::Unregister(IMessageListener* listener) {
  std::erase_if(registrations_,
                [listener](const Registration& entry) { return entry.listener == listener; });
}

void Controller::Tick() {}

const Controller::Registration* Controller::Find(const IMessageListener* listener) const {
  for (const Registration& entry : registrations_) {
    if (entry.listener == listener) return &entry;
  }
  return nullptr;
}

}  // namespace Tracker

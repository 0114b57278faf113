#pragma once

#include <memory>
#include <vector>

#include "core/PeerID.h"

class FolderKey;

namespace Tracker {

class IMessageListener;

// The process-wide tracker client. For now it keeps the registrations of the
// shares' discoveries and asks no tracker anything, which it says once at
// debug level. Core thread only.
class Controller {
 public:
  struct Registration {
    std::shared_ptr<FolderKey> key;
    IMessageListener* listener = nullptr;
    // The peers the share's policy admits; empty without a policy.
    std::vector<PeerID> peers;
  };

  static Controller& Instance();

  // Adds the listener, or replaces its registration.
  void Register(std::shared_ptr<FolderKey> key, IMessageListener* listener,
                std::vector<PeerID> peers);
  // Forgets the listener; nothing when it is not registered.
  void Unregister(IMessageListener* listener);
  // The per-second work of the servers.
  void Tick();

  const Registration* Find(const IMessageListener* listener) const;
  size_t Count() const { return registrations_.size(); }

 private:
  Controller() = default;

  std::vector<Registration> registrations_;
  bool saidNoServers_ = false;
};

}  // namespace Tracker

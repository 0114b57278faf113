#pragma once

#include <memory>

#include "net/DiscoverySettings.h"
#include "net/KnownHosts.h"

class CoarseThreadTimer;
class RunContext;
class SyncDiscovery;
class ThreadTimerClock;
class ThreadTimerQueue;

// The speed test's discovery settings: the run context's settings with a
// peers policy of its own (empty: every peer may answer the test's key) and
// three connection attempts per address, and the known hosts of the
// settings (folder_defaults.known_hosts), which are offered to the attached
// discovery every second as a transfer's are.
//
// Threads: the core thread.
class NetSpeedTestDiscoverySettings final : public DiscoverySettings {
 public:
  explicit NetSpeedTestDiscoverySettings(std::shared_ptr<RunContext> context);
  ~NetSpeedTestDiscoverySettings() override;

  // From the next second on the known hosts go to discovery (held weakly),
  // on the timer queue's thread.
  void AttachKnownHosts(const std::shared_ptr<SyncDiscovery>& discovery, ThreadTimerQueue& timers,
                        const ThreadTimerClock& clock);
  const KnownHosts& GetKnownHosts() const { return knownHosts_; }

 private:
  KnownHosts knownHosts_;
  std::shared_ptr<CoarseThreadTimer> refresh_;
};

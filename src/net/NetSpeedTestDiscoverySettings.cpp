/*
 * Copies the known-hosts text of the settings into a host list once, at construction, then hands
 * that list to a discovery from a repeating coarse timer.
 */
#include "net/NetSpeedTestDiscoverySettings.h"

#include <string>
#include <utility>

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "net/PeersPolicy.h"
#include "net/SyncDiscovery.h"
#include "util/ThreadTimer.h"
#include "util/ThreadTimerQueue.h"

NetSpeedTestDiscoverySettings::NetSpeedTestDiscoverySettings(std::shared_ptr<RunContext> context)
    : DiscoverySettings(context->settings.Get(), std::make_shared<PeersPolicy>(nullptr), 3),
      knownHosts_(context) {
  const std::string hosts = GetSettings()->GetString(TransferSettings::kFolderDefaultsKnownHosts);
  knownHosts_.SetHostsFromText(hosts);
  // An empty text leaves the list switched off.
  knownHosts_.SetUsed(!hosts.empty());
}

NetSpeedTestDiscoverySettings::~NetSpeedTestDiscoverySettings() = default;

void NetSpeedTestDiscoverySettings::AttachKnownHosts(
    const std::shared_ptr<SyncDiscovery>& discovery, ThreadTimerQueue& timers,
    const ThreadTimerClock& clock) {
  // The timer callback holds the discovery weakly so that the timer does not keep it alive; once
  // it is gone, each tick returns early. This object is held by plain pointer and must outlive the
  // last tick.
  std::weak_ptr<SyncDiscovery> weak = discovery;
  refresh_ = timers.Add(std::make_shared<CoarseThreadTimer>(
      [this, weak] {
        const std::shared_ptr<SyncDiscovery> held = weak.lock();
        if (held == nullptr) return;
        knownHosts_.Refresh([&held](const SockAddr& address) { held->AddUnknownPeer(address); });
      },
      1, 1, clock));
}

/*
 * Builds a discovery together with the context and settings it uses, and returns one pointer that
 * keeps all three alive.
 */
#include "support/RegisteredDiscovery.h"

#include <optional>

#include "core/RunContext.h"
#include "net/DiscoverySettings.h"
#include "net/SyncDiscovery.h"

namespace {

// Destroyed in reverse: the discovery before its settings.
struct RegisteredDiscoveryHolder {
  // Declared first because the initialiser of settings reads it.
  std::shared_ptr<RunContext> runContext = std::make_shared<RunContext>();
  DiscoverySettings settings{runContext->settings.Get(), nullptr, 3};
  std::shared_ptr<SyncDiscovery> discovery;
};

}  // namespace

std::shared_ptr<SyncDiscovery> CreateDiscoveryForKey(std::shared_ptr<FolderKey> key) {
  auto holder = std::make_shared<RegisteredDiscoveryHolder>();
  holder->discovery = SyncDiscovery::Create(holder->runContext, std::move(key), nullptr,
                                            &holder->settings, false, std::nullopt);
  SyncDiscovery* discovery = holder->discovery.get();
  // The aliasing constructor shares ownership of the holder but points at the discovery, so the
  // last copy to go destroys the whole holder.
  return std::shared_ptr<SyncDiscovery>(std::move(holder), discovery);
}

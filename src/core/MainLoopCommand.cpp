#include "core/MainLoopCommand.h"

#include <atomic>

namespace {

std::atomic<MainLoopPoster> gMainLoopPoster{nullptr};
std::atomic<MainLoopTickPoster> gMainLoopTickPoster{nullptr};

}  // namespace

void SetMainLoopPoster(MainLoopPoster poster) {
  gMainLoopPoster.store(poster, std::memory_order_release);
}

bool PostMainLoopCommand(uint32_t command, void* argument) {
  const MainLoopPoster poster = gMainLoopPoster.load(std::memory_order_acquire);
  return poster != nullptr && poster(command, argument);
}

void SetMainLoopTickPoster(MainLoopTickPoster poster) {
  gMainLoopTickPoster.store(poster, std::memory_order_release);
}

bool PostMainLoopTick() {
  const MainLoopTickPoster poster = gMainLoopTickPoster.load(std::memory_order_acquire);
  return poster != nullptr && poster();
}

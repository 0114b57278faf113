#include "util/CallbackEvent.h"

#include <atomic>

namespace {

std::atomic<CallbackEvent::MainLoopPoster> gMainLoopPoster{nullptr};

}  // namespace

void CallbackEvent::Invoke() {
  function_(context_, argument_);
}

bool CallbackEvent::Post(uint64_t argument) {
  argument_ = argument;
  const MainLoopPoster poster = gMainLoopPoster.load(std::memory_order_acquire);
  return poster != nullptr && poster(kPostCommand, this);
}

void CallbackEvent::SetMainLoopPoster(MainLoopPoster poster) {
  gMainLoopPoster.store(poster, std::memory_order_release);
}

void MemberCallbackEvent::Invoke() {
  trampoline_(context_, methodWords_[0], methodWords_[1], argument_);
}

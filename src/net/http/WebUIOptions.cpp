/*
 * Keeps one process-wide set of values behind a mutex, made on first use and never destroyed;
 * readers get a copy, so no reference to the shared strings outlives the lock.
 */
#include "net/http/WebUIOptions.h"

#include <mutex>
#include <utility>

namespace {

struct State {
  std::mutex mutex;
  WebUIOptions::Values values;
};

State& Options() {
  static auto* state = new State();
  return *state;
}

}  // namespace

WebUIOptions::Values WebUIOptions::Get() {
  State& state = Options();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.values;
}

void WebUIOptions::Set(Values values) {
  State& state = Options();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.values = std::move(values);
}

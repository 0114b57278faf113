#include "support/WaitFor.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace {

// The longest pause between two checks of a long wait.
constexpr std::chrono::milliseconds kWaitForLongestPause{100};

}  // namespace

// The pause grows with the time waited: a tenth of it, between interval and
// kWaitForLongestPause. A state reached at once is still seen within milliseconds,
// and a wait on the agents' timers (whole logs read at each check) checks
// ten times a second instead of five hundred: at a fixed 2 ms, a test's own
// checks took 94 of its 134 CPU-seconds, which on two cores its agents and
// the tests beside it waited for.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
             std::chrono::milliseconds interval) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + deadline;
  while (!condition()) {
    const auto now = std::chrono::steady_clock::now();
    if (now > end) return false;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    std::this_thread::sleep_for(std::max(interval, std::min(waited / 10, kWaitForLongestPause)));
  }
  return true;
}

// Killed only while it is surely the child: not yet reaped (by a wait for any
// child, say), so that its id cannot be another process's.
int WaitForChild(pid_t pid, std::chrono::milliseconds deadline, int* rawStatus) {
  int status = 0;
  pid_t waited = 0;
  const bool ended = WaitFor(
                         [&] {
                           waited = waitpid(pid, &status, WNOHANG);
                           return waited == pid || (waited < 0 && errno != EINTR);
                         },
                         deadline) &&
                     waited == pid;
  siginfo_t held{};
  if (!ended && waitid(P_PID, static_cast<id_t>(pid), &held, WEXITED | WNOHANG | WNOWAIT) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (rawStatus != nullptr) *rawStatus = ended ? status : -1;
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

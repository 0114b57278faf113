#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Exchanges each pair of names (renameat2 RENAME_EXCHANGE) as the user nobody,
// in a process of its own, round after round until Stop. Only system calls
// run in the forked child.
class NobodySwapper {
 public:
  NobodySwapper() {
    void* shared =
        mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    state_ = shared == MAP_FAILED ? nullptr : new (shared) State();
  }
  ~NobodySwapper() {
    Stop();
    if (state_ != nullptr) munmap(state_, sizeof(State));
  }

  bool Start(std::vector<std::pair<std::string, std::string>> pairs) {
    const struct passwd* user = getpwnam("nobody");
    if (user == nullptr || state_ == nullptr) return false;
    pairs_ = std::move(pairs);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    child_ = fork();
    if (child_ < 0) return false;
    if (child_ == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(2);
      }
      while (!state_->stop.load()) {
        for (const auto& [first, second] : pairs_) {
          if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
            state_->swaps.fetch_add(1);
          }
        }
      }
      _exit(0);
    }
    return true;
  }
  // The swaps made so far.
  long Swaps() const { return state_ == nullptr ? 0 : state_->swaps.load(); }
  // Ends the child; the swaps it made.
  long Stop() {
    if (child_ > 0) {
      state_->stop.store(true);
      int status = 0;
      waitpid(child_, &status, 0);
      child_ = -1;
    }
    return state_ == nullptr ? 0 : state_->swaps.load();
  }

 private:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
  };
  State* state_ = nullptr;
  pid_t child_ = -1;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

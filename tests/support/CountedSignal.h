#pragma once

#include <signal.h>

#include <atomic>

// While it lives, the signal's handler counts its deliveries. It is
// installed without SA_RESTART, so that a wait the signal lands in fails
// with EINTR, as under a program that installs its handlers so; the one
// before comes back at the end. One at a time in a process.
class CountedSignal {
 public:
  explicit CountedSignal(int number) : number_(number) {
    struct sigaction handler {};
    handler.sa_handler = [](int) { count_.fetch_add(1); };
    sigemptyset(&handler.sa_mask);
    installed_ = sigaction(number_, &handler, &saved_) == 0;
  }
  ~CountedSignal() {
    if (installed_) sigaction(number_, &saved_, nullptr);
  }
  CountedSignal(const CountedSignal&) = delete;
  CountedSignal& operator=(const CountedSignal&) = delete;

  bool Installed() const { return installed_; }
  int Count() const { return count_.load(); }

 private:
  static inline std::atomic<int> count_{0};
  int number_;
  bool installed_ = false;
  struct sigaction saved_ {};
};

#pragma once

#include <atomic>

// Stores a value into an atomic variable (a process-wide setting such as
// CoreSettings().unbuffered_io) and puts the old value back when the object
// goes, so that a failed assertion cannot leave it changed for the rest of
// the test program.
template <typename T>
class ScopedStore {
 public:
  ScopedStore(std::atomic<T>& variable, T value) : variable_(variable), saved_(variable.load()) {
    variable_.store(value);
  }
  ~ScopedStore() { variable_.store(saved_); }
  ScopedStore(const ScopedStore&) = delete;
  ScopedStore& operator=(const ScopedStore&) = delete;

 private:
  std::atomic<T>& variable_;
  T saved_;
};

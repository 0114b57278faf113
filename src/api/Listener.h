#pragma once

#include <string>
#include <utility>

class SyncCoreListener;

// One registration in a listener list: the listener and a short label (by
// convention the listener's class name) that serves diagnostics only. Two
// entries are the same registration when their listener pointers are equal.
// A cleared entry holds a null listener until its list is compacted.
template <typename T>
class Listener {
 public:
  Listener(T listener, std::string name) : listener_(listener), name_(std::move(name)) {}
  virtual ~Listener() = default;
  Listener(const Listener&) = default;
  Listener& operator=(const Listener&) = default;

  T Get() const { return listener_; }
  const std::string& GetName() const { return name_; }
  void Clear() { listener_ = nullptr; }

  // Core listeners only. Register adds the listener to the process-wide list
  // and, when the core manager exists, to every transfer's own list
  // (ListenerList<SyncCoreListener*>::SetTransfers); false for a null listener or one already
  // registered (live or pending). Unregister clears the listener in the
  // process-wide list (or drops its pending registration) and, when the core
  // manager exists, removes it from every transfer's own list, whether or not
  // it was registered; false when it was not. Both take the CoreLock, so any thread may call them,
  // also from inside a listener's operation.
  bool Register() const;
  static bool Unregister(T listener);

 private:
  T listener_;
  std::string name_;
};

template <>
bool Listener<SyncCoreListener*>::Register() const;
template <>
bool Listener<SyncCoreListener*>::Unregister(SyncCoreListener* listener);

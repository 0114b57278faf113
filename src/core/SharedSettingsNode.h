#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

class TransferSettings;

// A settings node that one thread replaces while others read it (the run
// context's agent-level node). Every read takes a reference of its own, so a
// node in use outlives its replacement; `->` holds that reference until the
// end of the expression. `*` and `get` give the node itself without one: only
// for the thread that holds the CoreLock, under which the node is replaced.
// Any thread.
class SharedSettingsNode {
 public:
  SharedSettingsNode(std::shared_ptr<TransferSettings> node) : node_(std::move(node)) {}
  SharedSettingsNode(const SharedSettingsNode& other) : node_(other.Get()) {}
  SharedSettingsNode& operator=(const SharedSettingsNode& other) {
    if (this != &other) Store(other.Get());
    return *this;
  }
  SharedSettingsNode& operator=(std::shared_ptr<TransferSettings> node) {
    Store(std::move(node));
    return *this;
  }

  std::shared_ptr<TransferSettings> Get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return node_;
  }
  operator std::shared_ptr<TransferSettings>() const { return Get(); }
  std::shared_ptr<TransferSettings> operator->() const { return Get(); }
  TransferSettings& operator*() const { return *Get(); }
  TransferSettings* get() const { return Get().get(); }
  explicit operator bool() const { return Get() != nullptr; }

  friend bool operator==(const SharedSettingsNode& a, const SharedSettingsNode& b) {
    return a.Get() == b.Get();
  }
  friend bool operator==(const SharedSettingsNode& a, const std::shared_ptr<TransferSettings>& b) {
    return a.Get() == b;
  }
  friend bool operator==(const SharedSettingsNode& a, std::nullptr_t) { return a.Get() == nullptr; }

 private:
  // The replaced node is released after the lock, so that its destruction
  // never runs under it.
  void Store(std::shared_ptr<TransferSettings> node) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      node_.swap(node);
    }
  }

  // A plain lock rather than std::atomic<std::shared_ptr>: libstdc++ 12 ends
  // an atomic load with a relaxed unlock, which does not order the read of
  // the pointer before a later store (ThreadSanitizer reports the race).
  mutable std::mutex lock_;
  std::shared_ptr<TransferSettings> node_;
};

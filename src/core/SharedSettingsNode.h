#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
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
    node_.store(other.Get());
    return *this;
  }
  SharedSettingsNode& operator=(std::shared_ptr<TransferSettings> node) {
    node_.store(std::move(node));
    return *this;
  }

  std::shared_ptr<TransferSettings> Get() const { return node_.load(); }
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
  std::atomic<std::shared_ptr<TransferSettings>> node_;
};

#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Utp3 {

// The sleeps of a grace period, in µs: a logistic ramp from 1658 to 99267
// over 31 steps, then 99267.
int64_t SharedSocketListSleepUs(uint32_t step);
// The text a failed registration logs.
void LogSharedSocketListFailure(const char* text);

// The sockets of one context, changed by one writer (the context) and
// walked by up to 20 reader threads (the workers) without a lock per
// socket: each reader copies the published list into its own record; a
// removed socket is destroyed only after every registered reader has copied
// a list without it. Socket needs IsListening(); listening sockets stand
// first, so the last socket is listening only when no other is there.
//
// Threads: Add, Remove, Publish, WaitForReaders on the writer's thread;
// Register, Refresh and the rest on any reader thread; the published list
// and the version change under mutex_.
template <typename Socket>
class SharedSocketList {
 public:
  static constexpr size_t kUsers = 20;

  struct User {
    std::vector<Socket*> sockets;  // the reader's snapshot
    std::atomic<uint64_t> seen{0};
    std::atomic<SharedSocketList*> list{nullptr};
    std::atomic<uint8_t> inUse{0};
  };

  SharedSocketList() { published_.reserve(128); }
  SharedSocketList(const SharedSocketList&) = delete;
  SharedSocketList& operator=(const SharedSocketList&) = delete;

  // A reader's record; null, logged, when all 20 are taken.
  User* Register() {
    if (userCount_.fetch_add(1) >= kUsers) {
      LogSharedSocketListFailure("Too many users for this SharedSocketList instance");
      return nullptr;
    }
    for (size_t i = 0; i < kUsers; ++i) {
      if (!Claim(users_[i])) continue;
      size_t highest = highestUser_.load();
      while (highest < i + 1 && !highestUser_.compare_exchange_weak(highest, i + 1)) {
      }
      return &users_[i];
    }
    LogSharedSocketListFailure("SharedSocketList is corrupted");
    return nullptr;
  }
  void Unregister(User& user) {
    user.list.store(nullptr);
    user.inUse.store(0);
  }
  bool ClaimRecord(User& user) { return Claim(user); }

  // Copies the published list once it holds a socket that is not
  // listening (or the list is stopped); the seen version follows.
  bool Refresh(User& user, uint64_t version) {
    std::unique_lock lock(mutex_);
    while (NoActiveSocketLocked() && !stop_) {
      user.seen.store(version);
      wakeup_.wait(lock);
      version = version_.load();
    }
    user.sockets.assign(published_.begin(), published_.end());
    user.seen.store(version);
    return true;
  }
  // Copies the published list now, whatever it holds (never blocks).
  void RefreshNow(User& user) {
    std::lock_guard lock(mutex_);
    user.sockets.assign(published_.begin(), published_.end());
    user.seen.store(version_.load());
  }
  // The writer's own copy of the published list; the version it is of.
  uint64_t CopyPublished(std::vector<Socket*>& out) {
    std::lock_guard lock(mutex_);
    out.assign(published_.begin(), published_.end());
    return version_.load();
  }
  bool IsUpToDate(const User& user, uint64_t version) const {
    return user.inUse.load() == 0 || user.seen.load() == version;
  }
  bool AllCaughtUp(uint64_t version) const {
    const size_t highest = highestUser_.load();
    for (size_t i = 0; i < highest; ++i)
      if (!IsUpToDate(users_[i], version)) return false;
    return true;
  }
  bool HasNoActiveSocket() {
    std::lock_guard lock(mutex_);
    return NoActiveSocketLocked();
  }
  uint64_t Version() const { return version_.load(); }

  // Writer side.
  // A listening socket is published too: the receive thread hands new
  // peers' packets only to a listening socket it knows.
  std::shared_ptr<Socket> Add(std::shared_ptr<Socket> socket) {
    if (socket->IsListening())
      master_.insert(master_.begin(), socket);
    else
      master_.push_back(socket);
    changed_ = true;
    return socket;
  }
  // False when the socket was not in the list.
  bool Remove(const Socket* socket) {
    auto it =
        std::find_if(master_.begin(), master_.end(),
                     [socket](const std::shared_ptr<Socket>& s) { return s.get() == socket; });
    if (it == master_.end()) return false;
    graveyard_.push_back(std::move(*it));
    *it = std::move(master_.back());
    master_.pop_back();
    return true;
  }
  bool NeedsPublish() const { return changed_ || !graveyard_.empty(); }
  void Publish(const std::function<void()>& wake) {
    if (!AllCaughtUp(version_.load())) {
      if (wake) wake();
      WaitForReaders();
    }
    {
      std::lock_guard lock(mutex_);
      published_.resize(master_.size());
      for (size_t i = 0; i < master_.size(); ++i) published_[i] = master_[i].get();
      version_.fetch_add(1);
    }
    wakeup_.notify_all();
    if (wake) wake();
    if (!graveyard_.empty()) {
      WaitForReaders();
      graveyard_.clear();
    }
    changed_ = false;
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wakeup_.notify_all();
  }
  void WaitForReaders() {
    const uint64_t version = version_.load();
    for (uint32_t step = 0;; ++step) {
      std::this_thread::sleep_for(std::chrono::microseconds(SharedSocketListSleepUs(step)));
      if (AllCaughtUp(version)) return;
    }
  }
  const std::vector<std::shared_ptr<Socket>>& Master() const { return master_; }
  size_t GraveyardSize() const { return graveyard_.size(); }

 private:
  bool Claim(User& user) {
    uint8_t expected = 0;
    if (!user.inUse.compare_exchange_strong(expected, 1)) return false;
    user.list.store(this);
    user.seen.store(version_.load() - 1);
    return true;
  }
  bool NoActiveSocketLocked() const {
    return published_.empty() || published_.back()->IsListening();
  }

  std::vector<std::shared_ptr<Socket>> master_;
  bool changed_ = false;
  std::vector<std::shared_ptr<Socket>> graveyard_;
  std::vector<Socket*> published_;
  std::atomic<uint64_t> version_{0};
  std::atomic<size_t> userCount_{0};
  std::atomic<size_t> highestUser_{0};
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool stop_ = false;
  std::array<User, kUsers> users_;
};

}  // namespace Utp3

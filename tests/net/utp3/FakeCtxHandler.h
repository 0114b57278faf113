#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/Context.h"
#include "net/utp3/SockAddr.h"

namespace utp3test {

class FakeCtxHandler;

// Datagrams between the fake handlers of a test, by destination port, with
// loss, duplicates and reordering drawn from a seeded generator.
class FakeNetwork {
 public:
  void Attach(uint16_t port, FakeCtxHandler* handler) {
    std::lock_guard lock(mutex_);
    endpoints_[port] = handler;
  }
  void SetImpairment(int lossPercent, int duplicatePercent, int reorderPercent) {
    std::lock_guard lock(mutex_);
    loss_ = lossPercent;
    duplicate_ = duplicatePercent;
    reorder_ = reorderPercent;
  }
  void Deliver(const Utp3::SockAddr& from, const Utp3::SockAddr& to, const uint8_t* data,
               size_t length);
  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t Duplicated() const { return duplicated_.load(); }
  uint64_t Reordered() const { return reordered_.load(); }

 private:
  std::mutex mutex_;
  std::map<uint16_t, FakeCtxHandler*> endpoints_;
  std::mt19937 random_{20261228};
  int loss_ = 0, duplicate_ = 0, reorder_ = 0;
  std::atomic<uint64_t> dropped_{0}, duplicated_{0}, reordered_{0};
};

// The platform of one test context: its UDP socket 0 is an in-memory inbox
// (the other indexes never become readable), threads are std::threads, the
// clock is the steady clock unless a test sets it.
class FakeCtxHandler final : public Utp3::ICtxEventHandler {
 public:
  struct Datagram {
    Utp3::SockAddr from;
    std::vector<uint8_t> bytes;
  };
  static constexpr size_t kInboxLimit = 20000;

  FakeCtxHandler(FakeNetwork* network, uint16_t port)
      : network_(network), address_(Utp3::SockAddr::FromIpv4(0x7F000001, port)) {
    if (network_ != nullptr) network_->Attach(port, this);
  }
  ~FakeCtxHandler() override {
    for (auto& [handle, thread] : threads_)
      if (thread.joinable()) thread.join();
  }

  const Utp3::SockAddr& Address() const { return address_; }

  size_t SendBatch(size_t, const Utp3::SockAddr&, mmsghdr* batch, size_t count) override {
    if (count > 0 && sendLimit_.load() == 0) refusedSends_.fetch_add(1);
    size_t sent = 0;
    for (; sent < count; ++sent) {
      if (sendLimit_.load() == 0) break;
      if (sendLimit_.load() > 0) sendLimit_.fetch_sub(1);
      const msghdr& header = batch[sent].msg_hdr;
      Utp3::SockAddr to;
      to.Assign(static_cast<const sockaddr*>(header.msg_name), header.msg_namelen);
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i < header.msg_iovlen; ++i) {
        const auto* base = static_cast<const uint8_t*>(header.msg_iov[i].iov_base);
        bytes.insert(bytes.end(), base, base + header.msg_iov[i].iov_len);
      }
      Record(to, bytes);
    }
    return sent;
  }
  bool SendTo(const Utp3::SockAddr& to, const uint8_t* data, size_t length) override {
    Record(to, std::vector<uint8_t>(data, data + length));
    return true;
  }
  int64_t Now() override {
    const int64_t fake = fakeNow_.load();
    if (fake >= 0) return fake;
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Log(const std::string& text) override {
    std::lock_guard lock(mutex_);
    logs_.push_back(text);
  }
  uint32_t Random() override {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(random_());
  }
  uint64_t StartThread(std::function<void()> body) override {
    std::lock_guard lock(mutex_);
    const uint64_t handle = ++lastHandle_;
    threads_.emplace(handle, std::thread(std::move(body)));
    return handle;
  }
  void JoinThread(uint64_t handle) override {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      auto it = threads_.find(handle);
      if (it == threads_.end()) return;
      thread = std::move(it->second);
      threads_.erase(it);
    }
    if (thread.joinable()) thread.join();
  }
  size_t ReceiveBatch(size_t index, mmsghdr* batch, size_t count, int64_t) override {
    if (index != 0) return 0;
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (; n < count && !inbox_.empty(); ++n) {
      Datagram& datagram = inbox_.front();
      msghdr& header = batch[n].msg_hdr;
      const size_t room = header.msg_iov[0].iov_len;
      const size_t length = std::min(room, datagram.bytes.size());
      std::memcpy(header.msg_iov[0].iov_base, datagram.bytes.data(), length);
      batch[n].msg_len = static_cast<unsigned>(length);
      std::memcpy(header.msg_name, &datagram.from, sizeof(sockaddr_in));
      header.msg_namelen = sizeof(sockaddr_in);
      inbox_.pop_front();
    }
    return n;
  }
  // A wake is kept for each index until its next wait, as a wake pipe is.
  bool WaitReadable(size_t index) override {
    std::unique_lock lock(mutex_);
    uint64_t& seen = seenWakes_[index];
    readableCv_.wait(lock,
                     [&] { return (index == 0 && !inbox_.empty()) || wakeGeneration_ != seen; });
    seen = wakeGeneration_;
    return index == 0 && !inbox_.empty();
  }
  void OnForeignPacket(const sockaddr*, const sockaddr*, const uint8_t* data,
                       size_t length) override {
    std::lock_guard lock(mutex_);
    foreign_.emplace_back(data, data + length);
  }
  void FlushForeignPackets() override { ++flushes_; }
  void WakeReaders() override {
    std::lock_guard lock(mutex_);
    ++wakeGeneration_;
    readableCv_.notify_all();
  }
  // A wake of the owner is kept until its next wait, as the events loop's
  // wake pipe keeps it.
  void WakeOwner() override {
    std::lock_guard lock(mutex_);
    ++ownerWakes_;
    ownerCv_.notify_all();
  }
  uint64_t OwnerWakes() {
    std::lock_guard lock(mutex_);
    return ownerWakes_;
  }
  // The owner's wait for its next pass: true when woken, false when the
  // timeout passed first.
  bool WaitOwnerWake(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool woken =
        ownerCv_.wait_for(lock, timeout, [this] { return ownerWakes_ != ownerWakesSeen_; });
    ownerWakesSeen_ = ownerWakes_;
    return woken;
  }

  // A datagram arriving from from.
  void Arrive(const Utp3::SockAddr& from, std::vector<uint8_t> bytes, bool reorder) {
    std::lock_guard lock(mutex_);
    if (inbox_.size() >= kInboxLimit) return;
    inbox_.push_back({from, std::move(bytes)});
    if (reorder && inbox_.size() >= 2)
      std::swap(inbox_[inbox_.size() - 1], inbox_[inbox_.size() - 2]);
    readableCv_.notify_all();
  }

  // Everything sent, when recording (to this side's peers or not).
  void SetRecording(bool on) { recording_.store(on); }
  std::vector<Datagram> TakeSent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  std::vector<std::vector<uint8_t>> Foreign() {
    std::lock_guard lock(mutex_);
    return foreign_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  // -1: every send goes through; n: n more datagrams, then none.
  // A limit of 0 is a socket without room: sends refused, waits for room
  // until the limit changes.
  void SetSendLimit(int64_t limit) {
    std::lock_guard lock(mutex_);
    sendLimit_.store(limit);
    writableCv_.notify_all();
  }
  void WaitWritable(size_t, int timeoutMs) override {
    writableWaits_.fetch_add(1);
    std::unique_lock lock(mutex_);
    writableCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return sendLimit_.load() != 0; });
  }
  // Sends that found no room, and waits for room.
  uint64_t RefusedSends() const { return refusedSends_.load(); }
  uint64_t WritableWaits() const { return writableWaits_.load(); }
  void SetNow(int64_t nowUs) { fakeNow_.store(nowUs); }
  uint64_t Flushes() const { return flushes_.load(); }

 private:
  void Record(const Utp3::SockAddr& to, std::vector<uint8_t> bytes) {
    if (recording_.load()) {
      std::lock_guard lock(mutex_);
      Datagram datagram;
      datagram.from = to;
      datagram.bytes = bytes;
      sent_.push_back(std::move(datagram));
    }
    if (network_ != nullptr) network_->Deliver(address_, to, bytes.data(), bytes.size());
  }

  FakeNetwork* network_;
  Utp3::SockAddr address_;
  std::mutex mutex_;
  std::condition_variable readableCv_;
  std::condition_variable ownerCv_;
  uint64_t ownerWakes_ = 0;
  uint64_t ownerWakesSeen_ = 0;
  uint64_t wakeGeneration_ = 0;
  std::map<size_t, uint64_t> seenWakes_;
  std::deque<Datagram> inbox_;
  std::vector<Datagram> sent_;
  std::atomic<bool> recording_{false};
  std::vector<std::vector<uint8_t>> foreign_;
  std::vector<std::string> logs_;
  std::mt19937 random_{7};
  uint64_t lastHandle_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::atomic<int64_t> sendLimit_{-1};
  std::atomic<uint64_t> refusedSends_{0}, writableWaits_{0};
  std::condition_variable writableCv_;
  std::atomic<int64_t> fakeNow_{-1};
  std::atomic<uint64_t> flushes_{0};
};

inline void FakeNetwork::Deliver(const Utp3::SockAddr& from, const Utp3::SockAddr& to,
                                 const uint8_t* data, size_t length) {
  FakeCtxHandler* target = nullptr;
  int copies = 1;
  bool reorder = false;
  {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(to.Port());
    if (it == endpoints_.end()) return;
    target = it->second;
    std::uniform_int_distribution<int> percent(0, 99);
    if (percent(random_) < loss_) {
      ++dropped_;
      return;
    }
    if (percent(random_) < duplicate_) {
      copies = 2;
      ++duplicated_;
    }
    if (percent(random_) < reorder_) {
      reorder = true;
      ++reordered_;
    }
  }
  for (int i = 0; i < copies; ++i)
    target->Arrive(from, std::vector<uint8_t>(data, data + length), reorder && i == 0);
}

}  // namespace utp3test

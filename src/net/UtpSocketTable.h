#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "logging/LogThrottle.h"
#include "net/UtpAddress.h"
#include "util/PartyShares.h"

// The sockets of one engine context by (peer address, receive connection
// id): 79 hash chains linked by index through one entry array, freed entries
// reused. Shared by both engine generations; the owner's network thread only.
class UtpSocketTableBase {
 public:
  static constexpr uint32_t kBuckets = 79;

  static uint32_t Hash(const UtpAddress& address, uint32_t id);

  // generation: how the lines of its half-open rule name the engine.
  explicit UtpSocketTableBase(const char* generation);
  void* Find(const UtpAddress& address, uint32_t id) const;
  // The caller keeps keys unique.
  void Insert(const UtpAddress& address, uint32_t id, void* value);
  // False when the key is not held.
  bool Erase(const UtpAddress& address, uint32_t id);
  uint32_t Count() const { return count_; }
  // The values held, in no particular order.
  std::vector<void*> Values() const;

 protected:
  // The throttled lines of the half-open rule: a SYN dropped, a socket
  // closed to make room (with the half-open sockets held after it).
  void NoteDropped();
  void NoteGaveWay(size_t halfOpen);

 private:
  struct Entry {
    UtpAddress address;
    uint32_t id = 0;
    void* value = nullptr;
    int32_t next = -1;
  };
  int32_t buckets_[kBuckets];
  std::vector<Entry> entries_;
  int32_t free_ = -1;
  uint32_t used_ = 0;
  uint32_t count_ = 0;
  const char* const generation_;
  LogThrottle droppedLine_;
  LogThrottle gaveWayLine_;
};

// Socket supplies:
//   bool IsHalfOpen() const;  accepted, the connector has sent nothing since
//   void* owner;              null until a pipe took the socket, and again
//                             once it let go
template <class Socket>
class UtpSocketTable : private UtpSocketTableBase {
 public:
  // The half-open accepted sockets a SYN adds, of one host and of the
  // engine: any address can send SYNs, and each holds a socket until the
  // pipe that took it gives up, so a few addresses could otherwise take
  // every place of the engine's socket limit.
  static constexpr size_t kHalfOpenPerHost = 32;
  static constexpr size_t kHalfOpenTotal = 256;
  // A host, the table's party: an IPv4 address held mapped, whole; of IPv6
  // its first kIpv6PartyBytes.
  using Host = std::array<uint8_t, 16>;
  // The blocks a host lies in, the provider's and then the holder's: of
  // IPv4 kIpv4ProviderBits and kIpv4BlockBits, of IPv6 kIpv6ProviderBytes
  // and kIpv6BlockBytes.
  struct HostBlockOf {
    std::array<Host, 2> operator()(const Host& host) const {
      const bool v4 =
          std::all_of(host.begin(), host.begin() + 10, [](uint8_t b) { return b == 0; }) &&
          host[10] == 0xff && host[11] == 0xff;
      const auto prefix = [&host](size_t length) {
        Host block{};
        std::copy(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(length), block.begin());
        return block;
      };
      return v4 ? std::array<Host, 2>{prefix(12 + kIpv4ProviderBits / 8),
                                      prefix(12 + kIpv4BlockBits / 8)}
                : std::array<Host, 2>{prefix(kIpv6ProviderBytes), prefix(kIpv6BlockBytes)};
    }
  };
  using Shares = PartyShares<Host, HostBlockOf>;
  // The host of an address.
  static Host HostOf(const UtpAddress& address) {
    Host host{};
    // An IPv4 address is held mapped: its last four bytes tell it.
    const size_t length = address.IsV4Mapped() ? host.size() : kIpv6PartyBytes;
    for (size_t i = 0; i < length; ++i) host[i] = address.bytes[i];
    return host;
  }

  using UtpSocketTableBase::Count;
  using UtpSocketTableBase::Erase;
  using UtpSocketTableBase::Hash;
  using UtpSocketTableBase::UtpSocketTableBase;
  Socket* Find(const UtpAddress& address, uint32_t id) const {
    return static_cast<Socket*>(UtpSocketTableBase::Find(address, id));
  }
  void Insert(const UtpAddress& address, uint32_t id, Socket* socket) {
    UtpSocketTableBase::Insert(address, id, socket);
  }
  std::vector<Socket*> Sockets() const {
    std::vector<Socket*> sockets;
    for (void* value : Values()) sockets.push_back(static_cast<Socket*>(value));
    return sockets;
  }

  // Whether a SYN from address may add a half-open socket now. A host at
  // its share is refused; at the total, the host holding the most gives way
  // with its oldest half-open socket that a pipe holds: giveWay(socket)
  // ends it as its handshake's time-out would (a socket no pipe holds yet
  // is left alone, its pipe about to start on it), and when there is none
  // the SYN is refused.
  template <class GiveWay>
  bool MakeRoomForHalfOpen(const UtpAddress& address, GiveWay&& giveWay) {
    const Host host = HostOf(address);
    Prune(host);
    const int64_t now = Shares::NowMs();
    // The counts of the others are exact only once their settled sockets
    // are dropped: a full table is counted again before it decides, at
    // most ten times a second (a flood of SYNs meets it full).
    if (shares_.Total() >= kHalfOpenTotal && now - prunedAtMs_ >= 100) {
      prunedAtMs_ = now;
      for (auto it = halfOpen_.begin(); it != halfOpen_.end();) {
        const Host other = it++->first;
        Prune(other);
      }
    }
    typename Shares::Verdict verdict = shares_.Consider(host, now);
    if (!verdict.admit) {
      NoteDropped();
      return false;
    }
    if (!verdict.givesWay) return true;
    // The party the rule names gives way; when none of its sockets has a
    // started pipe yet, the next largest that may give way to this host
    // does, so that unstarted chains of one host do not keep a newcomer out.
    const size_t own = shares_.CountOf(host);
    Host largest = *verdict.givesWay;
    Socket* oldest = Started(largest, verdict.entry);
    if (oldest == nullptr) oldest = OldestStarted(largest);
    if (oldest == nullptr) {
      size_t most = 0;
      for (const auto& [other, keys] : halfOpen_) {
        const size_t count = shares_.CountOf(other);
        if (other == host || count <= most || (own != 0 && own + 1 >= count)) continue;
        if (Socket* started = OldestStarted(other); started != nullptr) {
          most = count;
          largest = other;
          oldest = started;
        }
      }
    }
    if (oldest == nullptr) {
      NoteDropped();
      return false;
    }
    giveWay(oldest);
    Prune(largest);
    NoteGaveWay(shares_.Total());
    return true;
  }
  // An accepted socket, inserted already, is half-open from now on.
  void NoteHalfOpen(const UtpAddress& address, uint32_t id) {
    const Host host = HostOf(address);
    std::deque<Key>& keys = halfOpen_[host];
    for (const Key& key : keys) {
      if (key.id == id && key.address == address) return;
    }
    const uint64_t serial = nextSerial_++;
    keys.push_back(Key{address, id, serial});
    shares_.Add(host, serial, Shares::NowMs());
  }
  size_t HalfOpenCount() const { return shares_.Total(); }

 private:
  struct Key {
    UtpAddress address;
    uint32_t id;
    uint64_t serial;
  };
  // The host's half-open socket of serial if a started pipe holds it.
  Socket* Started(const Host& host, uint64_t serial) {
    auto found = halfOpen_.find(host);
    if (found == halfOpen_.end()) return nullptr;
    for (const Key& key : found->second) {
      if (key.serial != serial) continue;
      Socket* socket = Find(key.address, key.id);
      return socket != nullptr && socket->owner != nullptr ? socket : nullptr;
    }
    return nullptr;
  }
  // The host's oldest half-open socket that a started pipe holds, if any.
  Socket* OldestStarted(const Host& host) {
    auto found = halfOpen_.find(host);
    if (found == halfOpen_.end()) return nullptr;
    for (const Key& key : found->second) {
      Socket* socket = Find(key.address, key.id);
      if (socket != nullptr && socket->owner != nullptr) return socket;
    }
    return nullptr;
  }
  // Drops the host's sockets that are gone or no longer half-open.
  void Prune(const Host& host) {
    auto found = halfOpen_.find(host);
    if (found == halfOpen_.end()) return;
    std::deque<Key>& keys = found->second;
    for (auto it = keys.begin(); it != keys.end();) {
      const Socket* socket = Find(it->address, it->id);
      if (socket != nullptr && socket->IsHalfOpen()) {
        ++it;
        continue;
      }
      shares_.Remove(host, it->serial);
      it = keys.erase(it);
    }
    if (keys.empty()) halfOpen_.erase(found);
  }

  // Oldest first; checked against the table when counted.
  std::map<Host, std::deque<Key>> halfOpen_;
  Shares shares_{{kHalfOpenPerHost, kHalfOpenTotal}, Shares::AtShare::kRefuse};
  uint64_t nextSerial_ = 0;
  int64_t prunedAtMs_ = 0;
};

#pragma once

#include <cstdint>
#include <vector>

#include "net/UtpAddress.h"

// The sockets of one engine context by (peer address, receive connection
// id): 79 hash chains linked by index through one entry array, freed entries
// reused. Shared by both engine generations; the owner's network thread only.
class UtpSocketTableBase {
 public:
  static constexpr uint32_t kBuckets = 79;

  static uint32_t Hash(const UtpAddress& address, uint32_t id);

  UtpSocketTableBase();
  void* Find(const UtpAddress& address, uint32_t id) const;
  // The caller keeps keys unique.
  void Insert(const UtpAddress& address, uint32_t id, void* value);
  // False when the key is not held.
  bool Erase(const UtpAddress& address, uint32_t id);
  uint32_t Count() const { return count_; }
  // The values held, in no particular order.
  std::vector<void*> Values() const;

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
};

template <class Socket>
class UtpSocketTable : private UtpSocketTableBase {
 public:
  using UtpSocketTableBase::Count;
  using UtpSocketTableBase::Erase;
  using UtpSocketTableBase::Hash;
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
};

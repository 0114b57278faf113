#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/UDPSocketManager.h"
#include "net/UDPSocketManagerIO.h"
#include "net/utp3/Context.h"
#include "util/posix/PosixThread.h"

// What a UDP manager gives its uTP3 context: the sockets' operations, the
// clock, random numbers, the log, threads with the network threads'
// affinity, the way back for datagrams that are not uTP3 (the foreign
// queue, whose flush wakes the network thread), and the network thread's
// wake-up when the engine has work for its service pass.
//
// Threads: as the interface says; the thread list only on the context's
// start and stop paths (the network thread).
class UDPSocketManager::Utp3CtxEventHandler final : public Utp3::ICtxEventHandler {
 public:
  // sockets: the worker sockets, then the extra ones; they and queue stay
  // the manager's and outlive the handler's use.
  Utp3CtxEventHandler(const std::vector<UdpSocket*>& sockets, UdpForeignQueue* queue,
                      std::function<void()> wake);
  ~Utp3CtxEventHandler() override;

  size_t SendBatch(size_t socketIndex, const Utp3::SockAddr& peer, mmsghdr* batch,
                   size_t count) override;
  bool SendTo(const Utp3::SockAddr& address, const uint8_t* data, size_t length) override;
  int64_t Now() override;
  void Log(const std::string& text) override;
  uint32_t Random() override;
  uint64_t StartThread(std::function<void()> body) override;
  void JoinThread(uint64_t handle) override;
  size_t ReceiveBatch(size_t socketIndex, mmsghdr* batch, size_t count, int64_t nowUs) override;
  bool WaitReadable(size_t socketIndex) override;
  void WaitWritable(size_t socketIndex, int timeoutMs) override;
  void OnForeignPacket(const sockaddr* source, const sockaddr* destination, const uint8_t* data,
                       size_t length) override;
  void FlushForeignPackets() override;
  void WakeReaders() override;
  void WakeOwner() override;

  UdpSocketIo& Io() { return io_; }
  size_t RunningThreads() const { return threads_.size(); }

 private:
  struct StartedThread {
    uint64_t handle = 0;
    PosixThread thread;
  };

  UdpSocketIo io_;
  UdpForeignQueue* const queue_;
  const std::function<void()> wake_;
  std::list<StartedThread> threads_;
  uint64_t nextHandle_ = 1;
};

#include "net/Utp3CtxEventHandler.h"

#include <signal.h>

#include <utility>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/Random.h"
#include "util/TimeBase.h"
#include "util/posix/ThreadAffinity.h"

namespace {

// The agent's stop and reload signals are for its main thread, not for the
// engine's workers.
void BlockAgentSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

UDPSocketManager::Utp3CtxEventHandler::Utp3CtxEventHandler(const std::vector<UdpSocket*>& sockets,
                                                           UdpForeignQueue* queue,
                                                           std::function<void()> wake)
    : io_(sockets), queue_(queue), wake_(std::move(wake)) {}

UDPSocketManager::Utp3CtxEventHandler::~Utp3CtxEventHandler() {
  // Threads the context never joined (it is stopped first) are joined here
  // rather than left running on a handler that is gone.
  io_.WakeReaders();
  for (StartedThread& started : threads_) started.thread.Join();
}

size_t UDPSocketManager::Utp3CtxEventHandler::SendBatch(size_t socketIndex, const Utp3::SockAddr&,
                                                        mmsghdr* batch, size_t count) {
  return io_.SendBatch(socketIndex, batch, count);
}

bool UDPSocketManager::Utp3CtxEventHandler::SendTo(const Utp3::SockAddr& address,
                                                   const uint8_t* data, size_t length) {
  UdpSocket* first = io_.GetSocket(0);
  if (first == nullptr) return false;
  return first->SendToRaw(data, length, 0, &address.generic, address.Length()) > 0;
}

int64_t UDPSocketManager::Utp3CtxEventHandler::Now() {
  return static_cast<int64_t>(GetMonotonicMicroseconds());
}

void UDPSocketManager::Utp3CtxEventHandler::Log(const std::string& text) {
  LogMessage(LogCategory::kNetwork, "UDP: uTP3: %S", text.c_str());
}

uint32_t UDPSocketManager::Utp3CtxEventHandler::Random() {
  uint32_t value = 0;
  RandomBytes(&value, sizeof(value));
  return value;
}

uint64_t UDPSocketManager::Utp3CtxEventHandler::StartThread(std::function<void()> body) {
  StartedThread& started = threads_.emplace_back();
  started.handle = nextHandle_++;
  started.thread.Start(
      [body = std::move(body)] {
        BlockAgentSignals();
        body();
      },
      nullptr, GetThreadAffinityMask(kNetworkThreadKind));
  return started.handle;
}

void UDPSocketManager::Utp3CtxEventHandler::JoinThread(uint64_t handle) {
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->handle != handle) continue;
    it->thread.Join();
    threads_.erase(it);
    return;
  }
}

size_t UDPSocketManager::Utp3CtxEventHandler::ReceiveBatch(size_t socketIndex, mmsghdr* batch,
                                                           size_t count, int64_t) {
  return io_.ReceiveBatch(socketIndex, batch, count);
}

bool UDPSocketManager::Utp3CtxEventHandler::WaitReadable(size_t socketIndex) {
  return io_.WaitReadable(socketIndex);
}

void UDPSocketManager::Utp3CtxEventHandler::WaitWritable(size_t socketIndex, int timeoutMs) {
  io_.WaitWritable(socketIndex, timeoutMs);
}

void UDPSocketManager::Utp3CtxEventHandler::OnForeignPacket(const sockaddr* source,
                                                            const sockaddr* destination,
                                                            const uint8_t* data, size_t length) {
  queue_->Push(source, destination, data, length);
}

void UDPSocketManager::Utp3CtxEventHandler::FlushForeignPackets() {
  queue_->Flush();
  if (wake_) wake_();
}

void UDPSocketManager::Utp3CtxEventHandler::WakeReaders() {
  io_.WakeReaders();
}

void UDPSocketManager::Utp3CtxEventHandler::WakeOwner() {
  if (wake_) wake_();
}

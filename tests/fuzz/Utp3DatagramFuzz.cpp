// The uTP3 engine fed a peer's datagrams (FuzzDatagrams.h) on a listening
// socket, and on a connection of its own when the options ask, with a fake
// clock and a platform that takes whatever is sent: every datagram goes
// through the receive thread's sorting, then each timer step runs what the
// engine's threads run (service pass, acknowledgements, dispatch, sends).

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzDatagrams.h"
#include "net/utp3/Context.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/Socket.h"
#include "net/utp3/threads/RecvMsgsRingSet.h"
#include "net/utp3/threads/RecvMsgsThread.h"
#include "net/utp3/threads/Thread.h"
#include "util/MemArena.h"

namespace {

class FuzzPlatform final : public Utp3::ICtxEventHandler {
 public:
  size_t SendBatch(size_t, const Utp3::SockAddr&, mmsghdr*, size_t count) override { return count; }
  bool SendTo(const Utp3::SockAddr&, const uint8_t*, size_t) override { return true; }
  int64_t Now() override { return now; }
  void Log(const std::string&) override {}
  uint32_t Random() override { return 0x1234; }
  uint64_t StartThread(std::function<void()>) override { return 0; }
  void JoinThread(uint64_t) override {}
  size_t ReceiveBatch(size_t, mmsghdr*, size_t, int64_t) override { return 0; }
  bool WaitReadable(size_t) override { return false; }
  void WaitWritable(size_t, int) override {}
  void OnForeignPacket(const sockaddr*, const sockaddr*, const uint8_t*, size_t) override {}
  void FlushForeignPackets() override {}
  void WakeReaders() override {}
  int64_t now = 1000000;
};

// Owner of the listening socket and of every connection: takes all data.
class FuzzOwner final : public Utp3::ISocketEventHandler {
 public:
  size_t OnReceive(const uint8_t*, size_t size) override { return size; }
  void OnWritable() override {}
  void OnError(int, const std::string&) override {}
  void OnAccept(const Utp3::SockAddr&, std::shared_ptr<Utp3::Socket> socket) override {
    accepted.push_back(std::move(socket));
  }
  void OnClosed() override {}
  std::vector<std::shared_ptr<Utp3::Socket>> accepted;
};

struct NoDelete {
  void operator()(Utp3::ISocketEventHandler*) const {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzPlatform platform;
  FuzzOwner owner;
  std::shared_ptr<Utp3::ISocketEventHandler> ownerHandle(&owner, NoDelete());
  Memory::MemoryLimit limit(uint64_t{1} << 30);
  Utp3::ContextConfig config;
  auto context = std::make_shared<Utp3::Context>(config, &limit, std::vector<uint16_t>{});
  context->SetEventHandler(&platform);
  const Utp3::SockAddr peers[2] = {Utp3::SockAddr::FromIpv4(0x0A000001, 7000),
                                   Utp3::SockAddr::FromIpv4(0x0A000001, 7001)};
  const Utp3::SockAddr local = Utp3::SockAddr::FromIpv4(0x0A000002, 3000);
  auto listener = context->CreateListenSocket(ownerHandle, Utp3::SocketConfig{});
  std::shared_ptr<Utp3::Socket> outgoing;
  if ((data[0] & 1) != 0) {
    outgoing = context->CreateOutgoingSocket(ownerHandle, peers[0], Utp3::SocketConfig{});
    if (outgoing) outgoing->Connect(peers[0]);
  }
  // Published before the receive thread's record exists: nothing waits.
  context->CheckTimeoutsAt(platform.now);
  Utp3::RecvMsgsRingSet rings(config, nullptr);
  auto receiver = std::make_shared<Utp3::RecvMsgsThread>(
      &context->Sockets(), [&platform] { return platform.now; }, &platform, rings);
  receiver->RefreshSockets();
  Utp3::ActiveSendThreads threads(nullptr, context->SendThreadCount());
  // Whole address records, as the receive rings hold them.
  Utp3::SockAddr source;
  Utp3::SockAddr destination = local;
  std::vector<uint8_t> copy;
  auto timers = [&](int64_t nowUs) {
    platform.now = nowUs;
    context->CheckTimeoutsAt(nowUs);
    // The receive thread sees what the pass published before the next.
    receiver->RefreshSockets();
    for (const auto& socket : context->Sockets().Master()) {
      if (socket->IsListening()) continue;
      socket->Receives().MoveReady();
      socket->GenerateAcks(nowUs);
      socket->Dispatch(nowUs, threads);
      for (size_t i = 0; i < socket->BatchCount(); ++i) {
        Utp3::SendThreadBatch* batch = socket->MadeBatch(i);
        if (batch == nullptr) continue;
        size_t count = 0;
        batch->PendingRun(count);
        if (count > 0) batch->Consumed(count);
      }
    }
  };
  FuzzDatagramRecords(data, size, platform.now,
                      {[&](int peer, std::span<const uint8_t> datagram) {
                         copy.assign(datagram.begin(), datagram.end());
                         source = peers[peer];
                         Utp3::RecvMsgEntry entry{reinterpret_cast<uint8_t*>(&source),
                                                  reinterpret_cast<uint8_t*>(&destination),
                                                  copy.data(), copy.size()};
                         receiver->ProcessBatch(&entry, 1, platform.now);
                       },
                       timers});
  timers(platform.now + 20000);
  // The sockets go with the context; none is removed while the receive
  // thread's record could hold it.
  receiver.reset();
  owner.accepted.clear();
  return 0;
}

// A tunnel fed a peer's byte stream in pieces: the header parser, the opens
// with their share ids, the sockets the owner keeps (reading through small
// buffers) and the skips must take any input without a crash or a leak.
// The first byte picks the header version, the owner's answer and the cut.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/RunContext.h"
#include "net/ConnectionPool.h"
#include "net/TunnelConnectionImpl.h"

namespace {

class FuzzWire : public TerminalDataPipe {
 public:
  explicit FuzzWire(ConnectionPool* pool)
      : TerminalDataPipe(pool, SockAddr(), TRANSPORT::TCP, false) {
    StartActivityClock();
  }
  bool Write(PacketSpan&&) override { return GetState() <= kReady; }
  bool Write(std::span<const uint8_t>) override { return GetState() <= kReady; }
  bool Flush() override { return true; }
};

// Reads through a 3-byte buffer left with the socket.
class FuzzReader : public DataPipe {
 public:
  using DataPipe::DataPipe;
  void Offer(SocketPipe::WriteContinue* record) {
    *record = SocketPipe::WriteContinue::Calling<FuzzReader, &FuzzReader::Offer>(
        std::span<uint8_t>(buffer_), this);
  }
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>*,
                           SocketPipe::WriteContinue* next) override {
    Offer(next);
  }

 private:
  uint8_t buffer_[3] = {};
};

class FuzzListener : public TunnelConnectionListener {
 public:
  explicit FuzzListener(bool keep) : keep_(keep) {}
  void OnTunnelError(TunnelConnection*) override {}
  bool OnTunnelSocketAccepted(TunnelConnection* tunnel, TunnelledSocket* socket,
                              TunnelCommand) override {
    if (!keep_) return false;
    auto* reader = new FuzzReader(tunnel->GetPool());
    reader->BindWithNextNT(socket);
    readers.push_back(reader);
    return true;
  }
  std::vector<FuzzReader*> readers;

 private:
  bool keep_;
};

class FuzzConfig : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& function) override {
    queue.push_back(std::move(function));
    return true;
  }
  bool IsRunning() override { return true; }
  void AddTimer(std::shared_ptr<ThreadTimer>) override {}
  bool IsOwnThread() override { return true; }
  std::deque<std::function<void()>> queue;
};

struct FuzzNetwork {
  FuzzNetwork() : pool("fuzz", 0, false, 1000) {}
  void Settle() {
    for (int pass = 0; pass < 1000; ++pass) {
      const bool posted = pool.HasPostedFunctions();
      if (posted) pool.RunPostedFunctions();
      pool.RunWrites();
      const bool core = !config.queue.empty();
      while (!config.queue.empty()) {
        std::function<void()> function = std::move(config.queue.front());
        config.queue.pop_front();
        function();
      }
      if (!posted && !core) return;
    }
  }
  FuzzConfig config;
  ConnectionPool pool;
};

template <typename Traits>
void FuzzTunnel(const uint8_t* data, size_t size, bool keep, size_t cut) {
  FuzzNetwork network;
  FuzzListener listener(keep);
  auto* check = new DataPipe(&network.pool);
  auto* wire = new FuzzWire(&network.pool);
  check->BindWithNext(wire);
  check->StackInitialized();
  network.Settle();
  wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  TunnelConnection::Peers peers{PeerID::NewRandom(), PeerID::NewRandom(), 0x04000000};
  auto* tunnel = new TunnelConnectionImpl<Traits>(&network.pool, network.config,
                                                  std::make_shared<RunContext>(), peers, &listener,
                                                  30, 100, SockAddr(), false);
  tunnel->StackInitialized(check, [] {});
  network.Settle();
  check->DeletePipePtr();
  for (size_t at : {size_t{0}, cut}) {
    const size_t end = at == 0 ? cut : size;
    std::vector<uint8_t> piece(data + at, data + end);
    wire->DeliverReceived(std::span<uint8_t>(piece));
    network.Settle();
  }
  tunnel->DeletePipePtr();
  network.Settle();
  for (FuzzReader* reader : listener.readers) reader->DeletePipePtr();
  network.Settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  ++data;
  --size;
  const size_t cut = size == 0 ? 0 : (choice >> 2) % (size + 1);
  if ((choice & 1) != 0) {
    FuzzTunnel<TunnelConnectionVersion2Traits>(data, size, (choice & 2) != 0, cut);
  } else {
    FuzzTunnel<TunnelConnectionVersion1Traits>(data, size, (choice & 2) != 0, cut);
  }
  return 0;
}

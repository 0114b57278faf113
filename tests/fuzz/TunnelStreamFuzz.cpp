// A tunnel fed a peer's byte stream in pieces: the header parser, the opens
// with their share ids, the sockets the owner keeps (reading through small
// buffers) and the skips must take any input without a crash or a leak.
// The first byte picks the header version, the owner's answer, whether the
// stream first passes a tunnel check (a framed handshake, then the tunnel
// bytes it keeps and hands over) and the cut.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "FuzzNetwork.h"
#include "core/RunContext.h"
#include "net/ConnectionPool.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "util/BencodedDict.h"

namespace {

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

template <typename Traits>
TunnelConnection* MakeFuzzTunnel(FuzzNetwork& network, FuzzListener& listener) {
  TunnelConnection::Peers peers{PeerID::NewRandom(), PeerID::NewRandom(), 0x04000000};
  return new TunnelConnectionImpl<Traits>(&network.pool, network.config,
                                          std::make_shared<RunContext>(), peers, &listener, 30, 100,
                                          SockAddr(), false);
}

// The calling side of a check: any reply builds the tunnel on it.
template <typename Traits>
class FuzzCheckOwner : public TunnelCheckConnectionCallback {
 public:
  FuzzCheckOwner(FuzzNetwork& network, FuzzListener& listener)
      : network_(network), listener_(listener) {}
  void OnTunnelCheckData(TunnelCheckConnection*) override {}
  void OnTunnelCheckReply(TunnelCheckConnection*, const BencodedDict&) override {
    if (check == nullptr || tunnel != nullptr) return;
    tunnel = MakeFuzzTunnel<Traits>(network_, listener_);
    tunnel->StackInitialized(check, [] {});
  }
  void OnTunnelCheckConnected(TunnelCheckConnection*) override {}
  void OnTunnelCheckError(TunnelCheckConnection*, const DataPipeError&) override {}

  std::shared_ptr<TunnelCheckConnection> check;
  TunnelConnection* tunnel = nullptr;

 private:
  FuzzNetwork& network_;
  FuzzListener& listener_;
};

template <typename Traits>
void FuzzTunnel(const uint8_t* data, size_t size, bool keep, bool throughCheck, size_t cut) {
  FuzzNetwork network;
  FuzzListener listener(keep);
  FuzzCheckOwner<Traits> owner(network, listener);
  auto* wire = new FuzzWire(&network.pool);
  DataPipe* check = nullptr;
  if (throughCheck) {
    owner.check = std::shared_ptr<TunnelCheckConnection>(
        new TunnelCheckConnection(&network.pool, network.config, &owner, PeerID::NewRandom(),
                                  PeerID(), 30),
        &DataPipe::Delete);
    check = owner.check.get();
  } else {
    check = new DataPipe(&network.pool);
  }
  check->BindWithNext(wire);
  check->StackInitialized();
  network.Settle();
  wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  network.Settle();
  if (!throughCheck) {
    owner.tunnel = MakeFuzzTunnel<Traits>(network, listener);
    owner.tunnel->StackInitialized(check, [] {});
    network.Settle();
    check->DeletePipePtr();
  }
  FuzzDeliverInTwoReads(network, wire, data, size, cut);
  owner.check.reset();
  if (owner.tunnel != nullptr) owner.tunnel->DeletePipePtr();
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
  const size_t cut = size == 0 ? 0 : (choice >> 3) % (size + 1);
  const bool keep = (choice & 2) != 0;
  const bool throughCheck = (choice & 4) != 0;
  if ((choice & 1) != 0) {
    FuzzTunnel<TunnelConnectionVersion2Traits>(data, size, keep, throughCheck, cut);
  } else {
    FuzzTunnel<TunnelConnectionVersion1Traits>(data, size, keep, throughCheck, cut);
  }
  return 0;
}

// The UTP2 engine fed a peer's datagrams (FuzzDatagrams.h), as the acceptor
// of every connect request and, when the options ask, as the connector of a
// connection of its own, with a fake clock: each timer step writes to every
// connection and runs the engine's timers, pacing and acknowledgements.

#include <cstdint>
#include <vector>

#include "FuzzDatagrams.h"
#include "FuzzOlderUtp.h"
#include "net/Utp2Engine.h"

namespace {

using Platform = FuzzOlderUtpPlatform;
using Live = FuzzOlderUtpSockets<UTP2Socket>;

uint64_t OnAccept(utp_callback_arguments* args) {
  Live::live.push_back(args->socket2);
  return 0;
}

uint64_t OnState(utp_callback_arguments* args) {
  if (args->state == UTP2_STATE_DESTROYING) Live::Forget(args->socket2);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::atomic<uint32_t> packetSize{1400};
  struct_utp2_context* context = Utp2Engine::CreateContext(&packetSize);
  Utp2Engine::SetCallback(context, UTP2_SENDTO, Platform::SendTo);
  Utp2Engine::SetCallback(context, UTP2_ON_READ, Platform::Read);
  Utp2Engine::SetCallback(context, UTP2_ON_ACCEPT, OnAccept);
  Utp2Engine::SetCallback(context, UTP2_ON_STATE_CHANGE, OnState);
  Utp2Engine::SetCallback(context, UTP2_ON_ERROR, Platform::Ignore);
  Utp2Engine::SetCallback(context, UTP2_GET_MILLISECONDS, Platform::Milliseconds);
  Utp2Engine::SetCallback(context, UTP2_GET_MICROSECONDS, Platform::Microseconds);
  Utp2Engine::SetCallback(context, UTP2_GET_RANDOM, Platform::Random);
  Platform::nowUs = 1000000;
  Live::live.clear();
  const sockaddr_in peers[2] = {FuzzOlderUtpAddress(0x0A000001, 7000),
                                FuzzOlderUtpAddress(0x0A000001, 7001)};
  if ((data[0] & 1) != 0) {
    UTP2Socket* socket = Utp2Engine::CreateSocket(context);
    if (Utp2Engine::OpenConnection(socket, reinterpret_cast<const sockaddr*>(&peers[0]),
                                   sizeof(peers[0])) == 0)
      Live::live.push_back(socket);
  }
  static const std::vector<uint8_t> payload(3000, 0x5A);
  FuzzDatagramRecords(data, size, Platform::nowUs,
                      {[&](int peer, std::span<const uint8_t> datagram) {
                         Utp2Engine::ProcessDatagram(
                             context, datagram.data(), datagram.size(),
                             reinterpret_cast<const sockaddr*>(&peers[peer]), sizeof(peers[peer]));
                       },
                       [&](int64_t) {
                         const std::vector<UTP2Socket*> sockets = Live::live;
                         for (UTP2Socket* socket : sockets)
                           Utp2Engine::Write(socket, payload.data(), payload.size());
                         Utp2Engine::CheckTimeouts(context);
                       }});
  Utp2Engine::DestroyContext(context);
  Live::live.clear();
  return 0;
}

// The generation-1 uTP engine fed a peer's datagrams (FuzzDatagrams.h), as
// the acceptor of every connect request and, when the options ask, as the
// connector of a connection of its own, with a fake clock: each timer step
// writes to every connection, runs the time-outs and the deferred
// acknowledgements.

#include <cstdint>
#include <vector>

#include "FuzzDatagrams.h"
#include "FuzzOlderUtp.h"
#include "net/UtpEngine.h"

namespace {

using Platform = FuzzOlderUtpPlatform;
using Live = FuzzOlderUtpSockets<UtpSocket>;

uint64_t OnAccept(utp_callback_arguments* args) {
  Live::live.push_back(args->socket);
  return 0;
}

uint64_t OnState(utp_callback_arguments* args) {
  if (args->state == UTP_STATE_DESTROYING) Live::Forget(args->socket);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::atomic<uint32_t> packetSize{1400};
  UtpContext* context = UtpEngine::CreateContext(&packetSize);
  UtpEngine::SetCallback(context, UTP_SENDTO, Platform::SendTo);
  UtpEngine::SetCallback(context, UTP_ON_READ, Platform::Read);
  UtpEngine::SetCallback(context, UTP_GET_READ_BUFFER_SIZE, Platform::Ignore);
  UtpEngine::SetCallback(context, UTP_ON_ACCEPT, OnAccept);
  UtpEngine::SetCallback(context, UTP_ON_STATE_CHANGE, OnState);
  UtpEngine::SetCallback(context, UTP_ON_ERROR, Platform::Ignore);
  UtpEngine::SetCallback(context, UTP_GET_MILLISECONDS, Platform::Milliseconds);
  UtpEngine::SetCallback(context, UTP_GET_MICROSECONDS, Platform::Microseconds);
  UtpEngine::SetCallback(context, UTP_GET_RANDOM, Platform::Random);
  Platform::nowUs = 1000000;
  Live::live.clear();
  const sockaddr_in peers[2] = {FuzzOlderUtpAddress(0x0A000001, 7000),
                                FuzzOlderUtpAddress(0x0A000001, 7001)};
  const sockaddr_in local = FuzzOlderUtpAddress(0x0A000002, 3000);
  if ((data[0] & 1) != 0) {
    UtpSocket* socket = UtpEngine::CreateSocket(context);
    if (UtpEngine::OpenConnection(socket, reinterpret_cast<const sockaddr*>(&peers[0]),
                                  sizeof(peers[0])) == 0)
      Live::live.push_back(socket);
  }
  static const std::vector<uint8_t> payload(3000, 0x5A);
  FuzzDatagramRecords(data, size, Platform::nowUs,
                      {[&](int peer, std::span<const uint8_t> datagram) {
                         UtpEngine::ProcessDatagram(
                             context, datagram.data(), datagram.size(),
                             reinterpret_cast<const sockaddr*>(&peers[peer]), sizeof(peers[peer]),
                             reinterpret_cast<const sockaddr*>(&local), sizeof(local));
                       },
                       [&](int64_t) {
                         const std::vector<UtpSocket*> sockets = Live::live;
                         for (UtpSocket* socket : sockets)
                           UtpEngine::Write(socket, payload.data(), payload.size());
                         UtpEngine::CheckTimeouts(context);
                         UtpEngine::IssueDeferredAcks(context);
                       }});
  UtpEngine::DestroyContext(context);
  Live::live.clear();
  return 0;
}

/*
 * Lets a test drive one context and its sockets step by step, with no network and a clock that
 * starts at 0. The fixture wires the context to a recording fake handler, puts sockets straight
 * into a chosen state and builds raw packets to feed them. What the sockets report back collects
 * in their owners' counters and lists, and what they send is taken from the handler.
 */
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "net/utp3/Context.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/Socket.h"
#include "net/utp3/SocketState.h"
#include "tests/net/utp3/FakeCtxHandler.h"
#include "util/MemArena.h"

namespace utp3test {

// What a socket told its owner.
class RecordingOwner final : public Utp3::ISocketEventHandler {
 public:
  size_t OnReceive(const uint8_t*, size_t size) override {
    // Counts what was offered, not what was taken: with takeAll off, 10 bytes offered twice make
    // 20.
    received += size;
    return takeAll ? size : 0;
  }
  void OnWritable() override { ++writable; }
  void OnError(int code, const std::string& message) override {
    errors.push_back(code);
    lastMessage = message;
    // The member still holds the socket after its removal, so the object outlives this callback.
    if (removeOnError && context != nullptr && socket) context->RemoveSocket(socket);
  }
  void OnAccept(const Utp3::SockAddr&, std::shared_ptr<Utp3::Socket> accepted) override {
    this->accepted.push_back(std::move(accepted));
  }
  void OnClosed() override { ++closed; }

  size_t received = 0;
  bool takeAll = true;
  int writable = 0;
  int closed = 0;
  std::vector<int> errors;
  std::string lastMessage;
  std::vector<std::shared_ptr<Utp3::Socket>> accepted;
  bool removeOnError = false;
  Utp3::Context* context = nullptr;
  std::shared_ptr<Utp3::Socket> socket;
};

// A context without threads on a recording fake platform whose clock the
// test moves.
struct EngineFixture {
  explicit EngineFixture(Utp3::ContextConfig config = {}, std::vector<uint16_t> ports = {})
      : handler(nullptr, 3000),
        limit(uint64_t{1} << 30),
        context(std::make_shared<Utp3::Context>(config, &limit, std::move(ports))) {
    handler.SetNow(0);
    handler.SetRecording(true);
    context->SetEventHandler(&handler);
  }
  ~EngineFixture() {
    // The owners and their sockets hold each other.
    for (auto& owner : owners) {
      // Runs before the members are destroyed, so the context still exists when these references
      // go.
      owner->socket = nullptr;
      owner->accepted.clear();
    }
  }

  std::shared_ptr<RecordingOwner> NewOwner() {
    owners.push_back(std::make_shared<RecordingOwner>());
    // A raw pointer, which does not keep the context alive.
    owners.back()->context = context.get();
    return owners.back();
  }
  // A connection to peer in the given state, with a recording owner.
  std::shared_ptr<Utp3::Socket> SocketIn(Utp3::SocketState::Index state,
                                         std::shared_ptr<RecordingOwner>& owner) {
    owner = NewOwner();
    auto socket = context->CreateOutgoingSocket(owner, peer, Utp3::SocketConfig{});
    owner->socket = socket;
    if (state == Utp3::SocketState::kListen)
      socket->Listen();
    else
      socket->SetState(Utp3::SocketState::Get(state));
    // Forgets any OnWritable that the set-up caused, so a test counts from zero.
    owner->writable = 0;
    return socket;
  }
  std::vector<FakeCtxHandler::Datagram> Sent() { return handler.TakeSent(); }

  static std::vector<uint8_t> Packet(Utp3::PktType type, uint16_t id, uint32_t sequence) {
    std::vector<uint8_t> packet(64, 0);
    switch (type) {
      case Utp3::PktType::Syn:
      case Utp3::PktType::SynAck:
        packet.resize(Utp3::WriteHandshake(packet.data(), type, id, sequence, 1472, 0, {}));
        break;
      case Utp3::PktType::Data:
        Utp3::WriteDataHeader(packet.data(), id, sequence, 10);
        // The 16 header bytes, as in the default case, and a payload of 10 zero bytes.
        packet.resize(26);
        break;
      default: {
        Utp3::PacketHeader header;
        header.type = static_cast<uint8_t>(type);
        header.connectionId = id;
        header.sequence = sequence;
        header.Write(packet.data());
        packet.resize(16);
      }
    }
    return packet;
  }

  // The handler and limit stand before the context, which keeps pointers to them: they are built
  // first and destroyed last.
  FakeCtxHandler handler;
  Memory::MemoryLimit limit;
  std::shared_ptr<Utp3::Context> context;
  Utp3::SockAddr peer = Utp3::SockAddr::FromIpv4(0x0A000002, 4000);
  std::vector<std::shared_ptr<RecordingOwner>> owners;
};

}  // namespace utp3test

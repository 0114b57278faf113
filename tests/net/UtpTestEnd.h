/*
 * Runs two engines against each other in one thread on simulated time. RunUtpLink steps the link's
 * clock, hands due datagrams to the end they are addressed to, then ticks and pumps both ends;
 * what an engine sends comes back through SendTo into the link. The callbacks are static and find
 * their end through the context's owner pointer, so an end must stay at one address while its
 * context lives. ExpectUtpTransfer builds on this to check a whole connection, from connect to
 * both contexts being empty.
 */
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "UtpEngineTraits.h"
#include "UtpMemoryLink.h"
#include "net/Utp2Engine.h"
#include "net/UtpEngine.h"

// One engine at one end of a memory link, with the callbacks an owner
// installs, on the link's clock. Every datagram it sends is also kept in
// `sent`; what arrives is checked against the other end's pattern.
template <class Traits>
struct UtpTestEnd {
  using Context = typename Traits::Context;
  using Socket = typename Traits::Socket;

  // Borrowed, and must outlive the end: the clock callbacks and SendTo go through it.
  UtpMemoryLink* link = nullptr;
  int index = 0;
  int peerIndex = 1;
  bool forward = true;
  Context* context = nullptr;
  Socket* socket = nullptr;
  std::vector<std::vector<uint8_t>> sent;
  // Parallel to sent: entry i holds the flags of datagram i.
  std::vector<uint32_t> sentFlags;
  std::vector<int> states;
  std::vector<int> errors;
  std::vector<std::string> logs;
  uint32_t random = 0xBEEF;
  bool fixedRandom = true;
  // Bytes UTP_ON_READ takes per call.
  size_t readLimit = SIZE_MAX;
  // Also the stream offset of the next byte expected, which is why OnRead may advance it only by
  // what it took.
  uint64_t received = 0;
  uint64_t mismatches = 0;
  uint8_t peerSalt = 0;
  uint8_t salt = 0;
  uint64_t toWrite = 0;
  uint64_t written = 0;
  bool closeWhenWritten = false;
  bool closed = false;
  std::unique_ptr<UtpPatternSource> source;

  static UtpTestEnd* Of(utp_callback_arguments* args) {
    return static_cast<UtpTestEnd*>(Traits::OwnerOf(Traits::ContextOf(args)));
  }
  // Records first and forwards second, so with forward off a case can still inspect what the
  // engine sent while nothing reaches the link.
  static uint64_t SendTo(utp_callback_arguments* args) {
    UtpTestEnd* end = Of(args);
    end->sent.emplace_back(args->buf, args->buf + args->len);
    end->sentFlags.push_back(args->flags);
    if (end->forward)
      end->link->Send(end->index, end->peerIndex, args->buf, args->len, args->flags);
    return 1;
  }
  static uint64_t OnRead(utp_callback_arguments* args) {
    UtpTestEnd* end = Of(args);
    // Lowering args->len tells the engine how much was taken. With received at 1000, a limit of
    // 150 and 200 bytes offered, offsets 1000 to 1149 are checked and received becomes 1150.
    args->len = std::min(args->len, end->readLimit);
    for (size_t i = 0; i < args->len; ++i) {
      if (args->buf[i] != UtpPatternByte(end->received + i, end->peerSalt)) ++end->mismatches;
    }
    end->received += args->len;
    return 0;
  }
  static uint64_t OnAccept(utp_callback_arguments* args) {
    UtpTestEnd* end = Of(args);
    end->socket = Traits::SocketOf(args);
    Traits::SetOwner(end->socket, end);
    return 0;
  }
  static uint64_t OnState(utp_callback_arguments* args) {
    Of(args)->states.push_back(args->state);
    return 0;
  }
  static uint64_t OnError(utp_callback_arguments* args) {
    Of(args)->errors.push_back(args->error_code);
    return 0;
  }
  static uint64_t OnLog(utp_callback_arguments* args) {
    Of(args)->logs.emplace_back(reinterpret_cast<const char*>(args->buf), args->len);
    return 0;
  }
  static uint64_t Milliseconds(utp_callback_arguments* args) {
    return Of(args)->link->nowUs / 1000;
  }
  static uint64_t Microseconds(utp_callback_arguments* args) { return Of(args)->link->nowUs; }
  // Either the same value on each call, for predictable datagrams, or a counter scrambled by a
  // wrapping 32-bit multiply: 11 gives 26788981 and leaves 12 for the next call.
  static uint64_t Random(utp_callback_arguments* args) {
    UtpTestEnd* end = Of(args);
    return end->fixedRandom ? end->random : end->random++ * 2654435761u >> 7;
  }

  UtpTestEnd(UtpMemoryLink* memoryLink, int self, std::atomic<uint32_t>* packetSize)
      : link(memoryLink), index(self), peerIndex(1 - self), context(Traits::Create(packetSize)) {
    // The owner goes in before the callbacks, since each of them reaches its end through it.
    Traits::SetOwner(context, this);
    Traits::SetCallback(context, Traits::kSendTo, SendTo);
    Traits::SetCallback(context, Traits::kRead, OnRead);
    Traits::SetCallback(context, Traits::kAccept, OnAccept);
    Traits::SetCallback(context, Traits::kState, OnState);
    Traits::SetCallback(context, Traits::kError, OnError);
    Traits::SetCallback(context, Traits::kLog, OnLog);
    Traits::SetCallback(context, Traits::kMilliseconds, Milliseconds);
    Traits::SetCallback(context, Traits::kMicroseconds, Microseconds);
    Traits::SetCallback(context, Traits::kRandom, Random);
  }
  // The context goes while the members are still alive, so a callback made during the destruction
  // can still append to states or logs.
  ~UtpTestEnd() { Traits::Destroy(context); }
  UtpTestEnd(const UtpTestEnd&) = delete;
  UtpTestEnd& operator=(const UtpTestEnd&) = delete;

  int Receive(const std::vector<uint8_t>& bytes, int from) {
    return Traits::Receive(context, bytes, UtpMemoryLink::AddressOf(from),
                           UtpMemoryLink::AddressOf(index));
  }
  // false when the engine refused to start the connection.
  bool Connect() {
    socket = Traits::CreateSocket(context);
    Traits::SetOwner(socket, this);
    const sockaddr_in peer = UtpMemoryLink::AddressOf(peerIndex);
    return Traits::Open(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0;
  }
  void Pump() {
    if (socket == nullptr || closed) return;
    // Built on first use because salt is assigned after construction, as UtpTestPair does.
    if (source == nullptr) source = std::make_unique<UtpPatternSource>(salt);
    while (written < toWrite) {
      size_t n = 0;
      const uint8_t* chunk = source->At(written, toWrite, &n);
      const ssize_t taken = Traits::Write(socket, chunk, n);
      // The engine takes no more for now. written marks the first byte not taken, so the next Pump
      // offers from there.
      if (taken <= 0) break;
      written += static_cast<uint64_t>(taken);
    }
    // The toWrite check keeps an end with nothing to write from closing as soon as it has a
    // socket, as 0 == 0 would otherwise count as finished.
    if (closeWhenWritten && written == toWrite && toWrite != 0) CloseSocket();
  }
  // The socket pointer stays set afterwards; closed is what stops Pump from writing to it and a
  // second call from closing it again.
  void CloseSocket() {
    if (closed || socket == nullptr) return;
    Traits::Close(socket);
    closed = true;
  }
  // The number of sockets (and reset records) the context holds.
  int Tick() { return Traits::Tick(context); }
  bool Has(int state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

// Two ends of one generation, a to connect to b, each writing its own pattern.
template <class Traits>
struct UtpTestPair {
  UtpTestEnd<Traits> a;
  UtpTestEnd<Traits> b;
  UtpTestPair(UtpMemoryLink* link, std::atomic<uint32_t>* packetSize)
      : a(link, 0, packetSize), b(link, 1, packetSize) {
    a.fixedRandom = b.fixedRandom = false;
    a.random = 11;
    b.random = 977;
    // The salts are crossed, so each end checks for the other's pattern. As they differ, a
    // sender's own bytes coming back to it would mismatch at every offset.
    a.salt = b.peerSalt = 0x11;
    b.salt = a.peerSalt = 0x5A;
  }
};

// Moves the link's clock, delivering due datagrams and running both ends'
// timers and writers, until done() or the simulated deadline.
template <class Traits, class Done>
bool RunUtpLink(UtpMemoryLink& link, UtpTestPair<Traits>& pair, uint64_t seconds, Done done) {
  const uint64_t deadline = link.nowUs + seconds * 1000000;
  // Indexed by Datagram::to, so the ends' numbers on the link must be 0 and 1 in this order.
  UtpTestEnd<Traits>* ends[2] = {&pair.a, &pair.b};
  while (link.nowUs < deadline) {
    if (done()) return true;
    link.Step();
    UtpMemoryLink::Datagram datagram;
    while (link.PopDue(&datagram)) ends[datagram.to]->Receive(datagram.bytes, datagram.from);
    for (UtpTestEnd<Traits>* end : ends) {
      end->Tick();
      end->Pump();
    }
  }
  // The last step may have met the condition just as the deadline passed.
  return done();
}

// Hex text to bytes, for expected datagrams.
inline std::vector<uint8_t> UtpHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Stops before a lone last digit: "410a7" gives 0x41 and 0x0A, and the 7 is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Both ends write `bytes` at once over a link with the given faults, each
// reading the other's pattern byte-exact; then a closes, b sees the end of
// stream (state eofState) and closes, and both contexts end up empty.
struct UtpTransferCase {
  const char* what;
  uint32_t dropPerMille;
  uint32_t duplicatePerMille;
  uint64_t jitterUs;
  uint64_t bytes;
};

// A failed ASSERT returns from this function alone, so the caller's next case still runs. The
// closing is done by hand here, with closeWhenWritten left off, so that neither end closes before
// both have read everything.
template <class Traits>
void ExpectUtpTransfer(const UtpTransferCase& c, std::atomic<uint32_t>* packetSize, int eofState) {
  UtpMemoryLink link(3);
  link.dropPerMille = c.dropPerMille;
  link.duplicatePerMille = c.duplicatePerMille;
  link.jitterUs = c.jitterUs;
  UtpTestPair<Traits> pair(&link, packetSize);
  pair.a.toWrite = pair.b.toWrite = c.bytes;
  ASSERT_TRUE(pair.a.Connect());
  ASSERT_TRUE(RunUtpLink(link, pair, 3600,
                         [&] { return pair.a.received == c.bytes && pair.b.received == c.bytes; }))
      << c.what << ": a got " << pair.a.received << ", b got " << pair.b.received;
  EXPECT_EQ(pair.a.mismatches + pair.b.mismatches, 0u) << c.what;
  EXPECT_TRUE(pair.a.errors.empty() && pair.b.errors.empty()) << c.what;
  pair.a.CloseSocket();
  ASSERT_TRUE(RunUtpLink(link, pair, 60, [&] { return pair.b.Has(eofState); })) << c.what;
  pair.b.CloseSocket();
  // The condition ticks the contexts itself to get their counts, on top of the loop's own ticks; b
  // is ticked here only once a is empty.
  EXPECT_TRUE(RunUtpLink(link, pair, 60, [&] { return pair.a.Tick() == 0 && pair.b.Tick() == 0; }))
      << c.what;
  std::printf("%s: %llu bytes each way in %.1f s of link time\n", c.what,
              static_cast<unsigned long long>(c.bytes), static_cast<double>(link.nowUs) / 1e6);
}

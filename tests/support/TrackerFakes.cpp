/*
 * Lets a test play the tracker's side of a connection by hand. Connect gives a slot a message
 * socket bound to a wire and keeps raw pointers to both; ConnectSlot, FeedSlot and CloseSlot then
 * act on that wire and settle the network, so that the server has the news when they return. A
 * slot has to be opened before it is driven. The listener records what the server reports, and two
 * free functions add and strip the length prefix.
 */
#include "support/TrackerFakes.h"

#include <gtest/gtest.h>

#include <utility>

#include "util/Bencoding.h"
#include "util/BigEndian.h"

WiredTrackerServer::WiredTrackerServer(HandDrivenNetwork& network,
                                       std::shared_ptr<RunContext> runContext, IListener* listener,
                                       const SockAddr& ipv4, const SockAddr& ipv6, int64_t period)
    : Server(std::move(runContext), listener, period, ipv4, ipv6), network_(network) {}

Tracker::Server::Attempt WiredTrackerServer::Connect(const SockAddr& address, int slot) {
  if (!CanAttempt(address, slot)) return {};
  // Noted before the pool check, so an attempt without a running pool is listed too.
  opened.push_back(slot);
  if (!poolRunning) return {SocketPtr(), true};
  auto* socket = new SyncMessageSocket(&network_.Pool(), this, 30, network_.Config());
  // Slots 0 and 1 run over uTP, later ones over TCP.
  auto* wire = new WireEnd(&network_.Pool(), false, slot < 2 ? TRANSPORT::uTP : TRANSPORT::TCP);
  socket->BindWithNext(wire);
  wires_[slot] = {socket, wire};
  return {Hold(socket), true};
}

void WiredTrackerServer::OnConnectionDropped(SyncMessageSocket* socket) {
  // Pointers only: the wires of released sockets are gone.
  for (const auto& [slot, ends] : wires_) {
    if (ends.first == socket) dropped.push_back("slot " + std::to_string(slot));
  }
}

WireEnd& WiredTrackerServer::Wire(int slot) {
  // EXPECT_TRUE records the failure and goes on; at() then throws for a slot that was never
  // opened.
  EXPECT_TRUE(HasSocket(slot)) << "slot " << slot;
  return *wires_.at(slot).second;
}

void WiredTrackerServer::ConnectSlot(int slot) {
  network_.Settle();
  Wire(slot).Connect();
  network_.Settle();
}

void WiredTrackerServer::FeedSlot(int slot, const ByteVector& message) {
  const ByteVector frame = TrackerFrame(message);
  Wire(slot).Feed(std::span<const uint8_t>(frame.data(), frame.size()));
  network_.Settle();
}

void WiredTrackerServer::FeedSlot(int slot, const BencEntity& dictionary) {
  FeedSlot(slot, Bencoding::Serialize(dictionary));
}

void WiredTrackerServer::CloseSlot(int slot) {
  // As a socket end reports the tracker's close.
  Wire(slot).DataPipeRaiseError(DataPipeError::WithText(SE_CONNECTION_EOF, "", "closed by peer"));
  network_.Settle();
}

void WiredTrackerServer::RunTasks() {
  // Copies: a turn may replace or release the others.
  const auto retry = retryTimer_;
  const auto keepAlive = keepAliveTask_;
  const auto upgrade = upgradeTask_;
  // A task that this turn creates waits for the next call, as the pointers were taken before it.
  if (retry != nullptr) retry->OnTick();
  if (keepAlive != nullptr) keepAlive->OnTick();
  if (upgrade != nullptr) upgrade->OnTick();
  network_.Settle();
}

void RecordingTrackerListener::OnServerMessage(const std::shared_ptr<Tracker::Server>&,
                                               const BencEntity& dictionary) {
  events.push_back("message " + dictionary.ToSanitizedJson());
  // The event text above is sanitised; this copy keeps the dictionary itself for checks on its
  // values.
  messages.push_back(dictionary);
}

void RecordingTrackerListener::OnServerStateChanged(const std::shared_ptr<Tracker::Server>&,
                                                    int state, int slot) {
  events.push_back("state " + std::to_string(state) + " " + std::to_string(slot));
}

ByteVector TrackerFrame(const ByteVector& message) {
  uint8_t length[4];
  // The length leaves out its own four bytes: a 5-byte message becomes 9 bytes that start 00 00 00
  // 05.
  StoreBigEndian32(length, static_cast<uint32_t>(message.size()));
  ByteVector frame(length, sizeof(length));
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

std::vector<ByteVector> TrackerUnframe(const std::vector<uint8_t>& bytes) {
  std::vector<ByteVector> messages;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const uint32_t length = LoadBigEndian32(bytes.data() + at);
    at += 4;
    // A length beyond the bytes left fails the test and ends the loop; the messages before it are
    // still returned.
    if (at + length > bytes.size()) {
      ADD_FAILURE() << "a frame cut short";
      break;
    }
    messages.emplace_back(bytes.data() + at, length);
    at += length;
  }
  return messages;
}

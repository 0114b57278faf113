#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/TrackerServer.h"
#include "support/TunnelFakes.h"
#include "util/BencEntity.h"

// A tracker server whose connections are wires of a hand-driven network:
// each slot it opens gets a message socket over a WireEnd of the slot's
// transport, which the test connects, feeds and closes.
class WiredTrackerServer : public Tracker::Server {
 public:
  WiredTrackerServer(HandDrivenNetwork& network, std::shared_ptr<RunContext> runContext,
                     IListener* listener, const SockAddr& ipv4, const SockAddr& ipv6,
                     int64_t period = 300);

  // The wire of the slot's live socket (a failure when it has none).
  WireEnd& Wire(int slot);
  // Connects the slot's wire and lets the news reach the server.
  void ConnectSlot(int slot);
  // The tracker sends one framed message on the slot.
  void FeedSlot(int slot, const ByteVector& message);
  void FeedSlot(int slot, const BencEntity& dictionary);
  // The tracker closes the slot's connection (SE_CONNECTION_EOF).
  void CloseSlot(int slot);
  // Gives the retry timer and both tasks their per-second turn.
  void RunTasks();

  // Slots in the order in which Connect opened them.
  std::vector<int> opened;
  // False: Connect finds no running pool.
  bool poolRunning = true;
  std::vector<std::string> dropped;

 protected:
  Attempt Connect(const SockAddr& address, int slot) override;
  void OnConnectionDropped(SyncMessageSocket* socket) override;

 private:
  HandDrivenNetwork& network_;
  // The socket and wire each slot was last given.
  std::map<int, std::pair<SyncMessageSocket*, WireEnd*>> wires_;
};

// What a tracker server tells its owner: "state <state> <slot>" and
// "message <sanitised json>".
class RecordingTrackerListener : public Tracker::Server::IListener {
 public:
  void OnServerMessage(const std::shared_ptr<Tracker::Server>& server,
                       const BencEntity& dictionary) override;
  void OnServerStateChanged(const std::shared_ptr<Tracker::Server>& server, int state,
                            int slot) override;
  const int* GetPreferredSlot() override { return &preferred; }

  int preferred = 0;
  std::vector<std::string> events;
  // The dictionaries of the "message" events.
  std::vector<BencEntity> messages;
};

// The frame a tracker sends: a 4-byte big-endian length and the bytes.
ByteVector TrackerFrame(const ByteVector& message);
// The messages framed in bytes, as a tracker reads them.
std::vector<ByteVector> TrackerUnframe(const std::vector<uint8_t>& bytes);

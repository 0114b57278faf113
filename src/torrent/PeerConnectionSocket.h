#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/PeerFrameBudget.h"
#include "net/PipeConnection.h"
#include "torrent/PeerConnData.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerLoginData.h"
#include "torrent/PeerWire.h"

// The top pipe of a peer wire connection. On its pool's network thread it
// reads the handshake and the frames by exact-size requests straight into
// their final buffers (fixed words into the packet, piece data into a
// page-rounded shared buffer, other payloads into receive spans), checks
// every length before it allocates, and queues each message for the core
// thread in arrival order. A rule broken ends the stream: the error is
// raised on the socket and every later byte is read and thrown away.
// Frames sent before the peer's handshake has been delivered wait in the
// pre-login queue and follow what the listener writes on that delivery.
//
// Threads: reading, Disconnect and state reports on the network thread;
// construction, Send, the listener's calls, CloseMT and destruction on the
// core thread (the config's). The login and the version 1 rest are written
// by the network thread before the handshake's state change is queued and
// read by the core thread after it is delivered.
class PeerConnection::Socket final : public PipeConnection<PeerConnData::IncomingPkt> {
 public:
  // Payload bytes queued for the core thread and not yet taken, above which
  // the socket end below stops reading.
  static constexpr uint64_t kMaxUndeliveredBytes = uint64_t{64} << 20;
  // The disconnect reason of a payload past the peer's budget.
  static constexpr const char* kFramesOverBudget = "frames begun by the peer over budget";

  Socket(ConnectionPool* pool, bool incoming,
         DataPipeMessageThreadConfig& config = DataPipeMessageThreadConfig::Default());
  ~Socket() override;

  // Hands the read gate to the socket end below.
  void StartNT() override;
  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  // Core thread: a frame, sent at once once the delivered state is ready,
  // else queued until then. Handshakes go to SendMT directly.
  void Send(PacketSpan&& frame);
  void CloseMT(DataPipe* upper) override;
  // Network thread: ends the stream with SE_NET_STREAM_ERROR and reason.
  void Disconnect(const std::string& reason);

  // Core thread, once the handshake is delivered.
  bool IsVersion1() const { return version1_; }
  const PeerLoginData& Login() const { return login_; }
  const uint8_t* Version1Rest() const { return version1Rest_; }
  size_t QueuedBeforeLogin() const { return preLogin_.size(); }
  uint64_t UndeliveredBytes() const { return undelivered_.load(); }
  bool IsReadingHeld() const { return readGate_->load(); }

 protected:
  void OnStateMT(State state, const DataPipeError& error) override;
  bool OnPacketMT(PeerConnData::IncomingPkt& packet) override;

 private:
  enum class Step : uint8_t {
    kIdent,
    kLoginLength,
    kLogin,
    kVersion1Rest,
    kFrameHeader,
    kFixed,
    kPieceHeader,
    kPieceData,
    kPayload,
    kDiscard,
  };

  static void OnFilled(void* self, SocketPipe::WriteContinue* record);
  // Runs the step whose bytes have all arrived; it names the next read.
  void RunStep();
  void Expect(uint8_t* destination, size_t length, Step step);
  void ExpectFrameHeader() { Expect(header_, sizeof(header_), Step::kFrameHeader); }
  void OnIdent();
  void OnLoginLength();
  void OnHandshakeComplete();
  void OnFrameHeader();
  void OnFixed();
  void OnPieceHeader();
  void QueuePacket();
  // Holds bytes of the peer's budget of frames begun for the frame whose
  // payload is read next; past the budget the socket disconnects.
  bool TakeFrameBudget(uint64_t bytes);

  uint8_t ident_[PeerWire::kIdentSize] = {};
  uint8_t version1Rest_[PeerWire::kV1RestSize] = {};
  bool version1_ = false;
  uint8_t loginLength_[4] = {};
  PeerLoginData login_;
  uint8_t header_[PeerWire::kFrameHeaderSize] = {};
  uint8_t fixed_[12] = {};
  PeerConnData::IncomingPkt packet_;
  // The read in progress: what is still missing and the step to run then.
  std::span<uint8_t> want_;
  Step step_ = Step::kIdent;
  uint8_t scratch_[4096];
  std::vector<PacketSpan> preLogin_;
  // Written once by Disconnect before the error state is queued; read on
  // the core thread once that state is delivered.
  std::optional<DataPipeError> disconnectError_;
  // Raised by the network thread past kMaxUndeliveredBytes, lowered by the
  // core thread once it has taken enough; the socket end below reads it.
  std::atomic<uint64_t> undelivered_{0};
  std::shared_ptr<std::atomic<bool>> readGate_ = std::make_shared<std::atomic<bool>>(false);
  // The remote peer's budget, looked up at the first payload; the socket at
  // the chain's bottom stays.
  bool budgetFound_ = false;
  std::shared_ptr<PeerFrameBudget> budget_;
  PeerFrameHold frameHold_;
};

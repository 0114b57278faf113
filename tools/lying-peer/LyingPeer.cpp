// An agent of the folders its sync.conf names that lies in the piece
// exchange: it starts and syncs as the agent always does, but a pipe between
// each peer wire connection's socket and its tunnel lies for it, in one of
// two ways.
//
//   qm-lying-peer [--false-reports] <agent program> <agent options>
//
// Without an option it lies as a seeder: one byte of the data of every piece
// it sends on a connection a peer opened to it is flipped on the way out.
// Its own copy stays sound, so a peer's report of a bad piece finds nothing
// wrong here and it goes on serving.
//
// With --false-reports it lies as a receiver: every piece a peer sends it is
// kept from its own torrent and answered with a report that the piece is bad
// and a request for the same data again, on the connections it opens and on
// those opened to it alike. Its torrent never completes, so it never stops
// asking.
//
// The first argument after the option, the program it stands in for, is
// dropped, so that a test can put the tool in front of the command that
// starts an agent.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "../HostedAgent.h"
#include "core/SyncPeer.h"
#include "net/DataPipe.h"
#include "torrent/PeerWire.h"
#include "torrent/TorrentFile.h"
#include "transfer/BaseTransfer.h"
#include "util/BigEndian.h"
#include "util/FormatArgs.h"
#include "util/PacketBuffer.h"

namespace {

// Follows one direction of a peer wire stream: the handshake, then frames of
// a length and an id.
class WireFollower {
 public:
  // A piece frame: its index, its begin and the length of its data.
  struct Piece {
    uint32_t index = 0;
    uint32_t begin = 0;
    uint32_t length = 0;
  };

  // Walks bytes through the stream's steps. onData(at) for each piece whose
  // data begins at bytes[at]; onEnd(end, piece) where the handshake or a
  // frame ends before bytes[end], with the piece for a piece frame and null
  // for any other.
  template <typename OnData, typename OnEnd>
  void Walk(std::span<const uint8_t> bytes, OnData&& onData, OnEnd&& onEnd) {
    for (size_t at = 0; at < bytes.size();) {
      if (step_ == Step::kSkip || step_ == Step::kData) {
        if (step_ == Step::kData && remaining_ > 0 && !started_) {
          onData(at);
          started_ = true;
        }
        const size_t taken = std::min<uint64_t>(remaining_, bytes.size() - at);
        at += taken;
        remaining_ -= taken;
        if (remaining_ == 0) End(at, onEnd);
        continue;
      }
      word_[filled_++] = bytes[at++];
      if (filled_ < want_) continue;
      OnWord();
      if (ended_) End(at, onEnd);
    }
  }

  // Between two frames (or before the first byte of the handshake).
  bool AtBoundary() const {
    return filled_ == 0 && (step_ == Step::kLength || step_ == Step::kIdent);
  }

 private:
  enum class Step : uint8_t { kIdent, kLoginLength, kSkip, kLength, kId, kPieceHeader, kData };

  template <typename OnEnd>
  void End(size_t at, OnEnd&& onEnd) {
    const bool piece = step_ == Step::kData;
    ended_ = false;
    Expect(4, Step::kLength);
    onEnd(at, piece ? &piece_ : nullptr);
  }
  void Expect(size_t bytes, Step step) {
    want_ = bytes;
    filled_ = 0;
    step_ = step;
  }
  void Skip(uint64_t bytes, Step step) {
    remaining_ = bytes;
    filled_ = 0;
    step_ = step;
    if (bytes == 0) ended_ = true;
  }
  void OnWord() {
    switch (step_) {
      case Step::kIdent:
        if (std::memcmp(word_, PeerWire::kIdentV1, PeerWire::kIdentSize) == 0) {
          Skip(PeerWire::kV1RestSize, Step::kSkip);
        } else {
          Expect(4, Step::kLoginLength);
        }
        return;
      case Step::kLoginLength:
        Skip(LoadBigEndian32(word_), Step::kSkip);
        return;
      case Step::kLength:
        frameLength_ = LoadBigEndian32(word_);
        if (frameLength_ == 0) {
          ended_ = true;
        } else {
          Expect(1, Step::kId);
        }
        return;
      case Step::kId:
        if (word_[0] == PeerWire::VR_PIECE && frameLength_ > 1 + PeerWire::kPieceHeaderSize) {
          Expect(PeerWire::kPieceHeaderSize, Step::kPieceHeader);
        } else {
          Skip(frameLength_ - 1, Step::kSkip);
        }
        return;
      case Step::kPieceHeader:
        started_ = false;
        piece_ = Piece{LoadBigEndian32(word_), LoadBigEndian32(word_ + 4),
                       static_cast<uint32_t>(frameLength_ - 1 - PeerWire::kPieceHeaderSize)};
        Skip(piece_.length, Step::kData);
        return;
      case Step::kSkip:
      case Step::kData:
        return;
    }
  }

  Step step_ = Step::kIdent;
  uint8_t word_[PeerWire::kIdentSize] = {};
  size_t want_ = PeerWire::kIdentSize;
  size_t filled_ = 0;
  uint64_t remaining_ = 0;
  uint32_t frameLength_ = 0;
  bool started_ = false;
  bool ended_ = false;
  Piece piece_;
};

// Between a connection's socket and the tunnel's: what it does not change
// passes as it would without it.
class InterposedPipe : public DataPipe {
 public:
  using DataPipe::DataPipe;

  bool HasPendingWrites() const override {
    return GetLower() != nullptr && GetLower()->HasPendingWrites();
  }
  void SetReadGate(std::shared_ptr<const std::atomic<bool>> gate) override {
    if (GetLower() != nullptr) GetLower()->SetReadGate(std::move(gate));
  }
  uint64_t UnsentBytes() const override {
    return GetLower() != nullptr ? GetLower()->UnsentBytes() : 0;
  }
};

// The seeder's lie: follows what goes down and flips the first data byte of
// each piece frame, in a copy of the span that holds it (the data may be a
// slice of the agent's read buffer).
class FlippingPipe final : public InterposedPipe {
 public:
  using InterposedPipe::InterposedPipe;

  bool Write(PacketSpan&& span) override {
    const std::vector<size_t> flips = Follow(std::span<const uint8_t>(span.data, span.length));
    if (flips.empty()) return DataPipe::Write(std::move(span));
    PacketArea area = PacketBuffer::HeapAllocator(0)(span.length);
    std::memcpy(area.data, span.data, span.length);
    for (const size_t at : flips) area.data[at] ^= 0x5A;
    return DataPipe::Write(PacketSpan{area.data, span.length, std::move(area.owner)});
  }
  bool Write(std::span<const uint8_t> bytes) override {
    const std::vector<size_t> flips = Follow(bytes);
    if (flips.empty()) return DataPipe::Write(bytes);
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    for (const size_t at : flips) copy[at] ^= 0x5A;
    return DataPipe::Write(std::span<const uint8_t>(copy));
  }

 private:
  std::vector<size_t> Follow(std::span<const uint8_t> bytes) {
    std::vector<size_t> flips;
    sent_.Walk(
        bytes, [&flips](size_t at) { flips.push_back(at); },
        [](size_t, const WireFollower::Piece*) {});
    return flips;
  }

  WireFollower sent_;
};

// The receiver's lie: takes the socket's read hand-off (every received byte
// comes here, none goes to a read buffer the socket left below), passes on
// all but the piece frames, and answers each of those with VR_BAD_PIECE for
// its piece and VR_REQUEST for its data again. The answers go down between
// two of the socket's own frames.
class ReportingPipe final : public InterposedPipe {
 public:
  using InterposedPipe::InterposedPipe;

  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue*) override {
    const std::span<uint8_t> bytes = std::exchange(*received, {});
    size_t start = 0;
    received_.Walk(
        bytes, [](size_t) {},
        [&](size_t end, const WireFollower::Piece* piece) {
          held_.insert(held_.end(), bytes.begin() + static_cast<ptrdiff_t>(start),
                       bytes.begin() + static_cast<ptrdiff_t>(end));
          start = end;
          if (piece != nullptr) {
            Answer(*piece);
          } else {
            DeliverReceived(std::span<uint8_t>(held_));
          }
          held_.clear();
        });
    held_.insert(held_.end(), bytes.begin() + static_cast<ptrdiff_t>(start), bytes.end());
  }

  bool Write(PacketSpan&& span) override {
    Follow(std::span<const uint8_t>(span.data, span.length));
    const bool written = DataPipe::Write(std::move(span));
    WriteAnswers();
    return written;
  }
  bool Write(std::span<const uint8_t> bytes) override {
    Follow(bytes);
    const bool written = DataPipe::Write(bytes);
    WriteAnswers();
    return written;
  }

 private:
  void Answer(const WireFollower::Piece& piece) {
    uint8_t frames[PeerWire::kFrameHeaderSize + 4 + PeerWire::kFrameHeaderSize + 12];
    uint8_t* at = frames;
    PeerWire::WriteFrameHeader(at, PeerWire::VR_BAD_PIECE, 4);
    StoreBigEndian32(at + PeerWire::kFrameHeaderSize, piece.index);
    at += PeerWire::kFrameHeaderSize + 4;
    PeerWire::WriteFrameHeader(at, PeerWire::VR_REQUEST, 12);
    StoreBigEndian32(at + PeerWire::kFrameHeaderSize, piece.index);
    StoreBigEndian32(at + PeerWire::kFrameHeaderSize + 4, piece.begin);
    StoreBigEndian32(at + PeerWire::kFrameHeaderSize + 8, piece.length);
    answers_.insert(answers_.end(), frames, frames + sizeof(frames));
    WriteAnswers();
  }
  void WriteAnswers() {
    // Not inside a frame of the socket's, nor before its handshake is out.
    if (answers_.empty() || !sent_.AtBoundary() || !handshakeSent_ || GetLower() == nullptr) {
      return;
    }
    const std::vector<uint8_t> answers = std::exchange(answers_, {});
    DataPipe::Write(std::span<const uint8_t>(answers));
  }
  void Follow(std::span<const uint8_t> bytes) {
    sent_.Walk(
        bytes, [](size_t) {},
        [this](size_t, const WireFollower::Piece*) { handshakeSent_ = true; });
  }

  WireFollower received_;
  WireFollower sent_;
  bool handshakeSent_ = false;
  // A frame not yet whole, and answers waiting for the socket's frame to end.
  std::vector<uint8_t> held_;
  std::vector<uint8_t> answers_;
};

}  // namespace

int main(int argc, char** argv) {
  PrepareHostedAgentProcess();
  const bool falseReports = argc > 1 && std::string_view(argv[1]) == "--false-reports";
  const int first = falseReports ? 2 : 1;
  if (argc < first + 1) {
    PrintToStdout("usage: %s [--false-reports] <agent program> <agent options>\n", argv[0]);
    return 2;
  }
  if (falseReports) {
    BaseTransfer::SetPeerWireInterposer(
        [](ConnectionPool* pool) -> DataPipe* { return new ReportingPipe(pool); });
    TorrentFile::SetPeerConnector([](TorrentFile* torrent, const std::shared_ptr<SyncPeer>& peer) {
      return torrent->OpenTunnelConnection(
          peer, [](ConnectionPool* pool) -> DataPipe* { return new ReportingPipe(pool); });
    });
  } else {
    BaseTransfer::SetPeerWireInterposer(
        [](ConnectionPool* pool) -> DataPipe* { return new FlippingPipe(pool); });
  }
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + first + 1, argv + argc);
  args.push_back(nullptr);
  const int result = InitAgent(static_cast<int>(args.size() - 1), args.data());
  if (result != -1) {
    SyncManager::Destroy();
    return result;
  }
  return RunMainLoop(BuildRevisionText(), BuildVersionText());
}

// An agent of the folders its sync.conf names that lies in the piece
// exchange: it starts and syncs as the agent always does, but one byte of
// the data of every piece it sends on a peer wire connection a peer opened
// to it is flipped on the way out. Its own copy stays sound, so a peer's
// report of a bad piece finds nothing wrong here and it goes on serving.
//
//   qm-lying-peer <agent program> <agent options>
//
// The first argument, the program it stands in for, is dropped, so that a
// test can put the tool in front of the command that starts an agent.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "../HostedAgent.h"
#include "net/DataPipe.h"
#include "torrent/PeerWire.h"
#include "transfer/BaseTransfer.h"
#include "util/BigEndian.h"
#include "util/FormatArgs.h"
#include "util/PacketBuffer.h"

namespace {

// Between a connection's socket and the tunnel's: follows what goes down
// (the handshake, then frames of a length and an id) and flips the first
// data byte of each piece frame, in a copy of the span that holds it (the
// data may be a slice of the agent's read buffer).
class LyingPipe final : public DataPipe {
 public:
  explicit LyingPipe(ConnectionPool* pool) : DataPipe(pool) {}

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
  bool HasPendingWrites() const override {
    return GetLower() != nullptr && GetLower()->HasPendingWrites();
  }
  void SetReadGate(std::shared_ptr<const std::atomic<bool>> gate) override {
    if (GetLower() != nullptr) GetLower()->SetReadGate(std::move(gate));
  }
  uint64_t UnsentBytes() const override {
    return GetLower() != nullptr ? GetLower()->UnsentBytes() : 0;
  }

 private:
  enum class Step : uint8_t { kIdent, kLoginLength, kSkip, kLength, kId, kPieceHeader, kData };

  // Walks bytes through the stream's steps; the offsets of the bytes to
  // flip in them, one for each piece whose data begins there.
  std::vector<size_t> Follow(std::span<const uint8_t> bytes) {
    std::vector<size_t> flips;
    for (size_t at = 0; at < bytes.size();) {
      if (step_ == Step::kSkip || step_ == Step::kData) {
        if (step_ == Step::kData && remaining_ > 0 && !flipped_) {
          flips.push_back(at);
          flipped_ = true;
        }
        const size_t taken = std::min<uint64_t>(remaining_, bytes.size() - at);
        at += taken;
        remaining_ -= taken;
        if (remaining_ == 0) Expect(4, Step::kLength);
        continue;
      }
      word_[filled_++] = bytes[at++];
      if (filled_ < want_) continue;
      OnWord();
    }
    return flips;
  }
  void Expect(size_t bytes, Step step) {
    want_ = bytes;
    filled_ = 0;
    step_ = step;
  }
  void Skip(uint64_t bytes, Step step) {
    remaining_ = bytes;
    step_ = step;
    if (bytes == 0) Expect(4, Step::kLength);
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
          Expect(4, Step::kLength);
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
        flipped_ = false;
        Skip(frameLength_ - 1 - PeerWire::kPieceHeaderSize, Step::kData);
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
  bool flipped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  PrepareHostedAgentProcess();
  if (argc < 2) {
    PrintToStdout("usage: %s <agent program> <agent options>\n", argv[0]);
    return 2;
  }
  BaseTransfer::SetPeerWireInterposer(
      [](ConnectionPool* pool) -> DataPipe* { return new LyingPipe(pool); });
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  args.push_back(nullptr);
  const int result = InitAgent(static_cast<int>(args.size() - 1), args.data());
  if (result != -1) {
    SyncManager::Destroy();
    return result;
  }
  return RunMainLoop(BuildRevisionText(), BuildVersionText());
}

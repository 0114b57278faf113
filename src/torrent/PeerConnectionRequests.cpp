// A peer wire connection's chunk requests: the refill within the peer's
// request limit and a byte limit that follows the measured speed, and the
// answers (VR_PIECE, VR_REJECT) taken to the torrent.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/AlignedBuf.h"
#include "core/CoreClock.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/FilesControllerListener.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/DownloadProgress.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWire.h"
#include "torrent/TorrentFile.h"
#include "util/BigEndian.h"

namespace {

constexpr size_t kRequestFrameSize = 17;
constexpr size_t kRequestHeadroom = 40;

double RequestsClamp(double value, double low, double high) {
  return std::min(std::max(value, low), high);
}

}  // namespace

uint64_t PeerConnection::MinQueueBytes() const {
  const auto least = static_cast<uint64_t>(Settings().GetInt(TransferSettings::kPeerMinQueue));
  if (torrent_ == nullptr || !torrent_->IsRangeMode()) return least;
  return std::max(least, torrent_->GetRangeSpanField() * torrent_->GetPieceSize());
}

void PeerConnection::RequestChunks() {
  if (torrent_ == nullptr || torrent_->GetState() != TorrentFile::DOWNLOAD || noDownload_ ||
      (flags_ & kInterested) == 0) {
    return;
  }
  const double lowat = RequestsClamp(Settings().GetDouble(TransferSettings::kPeerPendingLowat), 0.1, 1);
  const auto countMark =
      std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(requestLimit_) * lowat));
  // In range mode a received chunk waits in its range's reserved cache entry
  // until the whole range is written, so counting it against the peer's
  // request limit would stall any range of more chunks than that limit; the
  // byte limit, at least one range, bounds what such chunks hold.
  const uint64_t outstanding = pending_.size() + (torrent_->IsRangeMode() ? 0 : received_.size());
  if (outstanding >= countMark) return;
  const uint64_t byteMark =
      std::max(static_cast<uint64_t>(static_cast<double>(byteLimit_) * lowat), MinQueueBytes());
  if (pendingBytes_ >= byteMark) return;
  if (pendingBytes_ >= byteLimit_) return;
  if (peer_ != nullptr && peer_->IsChoked()) return;
  // What is asked lands in the disk queue: what this connection has asked
  // (or holds unwritten) and the queue stay within its bound together,
  // however large the measured speed makes the byte limit. Not a pause of
  // the byte limit: each write that completes asks again (ForgetChunk). At
  // the bound only the rest of pieces whose buffers it counts already is
  // asked: they complete, and their hashes give the room back.
  // A torrent that holds no counted piece may still start one at the
  // bound: pieces another torrent's silent peer keeps unfinished would
  // otherwise stop every download, and one piece a torrent is what the
  // download window lets past the bound.
  const uint64_t room = torrent_->DiskWriteQueueRoom();
  const bool atBound = torrent_->IsDiskWriteQueueFull() || pendingBytes_ >= room;
  const bool heldOnly = atBound && torrent_->HoldsCachedPieces();
  uint64_t rate = 0;
  if (peer_ != nullptr) {
    peer_->GetRateMeter().Update();
    rate = peer_->GetRateMeter().GetRateA();
  }
  requestBatch_.clear();
  // In 64 bits: a range of 2 GiB or more (a large write aggregation) makes
  // a byte limit that a 32-bit budget would turn negative or zero, and no
  // request would go out again.
  auto byteBudget =
      static_cast<int64_t>(std::min({byteLimit_ - pendingBytes_,
                                     heldOnly  ? UINT64_MAX
                                     : atBound ? std::max<uint64_t>(torrent_->GetPieceSize(), 1)
                                               : room - pendingBytes_,
                                     static_cast<uint64_t>(INT64_MAX)}));
  const uint64_t countBudget =
      requestLimit_ > static_cast<int64_t>(outstanding)
          ? static_cast<uint64_t>(requestLimit_) - outstanding
          : 0;
  const std::shared_ptr<PeerConnection> self = Self();
  const auto take = [this](ChunkID::Key&& key) { requestBatch_.push_back(key); };
  if (heldOnly) {
    torrent_->PickChunksOfHeldPieces(self, remoteBits_.data(), take, byteBudget, countBudget);
    if (requestBatch_.empty()) return;
  }
  const uint64_t chosen =
      heldOnly
          ? requestBatch_.size()
          : torrent_->PickChunks(self, remoteBits_.data(), take, byteBudget, countBudget,
                                 lastRequestedPiece_, peerMaxRequest_, rate,
                                 std::vector<uint64_t>(recentHaves_.begin(), recentHaves_.end()));
  if (chosen == 0) {
    // Nothing to ask for: requests pause until the next tick or chunk.
    byteLimit_ = 0;
    return;
  }
  if (requestBatch_.size() < chosen) ASSERT_FAILED();
  const size_t count = std::min<size_t>(requestBatch_.size(), chosen);
  if (socket_ == nullptr) return;
  PacketSpan span = socket_->AllocSendSpan(count * kRequestFrameSize, kRequestHeadroom);
  if (span.data == nullptr) {
    Disconnect("Out of memory", SE_NO_ERROR);
    return;
  }
  uint8_t* at = span.data;
  uint8_t* const end = span.data + span.length;
  for (size_t i = 0; i < count; ++i) at = AddPendingRequest(at, end, requestBatch_[i]);
  span.length = static_cast<size_t>(at - span.data);
  if (span.length == 0) return;
  SendFrame(std::move(span));
  // The picker's own interest updates ran before these requests were
  // pending.
  UpdateInterest();
}

uint8_t* PeerConnection::AddPendingRequest(uint8_t* at, uint8_t* end, const ChunkID::Key& key) {
  const DownloadPiece* record = torrent_->GetDownloadPiece(key.piece);
  if (record == nullptr || key.chunk >= record->chunk_count ||
      (record->chunks[key.chunk].flags & DownloadPiece::kReceived) != 0) {
    ASSERT_FAILED();
    return at;
  }
  PendingRequest request{key, NowMicros(), totalReceived_};
  lastRequestedPiece_ = key.piece;
  if (pending_.insert(request).second) pendingBytes_ += key.length;
  LogDebugLine("Requesting %z:%z->%z pending:%z/%z", key.piece, key.offset, key.length,
               static_cast<uint64_t>(pending_.size()), static_cast<uint64_t>(received_.size()));
  return WriteRequest(key, at, end);
}

uint8_t* PeerConnection::WriteRequest(const ChunkID::Key& key, uint8_t* at, uint8_t* end) {
  if (end - at < 5) return at;
  PeerWire::WriteFrameHeader(at, PeerWire::VR_REQUEST, 12);
  at += 5;
  if (end - at < 12) return at;
  StoreBigEndian32(at, static_cast<uint32_t>(key.piece));
  StoreBigEndian32(at + 4, static_cast<uint32_t>(key.offset));
  StoreBigEndian32(at + 8, static_cast<uint32_t>(key.length));
  return at + 12;
}

bool PeerConnection::OnPiece(PeerConnData::IncomingPkt&& packet) {
  const uint64_t piece = packet.index;
  const uint64_t offset = packet.begin;
  const uint64_t length = packet.payloadLength;
  if (piece >= torrent_->GetPieceCount() || offset + length > torrent_->PieceSize(piece)) {
    LogMessage(LogCategory::kPeerConnections, "PC[%p][%p] Got invalid piece: %z:%z->%z", this,
               static_cast<void*>(torrent_), piece, offset, length);
    return false;
  }
  PendingRequest probe;
  probe.key = ChunkID::Key{piece, offset, length, 0};
  const auto it = pending_.find(probe);
  if (it == pending_.end()) {
    if (const uint64_t count = unrequestedPieceLog_.Count()) {
      LogDebugLine("Got unrequested piece : %z:%z->%z (%Lu since the last line)", piece, offset,
                   length, count);
    }
    return true;
  }
  const PendingRequest request = *it;
  pending_.erase(it);
  LogDebugLine("Got Piece: %z:%z->%z rtt:%d", piece, offset, length,
               static_cast<int32_t>(NowMicros() - request.requestTime));
  UpdateSpeed(request);
  DownloadPiece* record = torrent_->GetDownloadPiece(piece);
  if (record == nullptr) {
    LogDebugLine("Got unwanted piece %z:%z->%z (dp==null)", piece, offset, length);
    // No record will forget this chunk: its bytes leave the pending bytes
    // now, or enough of them would stop requests for good.
    pendingBytes_ -= std::min(pendingBytes_, length);
    return true;
  }
  if (peer_ != nullptr) peer_->OnDataReceived(length);
  if (TrafficStatListener* traffic = torrent_->GetTrafficListener(); traffic != nullptr) {
    traffic->AddDownloaded(length);
  }
  received_.insert(request);
  AlignedBuf data;
  data.storage = packet.pieceBuffer.release();
  data.size = length;
  data.offset = 0;
  torrent_->GotChunk(record, request.key, std::move(data), Self());
  if (data.storage != nullptr) SharedBufferPool::Release(data.storage);
  if (peer_ != nullptr && peer_->IsChoked()) {
    Disconnect("Choked", SE_NO_ERROR);
  } else {
    UpdateInterest();
  }
  return true;
}

void PeerConnection::UpdateSpeed(const PendingRequest& request) {
  const uint64_t now = NowMicros();
  totalReceived_ += request.key.length;
  const uint64_t rtt = now - request.requestTime;
  if (rtt == 0) return;
  const uint64_t speed = (totalReceived_ - request.receivedSnapshot) * 1000000 / rtt;
  if (largestChunk_ == 0 || largestChunk_ < request.key.length) {
    largestChunk_ = request.key.length;
    minRtt_ = rtt;
  } else if (minRtt_ == 0 || minRtt_ > rtt) {
    minRtt_ = rtt;
  }
  if (maxSpeed_ == 0 || maxSpeed_ < speed) maxSpeed_ = speed;
  const double factor = RequestsClamp(Settings().GetDouble(TransferSettings::kPeerQueueFactor), 0.1, 20);
  const auto maxQueue = static_cast<uint64_t>(Settings().GetInt(TransferSettings::kPeerMaxQueue));
  const auto limit = static_cast<uint64_t>(static_cast<double>(speed) * factor);
  byteLimit_ = std::max(std::min(limit, maxQueue), MinQueueBytes());
  LogDebugLine("speed:%Lu/%Lu rtt:%Lu/%Lu pend:%z", speed, maxSpeed_, rtt, minRtt_, byteLimit_);
}

bool PeerConnection::OnReject(uint64_t piece, uint64_t offset, uint64_t length) {
  PendingRequest probe;
  probe.key = ChunkID::Key{piece, offset, length, 0};
  const auto it = pending_.find(probe);
  if (it == pending_.end()) {
    LogDebugLine("Got Reject Unrequested!: %z:%z->%z", piece, offset, length);
    return false;
  }
  const ChunkID::Key key = it->key;
  pending_.erase(it);
  pendingBytes_ -= std::min(pendingBytes_, key.length);
  torrent_->ReturnRequest(key, true);
  LogDebugLine("Got Reject: %z:%z->%z", piece, offset, length);
  return true;
}

void PeerConnection::ForgetChunk(const ChunkID::Key& key) {
  PendingRequest probe;
  probe.key = key;
  if (const auto it = received_.find(probe); it != received_.end()) {
    received_.erase(it);
    pendingBytes_ -= std::min(pendingBytes_, key.length);
    RequestChunks();
    return;
  }
  if (const auto it = pending_.find(probe); it != pending_.end()) {
    pending_.erase(it);
    pendingBytes_ -= std::min(pendingBytes_, key.length);
  }
}

void PeerConnection::CancelPendingRequests() {
  std::set<PendingRequest> taken;
  taken.swap(pending_);
  for (const PendingRequest& request : taken) {
    if (torrent_ != nullptr) torrent_->ReturnRequest(request.key, false);
  }
}

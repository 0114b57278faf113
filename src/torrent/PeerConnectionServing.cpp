// Answering a peer's chunk requests: from the cached piece when the whole
// range is in memory, else queued and read when the peer's request issuer
// gives room, file-contiguous requests in one read.

#include <algorithm>
#include <utility>

#include "core/AlignedBufWithStorage.h"
#include "core/ErrorInfo.h"
#include "core/SyncPeer.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskCacheEntry.h"
#include "fs/FilesControllerListener.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/DataPipeMessageThread.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWire.h"
#include "torrent/TorrentFile.h"
#include "util/BigEndian.h"

namespace {

// The header and the data of a piece go out as two sends, so this span covers only the frame
// header and the piece header, not the block.
constexpr size_t kPieceHeaderFrame = PeerWire::kFrameHeaderSize + PeerWire::kPieceHeaderSize;
constexpr size_t kServingHeadroom = 40;

}  // namespace

// A repeat is either a request still waiting in the queue, matched by piece and offset, or a block
// noted by NoteServed within the last kRecentServedMicros. The probe carries a time of 0, so the
// set's ordering has to leave the time out for it to match.
bool PeerConnection::IsRepeatedRequest(uint64_t piece, uint64_t offset, uint64_t length) {
  if (incoming_requests_.IsLive(piece, offset)) return true;
  const uint64_t now = NowMicros();
  // Entries are appended in time order, so the front is the oldest and the loop can stop at the
  // first one still young enough. The set is erased first because it needs the front entry as its
  // key.
  while (!recentServed_.empty() && now - recentServed_.front().at > kRecentServedMicros) {
    recentServedSet_.erase(recentServed_.front());
    recentServed_.pop_front();
  }
  return recentServedSet_.count({piece, offset, length, 0}) != 0;
}

// Keeps the set and the queue holding the same blocks: one finds a block, the other ages it. A
// block already noted keeps its first time and place, so serving it again does not prolong its
// stay. Past kRecentServed entries the oldest gives way.
void PeerConnection::NoteServed(uint64_t piece, uint64_t offset, uint64_t length) {
  const ServedBlock block{piece, offset, length, NowMicros()};
  if (!recentServedSet_.insert(block).second) return;
  recentServed_.push_back(block);
  if (recentServed_.size() > kRecentServed) {
    recentServedSet_.erase(recentServed_.front());
    recentServed_.pop_front();
  }
}

// Returns false for a request outside the torrent's bounds or for a piece not held, and true once
// the request is sent, queued, dropped as a repeat or rejected for want of room. The count at the
// top includes the refused ones.
bool PeerConnection::DoRequestCmd(uint64_t piece, uint64_t offset, uint64_t length) {
  ++requestsServed_;
  if (piece >= torrent_->GetPieceCount() || length == 0 || length > kMaxRequestLength) return false;
  const uint64_t size = torrent_->PieceSize(piece);
  // The offset is bounded before the sum is formed. In a piece of 1000 bytes, offset 900 with
  // length 100 passes, while length 101 makes 1001 and is refused.
  if (offset >= size || offset + length > size) return false;
  // A cached copy of a piece not yet verified may still fail its hash: only
  // had pieces are served, from the cache or from disk.
  if (!torrent_->HasPiece(piece)) {
    if (const uint64_t count = unheldRequestLog_.Count()) {
      LogDebugLine("Got request I don't have: %z:%z->%z (%Lu since the last line)", piece, offset,
                   length, count);
    }
    return false;
  }
  // Tested before the cache lookup, so a repeat is not sent again from memory either. The peer
  // gets no reject for it.
  if (IsRepeatedRequest(piece, offset, length)) {
    if (const uint64_t count = repeatedRequestLog_.Count()) {
      LogDebugLine(
          "Dropped a request queued or just served already: %z:%z->%z (%Lu since the "
          "last line)",
          piece, offset, length, count);
    }
    return true;
  }
  // A block in memory is sent at once and never enters the queue, so neither the request limit
  // below nor the issuer's room applies to it. Without a readable view of the whole range the
  // request falls through to the disk path.
  if (const std::shared_ptr<CachePiece> cached = torrent_->GetCachedPiece(piece)) {
    if (std::shared_ptr<DiskBuffer> view = cached->GetReadBuffer(offset, length, length)) {
      LogDebugLine("Got request I have in cache: %z:%z->%z", piece, offset, length);
      SendPiece(piece, offset, length, view, false);
      return true;
    }
  }
  if (incoming_requests_.LiveCount() >= kMaxPeerRequests) {
    if (const uint64_t count = tooManyRequestsLog_.Count()) {
      LogDebugLine("Too many requests: %z, rejecting %z:%z->%z (%Lu since the last line)",
                   static_cast<uint64_t>(incoming_requests_.LiveCount()), piece, offset, length,
                   count);
    }
    SendReject(piece, offset, length);
    return true;
  }
  incoming_requests_.Push(piece, offset, length, NowMicros());
  if ((piece + 1 == torrent_->GetPieceCount() && offset + length == size) ||
      length > IncomingRequestQueue::kBatchLimit) {
    // The file's last request and a large one are not held back.
    activationPending_ = false;
    // IssueRequests takes nothing while activationPending_ is set, so the flag has to be cleared
    // first. A function posted by an earlier, smaller request may still run afterwards; it merely
    // activates once more.
    Activate();
    return true;
  }
  // The exchange yields the former value, so just the first request of a burst posts the function
  // and later ones join its batch.
  const bool wasPending = std::exchange(activationPending_, true);
  if (!wasPending && socket_ != nullptr) {
    // Requests of one burst of frames are collected before the first read,
    // so that contiguous ones merge: activation waits for the core thread's
    // next turn.
    std::weak_ptr<PeerConnection> weak = WeakSelf();
    // The weak pointer keeps the posted function from prolonging the connection's life; if the
    // connection is gone by then, nothing happens.
    socket_->GetConfig().PostFunction([weak] {
      if (std::shared_ptr<PeerConnection> self = weak.lock()) {
        self->activationPending_ = false;
        self->Activate();
      }
    });
  }
  return true;
}

void PeerConnection::Activate() {
  if (torrent_ != nullptr && registry_ != nullptr) registry_->AddSource(this);
}

// Takes at most about one piece of queued requests per turn. The result pairs a flag with the
// bytes taken: 32768 bytes with more left in order gives {0, 32768}, the same with the order
// emptied gives {kDone, 32768}, and no bytes gives {kDone, 0}.
RequestSource::IssueResult PeerConnection::IssueRequests() {
  if (activationPending_ || torrent_ == nullptr) return {kDone, 0};
  const uint64_t bytes = incoming_requests_.TakeBatch(torrent_->GetPieceSize());
  return {static_cast<uint8_t>(bytes == 0 || incoming_requests_.OrderEmpty() ? kDone : 0), bytes};
}

// Reads one request as a batch of one. The bounds asserted here were established by DoRequestCmd
// before the request was queued.
uint64_t PeerConnection::IssueRequest(uint64_t piece, uint64_t offset,
                                      const PeerRequest::Value& value) {
  ASSERT_OR_REPORT(piece < torrent_->GetPieceCount());
  ASSERT_OR_REPORT(offset < torrent_->PieceSize(piece));
  ASSERT_OR_REPORT(offset + value.length <= torrent_->PieceSize(piece));
  ASSERT_OR_REPORT(value.length != 0);
  return IssueRequests({PeerRequest{piece, offset, value}}, value.length);
}

// Reads a batch with a single disk read, so the batch must not be empty and its requests must
// follow one another without gaps, the first one lowest. With pieces of 1000 bytes, piece 2 at
// offset 600 starts the read at byte 2600 of the torrent.
uint64_t PeerConnection::IssueRequests(std::vector<PeerRequest>&& batch, uint64_t total) {
  const uint64_t pieceLength = torrent_->GetPieceSize();
  const uint64_t start = batch.front().piece * pieceLength + batch.front().offset;
  // The start is computed above because this line moves the batch away. The list is shared so that
  // each call of the callback sees what earlier calls have already taken out.
  auto shared = std::make_shared<std::vector<PeerRequest>>(std::move(batch));
  std::weak_ptr<PeerConnection> weak = WeakSelf();
  torrent_->ReadRange(
      start, total,
      [weak, shared, start, pieceLength](const ErrorInfo& error, uint64_t piece,
                                         const std::shared_ptr<DiskBuffer>& data) {
        std::shared_ptr<PeerConnection> self = weak.lock();
        if (self == nullptr) return;
        // A failed or refused read is reported once, for the piece it starts
        // in: every request of the batch is answered then, or those in later
        // pieces would never be, and their bytes never leave the issuer.
        std::vector<PeerRequest> answered;
        for (auto it = shared->begin(); it != shared->end();) {
          if (error.IsError() || it->piece == piece) {
            answered.push_back(*it);
            it = shared->erase(it);
          } else {
            ++it;
          }
        }
        // The piece's data starts where the read does in its first piece.
        const uint64_t dataStart = piece == start / pieceLength ? start % pieceLength : 0;
        // For a read starting at byte 2600 with 1000-byte pieces, dataStart is 600 in piece 2, so
        // a request at offset 700 lies 100 bytes into the data. In piece 3 dataStart is 0 and
        // offsets count from the start of the data.
        for (const PeerRequest& request : answered) {
          std::shared_ptr<DiskBuffer> slice;
          // The comparison with dataStart comes first, since the unsigned subtraction after it
          // would wrap for a smaller offset. A request the data does not cover keeps a null slice,
          // which OnPieceRead answers with a reject.
          if (!error.IsError() && data != nullptr && request.offset >= dataStart &&
              request.offset - dataStart + request.value.length <= data->Size()) {
            const uint64_t begin = data->GetBegin() + request.offset - dataStart;
            slice = std::make_shared<DiskBuffer>(SharedBufferPool::Share(data->GetStorage()),
                                                 begin, begin + request.value.length);
          }
          self->OnPieceRead(request.piece, request.offset, request.value.length, error, slice);
        }
      });
  return total;
}

// Finishes one queued request. Each path that sends no piece hands the issued bytes back through
// done, while SendPiece reports them itself; missing either would leave the issuer counting them.
// The issued length is passed separately because a cancelled request comes back from Remove with
// length 0.
void PeerConnection::OnPieceRead(uint64_t piece, uint64_t offset, uint64_t issued,
                                 const ErrorInfo& error, const std::shared_ptr<DiskBuffer>& data) {
  const PeerRequest::Value request = incoming_requests_.Remove(piece, offset);
  // A reference of its own keeps the issuer alive until done has run, whatever SendError does to
  // the member.
  const std::shared_ptr<RequestIssuer> registry = registry_;
  const auto done = [this, &registry, issued] {
    if (registry != nullptr) registry->OnQueuedBytesDone(this, issued);
  };
  if (request.length == 0) {
    if (const uint64_t count = cancelledLog_.Count()) {
      LogDebugLine("Wont send piece %z, request was cancelled (%Lu since the last line)", piece,
                   count);
    }
    done();
    return;
  }
  if (socket_ == nullptr) {
    done();
    return;
  }
  if (error.IsError() || data == nullptr) {
    SendReject(piece, offset, request.length);
    LogDebugLine("ReadFromDisk");
    SendError(SE_TORRENT_FILE_CANT_SEED);
    done();
    return;
  }
  if (peer_ == nullptr) {
    done();
    return;
  }
  LogDebugLine("Sending Piece %z:%z->%z t:%d", piece, offset, request.length,
               static_cast<int32_t>(NowMicros() - request.arrival));
  SendPiece(piece, offset, request.length, data, true);
}

void PeerConnection::SendPiece(uint64_t piece, uint64_t offset, uint64_t length,
                               const std::shared_ptr<DiskBuffer>& data, bool fromDisk) {
  if (socket_ == nullptr) return;
  PacketSpan header = socket_->AllocSendSpan(kPieceHeaderFrame, kServingHeadroom);
  if (header.data == nullptr) {
    Disconnect("Out of memory", SE_NO_ERROR);
    return;
  }
  PeerWire::WriteFrameHeader(header.data, PeerWire::VR_PIECE,
                             static_cast<uint32_t>(PeerWire::kPieceHeaderSize + length));
  StoreBigEndian32(header.data + PeerWire::kFrameHeaderSize, static_cast<uint32_t>(piece));
  StoreBigEndian32(header.data + PeerWire::kFrameHeaderSize + 4, static_cast<uint32_t>(offset));
  SendFrame(std::move(header));
  NoteServed(piece, offset, length);
  // One bit per piece, grown on demand: piece 19 falls in byte 2 as bit 3, mask 8.
  const uint64_t servedByte = piece >> 3;
  if (servedPieces_.size() <= servedByte) servedPieces_.resize(servedByte + 1, 0);
  servedPieces_[servedByte] |= static_cast<uint8_t>(1u << (piece & 7));
  // A cached block was never queued with the issuer, so it releases 0 queued bytes but still
  // counts as sent. This precedes the send because the body's release reports the same bytes as
  // out.
  if (registry_ != nullptr) registry_->OnQueuedBytesSent(this, fromDisk ? length : 0, length);
  // The data goes as a slice of the read or cached buffer, uncopied; its
  // release tells the issuer the bytes are out.
  PacketSpan body;
  // The body's owner reports to the issuer, so without one the block is copied into a span of the
  // socket instead.
  if (registry_ != nullptr) {
    body.data = data->Data();
    body.length = length;
    body.owner = data->GetStorage()->AsNetworkBuffer(registry_, data->GetBegin(), length);
  } else {
    body = socket_->AllocSendSpan(length, 0);
    if (body.data != nullptr) memcpy(body.data, data->Data(), length);
  }
  if (body.data != nullptr) socket_->Send(std::move(body));
  bytesUploaded_ += length;
  if (peer_ != nullptr) peer_->OnDataSent(length);
  if (torrent_ != nullptr) {
    torrent_->AddBytesUp(length);
    if (TrafficStatListener* traffic = torrent_->GetTrafficListener(); traffic != nullptr) {
      traffic->AddUploaded(length);
    }
  }
}

// A cancel may arrive while the block is being read. Removing the entry here makes OnPieceRead
// find length 0 later, send nothing and return the bytes to the issuer. A matching cancel is
// answered with a reject.
bool PeerConnection::DoCancelCmd(uint64_t piece, uint64_t offset, uint64_t length) {
  const PeerRequest::Value request = incoming_requests_.Remove(piece, offset);
  if (request.length != 0 && request.length == length) {
    LogDebugLine("Got Cancel: %z:%z->%z", piece, offset, length);
    SendReject(piece, offset, length);
  } else {
    if (const uint64_t count = unrequestedCancelLog_.Count()) {
      LogDebugLine("Got Cancel Unrequested: %z:%z->%z (%Lu since the last line)", piece, offset,
                   length, count);
    }
  }
  return true;
}

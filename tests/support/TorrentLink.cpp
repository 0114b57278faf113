/*
 * Moves chunks from a sender torrent to a downloader through the calls a peer connection makes.
 * Pump picks chunks, notes each in this link's pending set and in the shared in-flight set, and
 * starts a read; OnRead takes the notes back and hands over the data or returns the request.
 * Disconnect returns what is still pending and detaches. A shared_ptr must own the link before
 * Join or Pump, since both call shared_from_this.
 */
#include "support/TorrentLink.h"

#include <cstring>

#include "core/AlignedBuf.h"
#include "core/CoreClock.h"
#include "core/SharedBufferPool.h"
#include "fs/DiskBuffer.h"
#include "torrent/TorrentFile.h"

namespace {

constexpr size_t kLinkRequests = 8;

}  // namespace

TorrentLink::TorrentLink(uint8_t tag, TorrentFile* sender, InFlight* inFlight)
    : sender_(sender), inFlight_(inFlight) {
  id_.assign(20, 0);
  id_[19] = tag;
}

void TorrentLink::Join(TorrentFile* downloader) {
  downloader->AcceptConnection(std::static_pointer_cast<TorrentPeer>(shared_from_this()));
}

// A second load report is ignored: the link stays with its first downloader until Disconnect
// clears it.
void TorrentLink::OnTorrentLoaded(TorrentFile* torrent, int64_t) {
  if (torrent == nullptr || downloader_ != nullptr) return;
  downloader_ = torrent;
  torrent->AttachConnection(std::static_pointer_cast<TorrentPeer>(shared_from_this()));
}

// Gives the current time, so by this value the link never looks idle.
int64_t TorrentLink::GetLastSendTime() const {
  return CachedMonotonicSeconds();
}

bool TorrentLink::HasAllPieces() const {
  return sender_->GetHaveCount() == sender_->GetPieceCount();
}

void TorrentLink::SendBadPiece(uint64_t piece) {
  badPieces.push_back(piece);
  sender_->OnBadPieceFromPeer(shared_from_this(), piece);
}

void TorrentLink::Disconnect(const std::string& reason) {
  TorrentFile* owner = downloader_;
  alive_ = false;
  if (owner == nullptr) return;
  // What a closing connection gives back: its requests, then itself.
  for (const auto& [piece, chunk] : InFlight(pending_)) {
    // The loop walks a copy, so a ForgetChunk call made meanwhile can erase from pending_ without
    // upsetting it.
    inFlight_->erase({piece, chunk});
    if (const DownloadPiece* record = owner->GetDownloadPiece(piece)) {
      owner->ReturnRequest(
          ChunkID::Key{piece, chunk * record->chunk_size, record->ChunkLength(chunk), chunk},
          false);
    }
  }
  pending_.clear();
  // Cleared before RemoveConnection, so that a nested Disconnect finds no owner and returns early.
  downloader_ = nullptr;
  static_cast<void>(reason);
  owner->RemoveConnection(this);
}

void TorrentLink::Pump() {
  if (downloader_ == nullptr || downloader_->GetState() != TorrentFile::DOWNLOAD) return;
  if (sender_->HasError()) {
    Disconnect("sender failed");
    return;
  }
  // With five requests pending, the pick below is limited to three.
  if (pending_.size() >= kLinkRequests) return;
  int64_t bytes = 4 << 20;
  std::vector<ChunkID::Key> keys;
  downloader_->PickChunks(std::static_pointer_cast<TorrentPeer>(shared_from_this()),
                          sender_->GetHaveBits(), [&](ChunkID::Key&& key) { keys.push_back(key); },
                          bytes, kLinkRequests - pending_.size(), UINT64_MAX, 1 << 20, 1 << 30, {});
  for (const ChunkID::Key& key : keys) {
    if (!inFlight_->insert({key.piece, key.chunk}).second) ++duplicates;
    pending_.insert({key.piece, key.chunk});
    ++requests;
    requestedPieces.insert(key.piece);
    // A read may finish after the link is gone, so the callback checks this pointer before it
    // touches the link.
    std::weak_ptr<TorrentPeer> self = shared_from_this();
    // Pieces lie end to end: offset 100 in piece 3 of 1000-byte pieces is read at 3100.
    sender_->ReadRange(key.piece * sender_->GetPieceSize() + key.offset, key.length,
                       [this, self, key](const ErrorInfo& error, uint64_t,
                                         const std::shared_ptr<DiskBuffer>& data) {
                         if (self.expired()) return;
                         OnRead(key, error.IsError(), error.IsError() ? nullptr : data->Data());
                       });
  }
}

void TorrentLink::OnRead(const ChunkID::Key& key, bool failed, const uint8_t* data) {
  // A chunk no longer pending was forgotten or given back, so its late data is dropped.
  if (pending_.erase({key.piece, key.chunk}) == 0 || downloader_ == nullptr) return;
  inFlight_->erase({key.piece, key.chunk});
  if (failed) {
    downloader_->ReturnRequest(key, true);
    return;
  }
  AlignedBuf buffer;
  buffer.storage = SharedBufferPool::Alloc(key.length, 0);
  buffer.size = key.length;
  memcpy(buffer.storage->Data(), data, key.length);
  // XOR with a nonzero value always changes the byte, and here it changes only the copy.
  if (flipsBytes) buffer.storage->Data()[0] ^= 0x5A;
  downloader_->GotChunk(downloader_->GetDownloadPiece(key.piece), key, std::move(buffer),
                        std::static_pointer_cast<TorrentPeer>(shared_from_this()));
}

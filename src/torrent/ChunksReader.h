#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/DiskBuffer.h"

// A position in a file: piece index and offset in the piece.
struct ChunkAddr {
  uint32_t piece = 0;
  uint32_t offset = 0;
  auto operator<=>(const ChunkAddr&) const = default;
};

// Bytes of one piece as a read delivered them: data (a view of the read's
// shared buffer) holds the piece's bytes from piece_offset on. A read that
// started inside the piece has not read the bytes before its start, so a view
// is the buffer and where in the piece it begins, never a pointer in front of
// the buffer.
struct PieceView {
  std::shared_ptr<DiskBuffer> data;
  uint64_t piece_offset = 0;
  // The byte at offset o of the piece; o in [piece_offset, piece_offset + size).
  const uint8_t* At(uint64_t o) const { return data->Data() + (o - piece_offset); }
  uint64_t EndOffset() const { return piece_offset + (data != nullptr ? data->Size() : 0); }
};

// Turns peers' byte-range reads of a seeded file into disk reads piece by
// piece, and shares a piece being read among every request that wants it:
// a request for a piece already in flight waits for that read instead of
// reading again. The owner T keeps the piece bookkeeping and reads:
//   bool MarkPieceReading(uint64_t piece);   true when it marked it (no read in flight)
//   bool IsPieceReading(uint64_t piece) const;
//   uint64_t PieceSize(uint64_t piece) const;
//   void Read(ChunkAddr start, ChunkAddr end, uint64_t pieceSize, bool marked, CallbackPtr cb);
//   void DoneReadingPiece(const ErrorInfo&, bool toWaiters, uint64_t piece, const PieceView&);
// and calls ReadPieceRun when a read finished. Core thread only.
template <typename T>
class ChunksReader {
 public:
  using Callback = std::function<void(const ErrorInfo&, uint64_t piece, const PieceView&)>;

 private:
  struct Node {
    Callback callback;
    int64_t count = 0;
  };

 public:

  // A counted handle on a callback: the request's own, and one per waiter
  // entry and per read in flight. The callback goes with the last handle.
  class CallbackPtr {
   public:
    CallbackPtr() = default;
    CallbackPtr(ChunksReader* reader, Callback callback) : reader_(reader) {
      reader_->nodes_.push_front(Node{std::move(callback), 1});
      node_ = reader_->nodes_.begin();
      engaged_ = true;
    }
    CallbackPtr(const CallbackPtr& other)
        : reader_(other.reader_), node_(other.node_), engaged_(other.engaged_) {
      if (engaged_) ++node_->count;
    }
    CallbackPtr(CallbackPtr&& other) noexcept
        : reader_(other.reader_), node_(other.node_), engaged_(other.engaged_) {
      other.engaged_ = false;
    }
    CallbackPtr& operator=(CallbackPtr other) noexcept {
      std::swap(reader_, other.reader_);
      std::swap(node_, other.node_);
      std::swap(engaged_, other.engaged_);
      return *this;
    }
    ~CallbackPtr() { Release(); }

    void Release() {
      if (!engaged_) return;
      engaged_ = false;
      if (--node_->count == 0) reader_->nodes_.erase(node_);
    }
    bool IsEngaged() const { return engaged_; }
    void operator()(const ErrorInfo& error, uint64_t piece, const PieceView& view) const {
      node_->callback(error, piece, view);
    }
    int64_t UseCount() const { return engaged_ ? node_->count : 0; }

   private:
    ChunksReader* reader_ = nullptr;
    typename std::list<Node>::iterator node_;
    bool engaged_ = false;
  };

  ChunksReader() = default;
  ChunksReader(const ChunksReader&) = delete;
  ChunksReader& operator=(const ChunksReader&) = delete;

  // A peer's request for size bytes at offset. With wholePieces, pieces read
  // from their first byte are read whole and other requests may wait on them.
  void ReadRange(uint64_t offset, uint64_t size, uint64_t pieceSize, bool wholePieces,
                 Callback callback) {
    CallbackPtr handle(this, std::move(callback));
    const ChunkAddr first = AddrOf(offset, pieceSize);
    const ChunkAddr end = AddrOf(offset + size, pieceSize);
    ChunkAddr start = first;
    for (ChunkAddr at = first; at < end; at = ChunkAddr{at.piece + 1, 0}) {
      if (!Owner().IsPieceReading(at.piece)) continue;
      ReadPieces(start, at, pieceSize, wholePieces, handle);
      waiters_[at.piece].push_back(handle);
      start = ChunkAddr{at.piece + 1, 0};
    }
    ReadPieces(start, end, pieceSize, wholePieces, handle);
  }

  // One run of pieces none of which is being read.
  void ReadPieces(ChunkAddr start, ChunkAddr end, uint64_t pieceSize, bool wholePieces,
                  const CallbackPtr& handle) {
    if (!(start < end)) return;
    bool marked = false;
    if (wholePieces) {
      for (uint32_t piece = start.piece; piece <= end.piece; ++piece) {
        const bool fromFirstByte = piece != start.piece || start.offset == 0;
        const bool wanted = piece != end.piece || end.offset != 0;
        if (!fromFirstByte || !wanted) continue;
        if (!Owner().MarkPieceReading(piece)) continue;
        marked = true;
        waiters_[piece].push_back(handle);
        if (piece == end.piece) {
          // Read to the piece's end: its waiters get the whole piece.
          end = ChunkAddr{piece, static_cast<uint32_t>(Owner().PieceSize(piece))};
        }
      }
    }
    Owner().Read(start, end, pieceSize, marked, handle);
  }

  // A finished read of [start, end): buffer holds the run's bytes from start.
  void ReadPieceRun(ChunkAddr start, ChunkAddr end, uint64_t pieceSize, const ErrorInfo& error,
                    bool wholePieces, const std::shared_ptr<DiskBuffer>& buffer,
                    const CallbackPtr& handle) {
    const uint64_t runBegin = uint64_t{start.piece} * pieceSize + start.offset;
    const uint64_t runEnd = uint64_t{end.piece} * pieceSize + end.offset;
    uint32_t last = end.offset == 0 && end.piece > start.piece ? end.piece - 1 : end.piece;
    for (uint32_t piece = start.piece; piece <= last; ++piece) {
      const uint64_t pieceBegin = uint64_t{piece} * pieceSize;
      const uint64_t from = std::max(pieceBegin, runBegin);
      const uint64_t to = std::min(pieceBegin + pieceSize, runEnd);
      PieceView view;
      view.piece_offset = from - pieceBegin;
      if (buffer != nullptr && !buffer->IsEmpty()) {
        // Views past what the read delivered are cut to it.
        const uint64_t delivered = buffer->Size();
        const uint64_t viewBegin = std::min(from - runBegin, delivered);
        const uint64_t viewEnd = std::min(to - runBegin, delivered);
        view.data = std::make_shared<DiskBuffer>(SharedBufferPool::Share(buffer->GetStorage()),
                                                 buffer->GetBegin() + viewBegin,
                                                 buffer->GetBegin() + viewEnd);
      }
      const bool coversStart = piece != start.piece || start.offset == 0;
      bool toWaiters = false;
      if (coversStart && wholePieces) toWaiters = OnPieceAvailable(error, piece, view);
      if (!toWaiters) handle(error, piece, view);
      Owner().DoneReadingPiece(error, toWaiters, piece, view);
    }
  }

  // One piece delivered from elsewhere (the cache).
  void DeliverPiece(const ErrorInfo& error, bool wholePieces, uint64_t piece,
                    const PieceView& view, const Callback& callback) {
    if (wholePieces && OnPieceAvailable(error, piece, view)) {
      Owner().DoneReadingPiece(error, true, piece, view);
      return;
    }
    callback(error, piece, view);
    Owner().DoneReadingPiece(error, false, piece, view);
  }

  // Answers the waiters of piece in registration order; false when none.
  bool OnPieceAvailable(const ErrorInfo& error, uint64_t piece, const PieceView& view) {
    const auto it = waiters_.find(piece);
    if (it == waiters_.end()) return false;
    // Out of the map first: a callback may wait for the piece's next read.
    std::vector<CallbackPtr> waiting = std::move(it->second);
    waiters_.erase(it);
    for (CallbackPtr& waiter : waiting) {
      waiter(error, piece, view);
      waiter.Release();
    }
    return true;
  }

  size_t CallbackCount() const { return nodes_.size(); }
  size_t WaiterCount(uint64_t piece) const {
    const auto it = waiters_.find(piece);
    return it == waiters_.end() ? 0 : it->second.size();
  }

 private:
  static ChunkAddr AddrOf(uint64_t offset, uint64_t pieceSize) {
    return ChunkAddr{static_cast<uint32_t>(offset / pieceSize),
                     static_cast<uint32_t>(offset % pieceSize)};
  }
  T& Owner() { return static_cast<T&>(*this); }

  std::list<Node> nodes_;
  std::map<uint64_t, std::vector<CallbackPtr>> waiters_;
};

/*
 * Packs the writes of a tunnel into framed zlib streams on worker threads, and unpacks received
 * frames the same way. Each direction pushes into its own set of queues; a job on the worker pool
 * takes batches from a queue, and a read pass on the network thread then hands the results to the
 * pipe below or above. Jobs and posted passes hold plain pointers to the compressor, so it may be
 * destroyed only when both directions are idle, and a close from below is held back until then.
 */
#include "net/TunnelCompressor.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "core/RunContext.h"
#include "core/UnexpectedErrors.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "util/Memory.h"

namespace {

// Room in front of each output block, so that the frame header goes in
// front of the first one without a copy.
constexpr size_t kCompressHeadroom = 40;
// At least what deflate can hold back between calls.
constexpr size_t kMinCompressBlock = 66560;
constexpr size_t kMinInflateChunk = 16384;

uint32_t CompressorReadBE32(const uint8_t* bytes) {
  // Each byte is widened to unsigned before its shift, because a first byte of 0x80 or more would
  // reach the sign bit of an int. The bytes 00 00 01 00 give 256.
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void CompressorWriteBE32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

}  // namespace

// The job protocol of one queue: one batch per run, then back to the pool
// (to the same worker thread, by the hint) until the batch reached the end
// of the queue. Never completed through a completion queue.
class TunnelCompressor::Job : public Worker::Job {
 public:
  Job(uint64_t index, std::shared_ptr<WorkerPool> pool, TunnelCompressor* compressor)
      : index_(index), pool_(std::move(pool)), compressor_(compressor) {}

  bool Execute() final {
    // The compressor may be gone once this returns, so the rest of the method uses only the job's
    // own members.
    const bool reachedEnd = Process();
    EndActivity();
    if (reachedEnd) {
      delete this;
      return false;
    }
    // A stopped pool destroys the job inside AddJob; so does this when the
    // pool is gone.
    const std::shared_ptr<WorkerPool> pool = pool_.lock();
    std::unique_ptr<Worker::Job> self(this);
    if (pool) pool->AddJob(std::move(self));
    return false;
  }
  bool Complete() final { ASSERT_FATAL(); }
  int64_t GetWorkerHint() const final { return static_cast<int64_t>(index_); }

 protected:
  // One batch; true when it reached the end of its queue. The batch's done
  // count is added last: after it the compressor may be gone.
  virtual bool Process() = 0;
  bool IsStopped() const { return compressor_->GetState() > kReady; }

 private:
  const uint64_t index_;
  // Weak: a job must never be the pool's last owner, or the pool would be
  // destroyed, and its threads joined, on one of them.
  const std::weak_ptr<WorkerPool> pool_;
  // Not owned, and valid only until the current batch is counted done: the destructor insists that
  // the queues are idle by then.
  TunnelCompressor* const compressor_;
};

// One batch of a queue: taken, worked on unless the compressor stopped (then
// counted done without output), counted done.
template <typename Queues>
class TunnelCompressor::BatchJob : public TunnelCompressor::Job {
 public:
  BatchJob(uint64_t index, std::shared_ptr<WorkerPool> pool, TunnelCompressor* compressor,
           typename Queues::Queue* queue)
      : Job(index, std::move(pool), compressor), queue_(queue) {}

 protected:
  virtual void Work(const std::vector<typename Queues::Item*>& items) = 0;

 private:
  bool Process() final {
    typename Queues::Queue::Batch batch = queue_->TakeBatch(kBatchLimit);
    // Nothing was taken, so nothing is counted done and the job ends.
    if (batch.items.empty()) return true;
    if (!IsStopped()) Work(batch.items);
    // Skipped work is counted too, or the queues of a stopped compressor would stay busy and its
    // close would never finish. The return below reads the local batch, not the queue, which may
    // no longer exist.
    queue_->AddDone(batch.items.size());
    return batch.reachedEnd;
  }

  typename Queues::Queue* const queue_;
};

class TunnelCompressor::CompressJob final : public TunnelCompressor::BatchJob<CompressQueues> {
 public:
  using BatchJob::BatchJob;

 private:
  // The whole batch goes into one zlib stream and becomes one frame, so small writes share a
  // dictionary and a header.
  void Work(const std::vector<CompressQueues::Item*>& items) override { Deflate(items); }
};

class TunnelCompressor::DecompressJob final : public TunnelCompressor::BatchJob<DecompressQueues> {
 public:
  using BatchJob::BatchJob;

 private:
  void Work(const std::vector<DecompressQueues::Item*>& items) override {
    // Each compressed frame is a complete stream of its own and is inflated separately; a plain
    // packet is only moved across.
    for (DecompressQueues::Item* item : items) {
      if (item->input.compressed) {
        item->output = Inflate(item->input.data);
      } else {
        item->output.data = std::move(item->input.data);
      }
    }
  }
};

namespace {

std::shared_ptr<WorkerPool> CompressorWorkers(const std::shared_ptr<RunContext>& context) {
  // The context holds the pool weakly. A missing pool is fatal here because the constructor uses
  // the result at once to size its queues.
  std::shared_ptr<WorkerPool> workers = context ? context->workers.lock() : nullptr;
  if (!workers) ASSERT_FATAL();
  return workers;
}

}  // namespace

TunnelCompressor::TunnelCompressor(ConnectionPool* pool, const std::shared_ptr<RunContext>& context)
    : DataPipe(pool),
      workers_(CompressorWorkers(context)),
      decompress_(
          static_cast<size_t>(workers_->GetThreadCount()), 0,
          [this](uint64_t index, DecompressQueues::Queue& queue) {
            QueueProcessing<DecompressJob>(index, queue);
          },
          [this] { QueueDecompressRead(); }),
      compress_(
          static_cast<size_t>(workers_->GetThreadCount()),
          static_cast<size_t>(workers_->GetThreadCount()) / 2,
          [this](uint64_t index, CompressQueues::Queue& queue) {
            QueueProcessing<CompressJob>(index, queue);
          },
          [this] { QueueCompressRead(); }) {
  // The pipe's errors name it, whatever their origin.
  MutableError().component = "TunnelCompressor";
}

// Pending jobs and posted passes would go on using this object, so destroying it before they are
// through is a fatal error and not a wait.
TunnelCompressor::~TunnelCompressor() {
  if (HasPendingWrites()) ASSERT_FATAL();
}

bool TunnelCompressor::HasPendingWrites() const {
  // The queues alone do not tell: a read pass may be posted, or have stopped before the end, and
  // its flag stays set until a pass reports that it drained everything.
  return compress_.IsBusy() || decompress_.IsBusy() || compressPending_ || decompressPending_;
}

// ---- Sending

bool TunnelCompressor::Write(PacketSpan&& span) {
  // Read before the move, which may leave the span empty. The result is true because compression
  // runs later; its failure reaches the pipe as an error, not this caller.
  const uint64_t weight = span.length;
  compress_.Push(std::move(span), weight);
  return true;
}

bool TunnelCompressor::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  // The caller keeps its bytes only for this call, while compression happens later on a worker, so
  // they are copied into a block that the span then owns.
  auto* block = static_cast<uint8_t*>(Memory::Alloc(bytes.size()));
  if (block == nullptr) {
    DataPipeRaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY));
    return false;
  }
  std::memcpy(block, bytes.data(), bytes.size());
  return Write(PacketSpan{block, bytes.size(), Memory::ArenaSpan::FromHeap(block, bytes.size())});
}

template <typename JobType, typename Queue>
void TunnelCompressor::QueueProcessing(uint64_t index, Queue& queue) {
  // The pool gets its job from the network thread, whichever thread found the queue in need of
  // one.
  RunInNetworkThread([this, index, queue = &queue] {
    workers_->AddJob(std::make_unique<JobType>(index, workers_, this, queue));
  });
}

void TunnelCompressor::QueueCompressRead() {
  // Set before the pass is posted, so that a close arriving in between still sees work pending.
  compressPending_ = true;
  RunInNetworkThread([this] { CompressReadPass(); });
}

void TunnelCompressor::CompressReadPass() {
  const bool drained = compress_.ReadPass(
      ~uint64_t{0}, [this](CompressQueues::Item& item) { HandleCompressed(item.output); });
  if (drained) compressPending_ = false;
}

void TunnelCompressor::HandleCompressed(CompressResult& result) {
  if (result.failed) {
    RaiseCompressionError();
    return;
  }
  // A missing block is normal: when ten writes compress into one block, the other nine results
  // stay empty.
  if (GetState() > kReady || result.output.data == nullptr || GetLower() == nullptr) return;
  GetPool()->QueueWrite(GetLower(), std::move(result.output));
  GetPool()->GetPoll().Wake();
}

// Runs all items through one deflate stream and spreads the output over blocks stored in the
// items' results, from the first item on. The blocks in order form a single frame, with the header
// in front of the first one. On failure no part of the frame is kept.
void TunnelCompressor::Deflate(const std::vector<CompressQueues::Item*>& items) {
  z_stream stream{};
  bool ok = deflateInit(&stream, Z_DEFAULT_COMPRESSION) == Z_OK;
  size_t nextBlock = 0;
  PacketSpan* current = nullptr;
  size_t currentCapacity = 0;
  // The next item without a block gets one, sized for the write being
  // compressed; a batch has as many blocks as items.
  auto nextOutputBuffer = [&](size_t inputLength) {
    // A block is replaced only when it is full, so its length is its whole capacity; the last
    // block gets its real length after the loop.
    if (current != nullptr) current->length = currentCapacity;
    if (nextBlock == items.size()) return false;
    // A write of 1000 bytes still gets a block of 66560, while one of 1 MiB gets slightly more
    // than its own size.
    const size_t capacity = std::max<size_t>(compressBound(inputLength), kMinCompressBlock);
    auto* block = static_cast<uint8_t*>(Memory::Alloc(capacity + kCompressHeadroom));
    if (block == nullptr) return false;
    current = &items[nextBlock++]->output.output;
    *current = PacketSpan{block + kCompressHeadroom, 0,
                          Memory::ArenaSpan::FromHeap(block, capacity + kCompressHeadroom)};
    currentCapacity = capacity;
    stream.next_out = current->data;
    stream.avail_out = static_cast<uInt>(capacity);
    return true;
  };
  for (size_t i = 0; ok && i < items.size(); ++i) {
    const PacketSpan& input = items[i]->input;
    const bool last = i + 1 == items.size();
    // avail_in is an unsigned int, so a longer write would be cut short without notice.
    if (input.length > UINT_MAX) {
      ok = false;
      break;
    }
    stream.next_in = input.data;
    stream.avail_in = static_cast<uInt>(input.length);
    for (;;) {
      // The zeroed stream starts with no output room, so the first round allocates the first block
      // here.
      if (stream.avail_out == 0 && !nextOutputBuffer(input.length)) {
        ok = false;
        break;
      }
      // Only the last write finishes the stream. Before that zlib may hold data back, which later
      // calls then put out.
      const int result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_END) break;
      // Z_BUF_ERROR only says that this call could make no progress, for instance on an empty
      // write, and the stream remains usable.
      if (result != Z_OK && result != Z_BUF_ERROR) {
        ok = false;
        break;
      }
      // All input is consumed. Output that did not fit is still inside zlib and comes out with the
      // next write.
      if (!last && stream.avail_in == 0) break;
    }
  }
  const uint64_t compressed = stream.total_out;
  deflateEnd(&stream);
  if (ok && current != nullptr && compressed + kHeaderSize <= kMaxFrameSize) {
    // With a capacity of 66560 and 66000 bytes unused, the last block holds 560.
    current->length = currentCapacity - stream.avail_out;
    PacketSpan& first = items[0]->output.output;
    // Steps back into the headroom reserved in front of the data. The length field counts the
    // header as well, so 560 compressed bytes are announced as 560 plus kHeaderSize.
    first.data -= kHeaderSize;
    first.length += kHeaderSize;
    first.data[0] = kFrameVersion;
    CompressorWriteBE32(first.data + 1, static_cast<uint32_t>(compressed + kHeaderSize));
    first.data[5] = kCompressedType;
    CompressorWriteBE32(first.data + 6, 0);
    return;
  }
  // Every partial output is dropped so that no piece of a broken frame goes down, and a single
  // mark is enough to raise the error once for the batch.
  for (CompressQueues::Item* item : items) item->output = CompressResult{};
  items[0]->output.failed = true;
}

// ---- Receiving

void TunnelCompressor::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                           SocketPipe::WriteContinue* next) {
  if (GetState() >= kError) {
    *received = std::span<uint8_t>();  // nothing after an error reaches the tunnel
    return;
  }
  // From here on each handler sets the next continuation itself, alternating between header and
  // payload.
  ArmHeader(next);
}

void TunnelCompressor::ArmHeader(SocketPipe::WriteContinue* record) {
  *record = SocketPipe::WriteContinue::Calling<TunnelCompressor, &TunnelCompressor::OnHeader>(
      std::span<uint8_t>(header_, kHeaderSize), this);
}

void TunnelCompressor::FailStream(SocketPipe::WriteContinue* record, const char* message) {
  *record = SocketPipe::WriteContinue();
  // The continuation was cleared first: after a bad header the start of the next frame cannot be
  // found, so no more bytes may be taken.
  UnexpectedErrors::Check(UnexpectedErrors::kCompression);
  DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "TunnelCompressor", message));
}

void TunnelCompressor::OnHeader(SocketPipe::WriteContinue* record) {
  if (GetState() >= kError) {
    *record = SocketPipe::WriteContinue();
    return;
  }
  if (header_[0] != kFrameVersion) return FailStream(record, "Unsupported packet version");
  const uint32_t length = CompressorReadBE32(header_ + 1);
  // The length includes the header, so it must be at least kHeaderSize before the subtraction
  // below, which would otherwise wrap to a huge size. The upper bound limits the buffer that a
  // remote can make this side allocate.
  if (length == 0) return FailStream(record, "Packet size is zero");
  if (length < kHeaderSize) return FailStream(record, "Packet size is below the header size");
  if (length > kMaxFrameSize) return FailStream(record, "Packet too large");
  const size_t payload = length - kHeaderSize;
  if (header_[5] == kCompressedType) {
    // A frame without payload holds no stream: nothing to queue.
    if (payload == 0) return ArmHeader(record);
    receiveBuffer_.ResizeForOverwrite(payload);
    *record = SocketPipe::WriteContinue::Calling<TunnelCompressor,
                                                 &TunnelCompressor::OnCompressedPayload>(
        std::span<uint8_t>(receiveBuffer_.data(), payload), this);
    return;
  }
  // Any other type is a plain packet, passed up with its header still in front, so the buffer has
  // room for both.
  receiveBuffer_.ResizeForOverwrite(length);
  std::memcpy(receiveBuffer_.data(), header_, kHeaderSize);
  // A continuation of length 0 would never be called.
  if (payload == 0) return OnPlainPacket(record);
  *record = SocketPipe::WriteContinue::Calling<TunnelCompressor, &TunnelCompressor::OnPlainPacket>(
      std::span<uint8_t>(receiveBuffer_.data() + kHeaderSize, payload), this);
}

void TunnelCompressor::OnCompressedPayload(SocketPipe::WriteContinue* record) {
  DecompressRequest request{std::move(receiveBuffer_), true};
  // A moved-from vector has no guaranteed content, so the buffer is made empty explicitly before
  // the next frame uses it.
  receiveBuffer_ = ByteVector();
  if (GetState() <= kReady) {
    // A compressed frame weighs as much as its size, a plain packet just 1, as it needs no
    // inflating.
    const uint64_t weight = request.data.size();
    decompress_.Push(std::move(request), weight);
  }
  ArmHeader(record);
}

void TunnelCompressor::OnPlainPacket(SocketPipe::WriteContinue* record) {
  // Plain packets take the same queues as compressed ones; delivered directly, they could overtake
  // earlier frames that are still being inflated.
  DecompressRequest request{std::move(receiveBuffer_), false};
  receiveBuffer_ = ByteVector();
  if (GetState() <= kReady) decompress_.Push(std::move(request), 1);
  ArmHeader(record);
}

void TunnelCompressor::QueueDecompressRead() {
  decompressPending_ = true;
  RunInNetworkThread([this] { DecompressReadPass(); });
}

void TunnelCompressor::DecompressReadPass() {
  // Unlike the sending pass this one has a limit, so it can return with results left and the
  // pending flag still set.
  const bool drained = decompress_.ReadPass(
      kBatchLimit, [this](DecompressQueues::Item& item) { HandleDecompressed(item.output); });
  if (drained) decompressPending_ = false;
}

void TunnelCompressor::HandleDecompressed(DecompressResult& result) {
  if (result.failed) {
    RaiseCompressionError();
    return;
  }
  if (GetState() > kReady) return;
  DeliverUp(result.data);
  for (ByteVector& chunk : result.more) DeliverUp(chunk);
}

void TunnelCompressor::DeliverUp(ByteVector& bytes) {
  // Checked again for each chunk, because delivering the previous one runs the pipes above, which
  // may have closed this one or raised an error.
  if (GetState() > kReady || bytes.empty()) return;
  DeliverReceived(std::span<uint8_t>(bytes.data(), bytes.size()));
}

TunnelCompressor::DecompressResult TunnelCompressor::Inflate(const ByteVector& input,
                                                             size_t limit) {
  DecompressResult result;
  z_stream stream{};
  if (input.size() > UINT_MAX || inflateInit(&stream) != Z_OK) {
    result.failed = true;
    return result;
  }
  // An input of 100 bytes gets chunks of 16384, one of 10000 gets chunks of 20000.
  const size_t chunkSize = std::max(2 * input.size(), kMinInflateChunk);
  size_t produced = 0;
  ByteVector* current = &result.data;
  // Chunks never hold more than limit bytes together: a stream that wants
  // more room than that is refused.
  auto nextChunk = [&](ByteVector* chunk) {
    // With a limit of 50000 and chunks of 20000 the sizes are 20000, 20000 and 10000.
    const size_t size = std::min(chunkSize, limit - produced);
    chunk->ResizeForOverwrite(size);
    stream.next_out = chunk->data();
    stream.avail_out = static_cast<uInt>(size);
    current = chunk;
  };
  // The cast is for zlib's non-const field; inflate only reads the input.
  stream.next_in = const_cast<uint8_t*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  nextChunk(&result.data);
  bool ok = false;
  for (;;) {
    const int status = inflate(&stream, Z_FINISH);
    if (status == Z_STREAM_END) {
      // Trims the last chunk to what was written: 16384 with 10000 unused leaves 6384.
      current->resize(current->size() - stream.avail_out);
      ok = true;
      break;
    }
    // Only a full chunk is a reason to go on. Z_BUF_ERROR with room left means that the input
    // ended before its stream did.
    if (status != Z_BUF_ERROR || stream.avail_out != 0) break;
    produced += current->size();
    if (produced >= limit) break;
    result.more.emplace_back();
    nextChunk(&result.more.back());
  }
  inflateEnd(&stream);
  // Chunks already inflated are discarded, so a damaged frame is never delivered in part.
  if (!ok) result = DecompressResult{true, ByteVector(), {}};
  return result;
}

// ---- Errors and closing

void TunnelCompressor::RaiseCompressionError() {
  // Several failed results may wait in the queues; only the first one raises the error.
  if (GetState() >= kError) return;
  UnexpectedErrors::Check(UnexpectedErrors::kCompression);
  DataPipeRaiseError(DataPipeError(SE_NET_COMPRESSION_ERROR));
}

DataPipe::State TunnelCompressor::DataPipeOnState(DataPipe* reporter, State state,
                                                  const DataPipeError& error) {
  if (state != kClosed || !HasPendingWrites()) {
    // The queues may have drained while a retry is still posted. Passing this report on as well
    // would announce the close twice.
    if (state == kClosed && closeRetryPosted_) return GetState();  // the retry reports it
    return DataPipe::DataPipeOnState(reporter, state, error);
  }
  // The pipe below is gone: nothing more goes down, and what the queues
  // still hold is dropped as they drain.
  const State old = GetState();
  ClearNext();
  // Moves the state past kReady, which makes the jobs skip their work and the read passes drop
  // their results. The old state is returned because the close is not complete yet.
  if (old < kClosing) SetStateValue(kClosing);
  PostCloseRetry();
  return old;
}

void TunnelCompressor::PostCloseRetry() {
  if (closeRetryPosted_) return;
  closeRetryPosted_ = true;
  RunInNetworkThread([this] {
    // Cleared before the check, since otherwise the call below would return at once and the close
    // would be lost.
    closeRetryPosted_ = false;
    if (HasPendingWrites()) {
      // Posting again instead of waiting leaves the network thread free to run the read passes
      // that clear the pending flags.
      PostCloseRetry();
      return;
    }
    // Calls the base class directly to complete the close that was held back.
    DataPipe::DataPipeOnState(nullptr, kClosed, DataPipeError());
  });
}

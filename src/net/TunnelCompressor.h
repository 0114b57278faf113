#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fs/Worker.h"
#include "net/DataPipe.h"
#include "util/ByteVector.h"
#include "util/PacketBuffer.h"
#include "util/WorkerQueues.h"

class RunContext;
class WorkerPool;

// The optional pipe between a tunnel and the chain below it. Everything the
// tunnel writes leaves as compressed frames: a 10-byte tunnel header (version
// 2, big-endian length of the whole frame, type 6, id 0) and one complete
// zlib stream holding a batch of consecutive writes. Frames coming up are
// inflated and reach the tunnel as its ordinary packet stream; packets of
// other types pass up unchanged. zlib runs on the agent's "workers" pool
// through two WorkerQueues, which keep both directions in order.
//
// Threads: everything but the jobs' work runs on the network thread of the
// pipe's pool; the jobs run on worker thread i for queue i and touch only
// their batch and the pipe's state. Posted functions and jobs refer to the
// pipe by plain pointer: it holds a close from below back until both
// directions have been read, and may not be destroyed before.
class TunnelCompressor : public DataPipe {
 public:
  static constexpr size_t kHeaderSize = 10;
  static constexpr uint8_t kFrameVersion = 2;
  static constexpr uint8_t kCompressedType = 6;
  // Weight a job takes at most per batch, and of a read sweep.
  static constexpr uint64_t kBatchLimit = 524288;
  // No sender makes a frame near this (a batch is kBatchLimit plus one
  // write); a peer's length or inflated size beyond it is refused.
  static constexpr size_t kMaxFrameSize = size_t{256} << 20;

  struct CompressResult {
    bool failed = false;
    // Empty unless this item holds a piece of its batch's frame.
    PacketSpan output;
  };
  struct DecompressRequest {
    // The payload of a compressed frame, or a whole plain packet.
    ByteVector data;
    bool compressed = false;
  };
  struct DecompressResult {
    bool failed = false;
    ByteVector data;
    std::vector<ByteVector> more;
  };
  using CompressQueues = WorkerQueues<PacketSpan, CompressResult>;
  using DecompressQueues = WorkerQueues<DecompressRequest, DecompressResult>;

  // Network thread of pool. The run context's worker pool must exist.
  TunnelCompressor(ConnectionPool* pool, const std::shared_ptr<RunContext>& context);
  // Fatal unless both directions are read.
  ~TunnelCompressor() override;

  // Queued for compression; always taken.
  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
  // Takes nothing itself: arms the read of a frame header.
  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  // A closed report waits until both directions are drained.
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  bool HasPendingWrites() const override;

  // The zlib stream inflated in chunks of max(2 x its length, 16,384)
  // bytes; failed when it is damaged, cut short or inflates beyond limit.
  static DecompressResult Inflate(const ByteVector& input, size_t limit = kMaxFrameSize);
  // One batch of writes deflated into one frame, whose bytes lie in the
  // outputs of the first items, the first beginning with the header; on
  // failure the first item is marked failed and no item has output.
  static void Deflate(const std::vector<CompressQueues::Item*>& items);

 private:
  class Job;
  template <typename Queues>
  class BatchJob;
  class CompressJob;
  class DecompressJob;

  // Posts the creation of a job for the queue, which the pool runs on the
  // queue's worker thread.
  template <typename JobType, typename Queue>
  void QueueProcessing(uint64_t index, Queue& queue);
  void QueueCompressRead();
  void QueueDecompressRead();
  void CompressReadPass();
  void DecompressReadPass();
  void HandleCompressed(CompressResult& result);
  void HandleDecompressed(DecompressResult& result);
  void DeliverUp(ByteVector& bytes);

  void ArmHeader(SocketPipe::WriteContinue* record);
  void OnHeader(SocketPipe::WriteContinue* record);
  void OnCompressedPayload(SocketPipe::WriteContinue* record);
  void OnPlainPacket(SocketPipe::WriteContinue* record);
  void FailStream(SocketPipe::WriteContinue* record, const char* message);
  void RaiseCompressionError();
  void PostCloseRetry();

  std::shared_ptr<WorkerPool> workers_;
  DecompressQueues decompress_;
  CompressQueues compress_;
  ByteVector receiveBuffer_;
  bool compressPending_ = false;
  bool decompressPending_ = false;
  bool closeRetryPosted_ = false;
  uint8_t header_[kHeaderSize] = {};
};

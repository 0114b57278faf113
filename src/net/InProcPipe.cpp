/*
 * Moves bytes between two linked ends without a socket. Write queues a copy and schedules
 * SendData, which moves what the quota grants into the peer's reader and then stops, waits for
 * quota or posts itself again. Both ends hold raw pointers to each other, so closing or destroying
 * one clears the other's pointer.
 */
#include "net/InProcPipe.h"

#include <algorithm>
#include <utility>

#include "net/InProcPool.h"
#include "net/NetQuota.h"

namespace {

constexpr size_t kPreallocatedBlocks = 2;
constexpr uint64_t kPreallocatedBlockSize = 32768;

}  // namespace

InProcPipe::InProcPipe(InProcPool* pool, std::shared_ptr<RunContext> runContext,
                       const SockAddr& local, const SockAddr& remote, bool incoming)
    : SocketDataPipe(pool, remote, TRANSPORT::INPROC, incoming),
      runContext_(std::move(runContext)),
      quota_(NetQuota::Instance().GetLinks(), Quota::ConnectionClass::kExempt,
             Quota::TransportKind::kInProcess),
      queue_("inprocPipe", nullptr, kPreallocatedBlocks, kPreallocatedBlockSize) {
  SetAddresses(local, remote);
  StartActivityClock();
}

InProcPipe::~InProcPipe() {
  if (peer_ != nullptr) peer_->peer_ = nullptr;
  // The pool's wait list holds raw pointers, so this end must leave it before it is gone.
  static_cast<InProcPool*>(GetPool())->ForgetQuotaWait(this);
}

void InProcPipe::Link(InProcPipe* first, InProcPipe* second) {
  first->peer_ = second;
  second->peer_ = first;
}

void InProcPipe::StartNT() {
  StartSteps(false);
  if (IsOutgoing()) {
    CheckConnected();
    return;
  }
  DataPipeOnState(nullptr, kConnected, DataPipeError());
  if (peer_ != nullptr) peer_->CheckConnected();
}

void InProcPipe::CheckConnected() {
  // Both start orders work: if the outgoing end starts first, it returns here because its peer is
  // still initial, and the incoming end's StartNT calls again; if the incoming end starts first,
  // the outgoing end connects in its own StartNT.
  if (GetState() != kInitial || !IsStarted() || peer_ == nullptr) return;
  if (peer_->GetState() == kInitial) return;
  DataPipeOnState(nullptr, kConnected, DataPipeError());
}

bool InProcPipe::Write(PacketSpan&& span) {
  return Write(std::span<const uint8_t>(span.data, span.length));
}

bool InProcPipe::Write(std::span<const uint8_t> bytes) {
  if (!queue_.Append(bytes.data(), bytes.size())) {
    DataPipeRaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY));
    return false;
  }
  ScheduleSend();
  return true;
}

void InProcPipe::ScheduleSend() {
  // A closing end's completion is already queued and would run first.
  if (sendScheduled_ || GetState() >= kClosing) return;
  // The flag stays set across reposts and quota waits, so further writes only add to the queue and
  // one step at a time is pending.
  sendScheduled_ = true;
  RunInNetworkThread([this] { SendData(); });
}

void InProcPipe::CloseMT(DataPipe*) {
  RunInNetworkThread([this] {
    if (peer_ == nullptr) return;
    InProcPipe* peer = peer_;
    // Both links are cut before the error is raised, so whatever the peer does in response no
    // longer reaches this end.
    peer->peer_ = nullptr;
    peer_ = nullptr;
    peer->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF));
  });
}

void InProcPipe::SendData() {
  if (peer_ == nullptr) {
    DataPipeRaiseError(
        DataPipeError::WithText(SE_NET_STREAM_ERROR, "InProcPipe", "destination pipe not found"));
    return;
  }
  if (GetState() > kReady) return;
  const uint64_t budget = MoveQueued(quota_.Available(Quota::Direction::kUpload));
  // The delivery may have unlinked the ends, hence the second look at the peer.
  if (peer_ != nullptr) peer_->MarkActivity(PoolSecond());
  // An end in error stays scheduled: nothing more is posted for it.
  if (GetState() > kReady) return;
  if (queue_.IsEmpty()) {
    sendScheduled_ = false;
    return;
  }
  if (budget == 0) {
    // Posting at once would spin the thread until the buckets refill.
    static_cast<InProcPool*>(GetPool())->WaitForQuota(this);
    return;
  }
  RunInNetworkThread([this] { SendData(); });
}

uint64_t InProcPipe::MoveQueued(uint64_t budget) {
  while (budget > 0 && peer_ != nullptr && GetState() <= kReady) {
    PacketSpan* entry = queue_.Front();
    if (entry == nullptr) break;
    // With a budget of 50000 and two queued entries of 32768 bytes, the first moves whole, the
    // second gives 17232, and its last 15536 bytes wait for a later step.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(entry->length, budget));
    peer_->quota_.Consume(Quota::Direction::kDownload, count);
    quota_.Consume(Quota::Direction::kUpload, count);
    const bool taken = DeliverToPeer(entry->data, count);
    // The entry's bytes leave the queue only after delivery, because the reader is given a span
    // straight into them; they leave it even when the reader refuses them.
    queue_.Consume(count);
    budget -= count;
    if (!taken) break;
  }
  return budget;
}

bool InProcPipe::DeliverToPeer(uint8_t* data, size_t count) {
  if (peer_->DeliverReceived(std::span<uint8_t>(data, count))) return true;
  peer_->DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "InProcPipe",
                                                    "the receiving pipe takes no data"));
  return false;
}

#include "core/NetworkChange.h"

#include <limits>
#include <memory>
#include <utility>

#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/SyncThreadMessage.h"
#include "logging/Log.h"
#include "net/SyncPacket.h"
#include "statistics/Stat.h"
#include "util/ByteVector.h"
#include "util/TimeBase.h"

namespace {

// Drops of LAN packets are logged at most once in this many seconds.
constexpr int64_t kLanDropLogInterval = 60;

// Process-wide, so that a packet message still queued never refers to a
// manager that has gone.
std::atomic<int64_t> gQueuedLanPackets{0};
std::atomic<uint64_t> gDroppedLanPackets{0};
std::atomic<int64_t> gLastLanDropLog{std::numeric_limits<int64_t>::min()};

// A received sync packet on its way to the core thread; it counts as queued
// until it has run or been dropped with the queue.
class SyncProcessPacketThreadMessage final : public SyncThreadMessage {
 public:
  SyncProcessPacketThreadMessage(ByteVector bytes, const SyncPacketInfo& origin)
      : bytes_(std::move(bytes)), origin_(origin) {}
  ~SyncProcessPacketThreadMessage() override { gQueuedLanPackets.fetch_sub(1); }

  void Run() override {
    if (SyncManager* manager = SyncManager::Instance()) manager->ProcessLanPacket(bytes_, origin_);
  }

 private:
  const ByteVector bytes_;
  const SyncPacketInfo origin_;
};

void NoteDroppedLanPacket() {
  const uint64_t dropped = gDroppedLanPackets.fetch_add(1) + 1;
  const int64_t now = GetMonotonicSeconds();
  int64_t last = gLastLanDropLog.load();
  if (last != std::numeric_limits<int64_t>::min() && now - last < kLanDropLogInterval) return;
  if (!gLastLanDropLog.compare_exchange_strong(last, now)) return;
  LogMessage(LogCategory::kCore, "LAN packets dropped, the core thread is behind: %z so far",
             dropped);
}

}  // namespace

NetworkChange::NetworkChange(Reload reload, const std::atomic<bool>& stopping)
    : reload_(std::move(reload)), stopping_(stopping) {}

void NetworkChange::Schedule(NetworkState::ConnectionType type) {
  // A request made while stopping is dropped: nothing would ever run it.
  if (stopping_.load()) return;
  if (IsRunning()) {
    PostFunctionToMessageThread([this, type] { Schedule(type); });
    return;
  }
  Change(type);
}

bool NetworkChange::Change(NetworkState::ConnectionType type) {
  if (IsRunning() || stopping_.load()) return false;
  task_ = std::make_unique<CoreCoTask>(
      [this, type](CoUtil::Scheduler& scheduler) { return reload_(scheduler, type); },
      "SyncManager::ChangeNetwork");
  task_->Schedule("ChangeNetwork");
  return true;
}

bool NetworkChange::IsRunning() const {
  return task_ != nullptr && task_->IsRunning();
}

bool NetworkChange::OnLanPacket(const SockAddr& source, const SockAddr& local, const uint8_t* bytes,
                                size_t length) {
  if (transfersStopped_.load() || stopping_.load()) return false;
  if (SyncPacket::Detect(bytes, length) != 1) {
    Stat::Instance().Counter("direct").fetch_add(static_cast<int64_t>(length),
                                                 std::memory_order_relaxed);
    return false;
  }
  const int32_t kind = SyncPacket::GetKind(bytes, length);
  // A flood must not grow the core thread's queue without bound.
  if (gQueuedLanPackets.fetch_add(1) >= kMaxQueuedLanPackets) {
    gQueuedLanPackets.fetch_sub(1);
    NoteDroppedLanPacket();
    return false;
  }
  return PostToMessageThread(std::make_unique<SyncProcessPacketThreadMessage>(
      ByteVector(bytes, length), SyncPacketInfo{source, local, 0, kind}));
}

int64_t NetworkChange::GetQueuedLanPackets() {
  return gQueuedLanPackets.load();
}

uint64_t NetworkChange::GetDroppedLanPackets() {
  return gDroppedLanPackets.load();
}

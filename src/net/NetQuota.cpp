/*
 * Refills the upload and download buckets from a thread of its own and turns a too low upload
 * limit into a user warning. The setters only store atomics; a later pass carries the values into
 * the buckets, so a change takes effect at a refill and not at the call. The periodic check also
 * derives the packet size offered to reliable-UDP connections.
 */
#include "net/NetQuota.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/BaseError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "logging/Log.h"
#include "util/posix/ThreadAffinity.h"

namespace {

// The warning's entry waits this long before the user sees it.
constexpr int kWarningDelaySeconds = 5;

// The process's quota posts to the core state on the core thread.
void PostToCoreState(const std::string& text) {
  PostFunctionToMessageThread([text] {
    SyncManager* manager = SyncManager::Instance();
    if (manager == nullptr) return;
    CoreState& state = manager->GetCoreState();
    if (text.empty()) {
      state.RemoveError(SE_RATE_LIMIT_TOO_LOW_FOR_UDP, 0);
    } else {
      state.AddError(BaseError::kError, SE_RATE_LIMIT_TOO_LOW_FOR_UDP, text, kWarningDelaySeconds,
                     0);
    }
  });
}

// What the buckets are given for a limit that is not set: their shares are
// the limit times the period, so the word for none (2^31 bytes per second)
// would cap an unlimited direction at 2 GiB/s, which loopback and fast links
// exceed.
constexpr float kUnreachableRate = 1e12f;

float RefillRate(uint32_t limit) {
  return limit == NetQuota::kNoLimit ? kUnreachableRate : static_cast<float>(limit);
}

void SleepOnePass() {
  timespec left{0, NetQuota::kPassNanoseconds};
  // A signal cuts the sleep short and leaves the remaining time in left, so the retry sleeps only
  // the rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

NetQuota& NetQuota::Instance() {
  static auto* quota = new NetQuota();
  return *quota;
}

// The buckets are built from the member clock_, because the parameter of nearly the same name has
// been moved from by then.
NetQuota::NetQuota(Clock clock, WarningSink sink)
    : clock_(std::move(clock)),
      sink_(sink != nullptr ? std::move(sink) : WarningSink(PostToCoreState)),
      upload_(clock_),
      download_(clock_) {}

NetQuota::~NetQuota() {
  Stop();
}

bool NetQuota::Start() {
  const bool wasRunning = !stop_.load();
  Stop();
  stop_.store(false);
  thread_.Start([this] { Run(); }, nullptr, GetThreadAffinityMask(kNetworkThreadKind));
  return wasRunning;
}

void NetQuota::Stop() {
  // stop_ starts out true, so a Stop before the first Start, or a second Stop, returns here
  // without joining.
  if (stop_.exchange(true)) return;
  thread_.Join();
}

void NetQuota::SetLimits(uint32_t upload, bool uploadSet, uint32_t download, bool downloadSet,
                         bool localPeers) {
  const uint8_t limitedMode = localPeers ? kModeWithLocal : 0;
  upload_.limit.store(uploadSet ? upload : kNoLimit);
  upload_.mode.store(uploadSet ? limitedMode : kModeUnlimited);
  download_.limit.store(downloadSet ? download : kNoLimit);
  download_.mode.store(downloadSet ? limitedMode : kModeUnlimited);
}

uint32_t NetQuota::SetHardLimit(uint32_t bytesPerSecond) {
  download_.hardLimit.store(bytesPerSecond);
  // Both directions get the same cap, so upload's previous value answers for both.
  return upload_.hardLimit.exchange(bytesPerSecond);
}

void NetQuota::Run() {
  SetThreadName(ProcessThreadName().c_str());
  while (!stop_.load()) {
    RunPass();
    SleepOnePass();
  }
}

void NetQuota::ChooseRefill() {
  // The thread works from its own copy, so both directions of a pass refill the same way. After
  // the first pass a change of precise_ is picked up only on a check pass, up to 61 passes of 50
  // ms later.
  refillPrecise_ = precise_.load();
  refillChosen_ = true;
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "Quota mode changed, precise=%d",
           refillPrecise_ ? 1 : 0);
}

void NetQuota::RunPass() {
  if (!refillChosen_) ChooseRefill();
  Refill(upload_);
  Refill(download_);
  period_.fetch_add(1);
  if (++passes_ % kCheckPasses != 0) return;
  CheckUdpShare();
  if (precise_.load() != refillPrecise_) ChooseRefill();
}

void NetQuota::Refill(Direction& direction) {
  const uint8_t mode = direction.mode.load();
  // appliedMode starts at a value no mode has, so the first pass always sets the bucket's mode.
  if (mode != direction.appliedMode) {
    direction.bucket.SetMode(mode != kModeUnlimited, mode == kModeWithLocal);
    direction.appliedMode = mode;
  }
  const uint32_t limit = direction.limit.load();
  const float hardLimit = RefillRate(direction.hardLimit.load());
  if (refillPrecise_) {
    direction.bucket.TickPrecise(RefillRate(limit), hardLimit);
  } else {
    direction.bucket.TickAveraged(RefillRate(limit), hardLimit);
  }
  direction.applied.store(limit);
}

void NetQuota::RaiseMaxPacketSize(uint32_t size) {
  uint32_t current = maxPacketSize_.load();
  // A failed exchange reloads current, and the loop ends once the cap is at least size, so the cap
  // never shrinks.
  while (size > current && !maxPacketSize_.compare_exchange_weak(current, size)) {
  }
}

void NetQuota::CheckUdpShare() {
  const auto limit = static_cast<float>(upload_.limit.load());
  const auto hardLimit = static_cast<float>(upload_.hardLimit.load());
  const int32_t share = upload_.bucket.UdpShare(hardLimit, limit);
  // With the starting cap of 1500, a share of -5 gives 256, 900 stays 900 and 4000 gives 1500.
  const uint32_t packetSize = std::min<uint32_t>(
      std::max<uint32_t>(static_cast<uint32_t>(std::max(share, 0)), kMinPacketSize),
      maxPacketSize_.load());
  packetSize_.store(packetSize);
  const int64_t now = clock_();
  if (upload_.bucket.IsUdpShareTooLow(hardLimit, limit, static_cast<int32_t>(packetSize)).tooLow) {
    if (!warned_ && precise_.load()) {
      sink_(kTooLowText);
      warned_ = true;
    }
    // Each low check pushes the deadline on, so the warning goes only after 330 s without one.
    clearDeadline_ = now + kWarningHoldNanoseconds;
  } else if (warned_ && now >= clearDeadline_) {
    sink_(std::string());
    warned_ = false;
  }
}

/*
 * Holds the life cycle shared by the worker threads and the loops of the acknowledgement,
 * dispatch, send and socket-read workers. The dispatch worker picks how many send threads take
 * part, and the connections prepare batches that each send worker hands to the handler. Read
 * workers fill the receive rings from their sockets. Each loop checks the stop flag again after
 * steps that may block, and workers with a socket list use the snapshot held in their
 * registration.
 */
#include "net/utp3/threads/Thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/utp3/Context.h"
#include "net/utp3/Socket.h"
#include "net/utp3/threads/RecvMsgsRingSet.h"
#include "net/utp3/threads/SendThreadSignal.h"
#include "util/posix/PosixThread.h"

namespace Utp3 {

namespace {
// How long a send thread waits at most for room in its socket before it
// looks again (a stop request, a new socket list).
constexpr int kFullSocketWaitMs = 10;
}  // namespace

// A null list leaves user_ null, which the refresh and snapshot methods accept as having no
// sockets.
Thread::Thread(SocketList* list, Clock clock, ICtxEventHandler* handler, WakeSignal* wake)
    : list_(list),
      clock_(std::move(clock)),
      handler_(handler),
      wake_(wake != nullptr ? wake : &ownWake_) {
  if (list_ != nullptr) user_ = list_->Register();
}

// The registration is usually gone already, released at the end of Run; this covers a thread that
// was never started. Only the thread's own signal is drained, since a signal passed in belongs to
// someone else.
Thread::~Thread() {
  {
    std::lock_guard lock(mutex_);
    ReleaseRegistration();
  }
  ownWake_.Drain();
}

// Expects mutex_ to be held. Clearing user_ makes a second call harmless, so both the worker's end
// and the destructor may call it.
void Thread::ReleaseRegistration() {
  if (user_ == nullptr) return;
  list_->Unregister(*user_);
  user_ = nullptr;
}

// The started function captures this, so the object must outlive the worker: join before
// destroying it.
void Thread::Start() {
  running_.store(true, std::memory_order_release);
  handle_ = handler_->StartThread([this] {
    Run();
    std::lock_guard lock(mutex_);
    ReleaseRegistration();
  });
}

void Thread::RequestStop() {
  // The flag is set before the wake-up. The other way round, the worker could wake, see no stop
  // and go back to sleep for good.
  stop_.store(true, std::memory_order_release);
  Wake();
}

void Thread::Join() {
  if (!Started() || joined_) return;
  handler_->JoinThread(handle_);
  joined_ = true;
}

void Thread::RefreshIfChanged() {
  if (user_ == nullptr) return;
  const uint64_t version = list_->Version();
  if (user_->seen.load(std::memory_order_acquire) != version) list_->Refresh(*user_, version);
}

const std::vector<Socket*>& Thread::Snapshot() const {
  static const std::vector<Socket*> kNone;
  return user_ != nullptr ? user_->sockets : kNone;
}

// Rounds up to whole milliseconds and never below one: 1001 becomes 2 ms, while a deadline already
// past gives 1 ms.
void Thread::TimedWaitUs(int64_t timeoutUs) {
  const int64_t ms = timeoutUs <= 1000 ? 1 : (timeoutUs + 999) / 1000;
  wake_->WaitMs(ms);
}

// Passes more than 1000 us apart need no sleep. Closer light passes draw on a window: the first 16
// get 0 and the 17th gets 1000, until a light pass arrives at least 1000 us after the window
// opened. Heavy passes skip the window and use none of its allowance.
int64_t PassPacer::SleepAfter(int64_t passStartUs, int64_t nowUs, bool heavy) {
  if (nowUs - passStartUs > kIntervalUs) return 0;
  if (!heavy) {
    if (nowUs - windowStartUs_ >= kIntervalUs) {
      windowStartUs_ = nowUs;
      windowPasses_ = 0;
    }
    if (windowPasses_ < kPromptPasses) {
      ++windowPasses_;
      return 0;
    }
  }
  return kIntervalUs;
}

// Callers wait first and pace afterwards, so time spent waiting counts towards the interval and a
// long wait adds no sleep.
void Thread::PaceAfter(int64_t passStartUs, bool heavy) {
  const int64_t sleepUs = pacer_.SleepAfter(passStartUs, clock_(), heavy);
  if (sleepUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
}

ActiveSendThreads::ActiveSendThreads(SendThreadSignal* const* signals, size_t count)
    : signals_(signals), count_(count) {
  if (count_ > kMaxThreads) {
    LogMessage(LogCategory::kNetwork, "UDP: uTP3: ActiveSendThreads() too many threads");
    valid_ = false;
    count_ = kMaxThreads;
  }
}

// Rounds the load up to whole threads: a sum of 45000 with speed 20 gives (45 + 19) / 20 = 3. A
// speed of 0 counts as 1 to avoid dividing by zero, and the final minimum of 1 holds even when
// maxSendThreads is 0.
size_t ActiveSendThreads::NeededThreads(double rateSum, uint16_t speedPerWorker,
                                        uint8_t maxSendThreads) {
  const auto thousands = static_cast<uint64_t>(rateSum / 1000.0);
  const uint64_t speed = std::max<uint16_t>(1, speedPerWorker);
  uint64_t n = (thousands + speed - 1) / speed;
  n = std::min<uint64_t>(n, maxSendThreads);
  return static_cast<size_t>(std::max<uint64_t>(n, 1));
}

// Index 0 is active whatever the arguments; further ones are added up to both needed and count_.
// Seeding the rotation from the clock varies which thread the pass's first connection starts on.
void ActiveSendThreads::Update(int64_t nowUs, size_t needed) {
  rotation_ = static_cast<uint64_t>(nowUs);
  active_ = 1;
  for (size_t i = 1; i < needed && i < count_; ++i) {
    indices_[i] = i;
    active_ = i + 1;
  }
}

// Returns each active index once. With 3 active and rotation 7 the order is 1, 2, 0, and the next
// call starts at 2.
std::vector<size_t> ActiveSendThreads::NextOrder() {
  std::vector<size_t> order;
  order.reserve(active_);
  const uint64_t first = rotation_;
  cursor_ = rotation_ + 1;
  ++rotation_;
  order.push_back(indices_[first % active_]);
  for (size_t i = 1; i < active_; ++i) order.push_back(indices_[(cursor_++) % active_]);
  return order;
}

AckAndStatsThread::AckAndStatsThread(SocketList* list, Clock clock, ICtxEventHandler* handler,
                                     WakeSignal* wake)
    : Thread(list, std::move(clock), handler, wake) {}

void AckAndStatsThread::Run() {
  SetThreadName("ackStatsThread");
  while (!StopRequested()) {
    RefreshIfChanged();
    if (StopRequested()) return;
    const int64_t now = clock_();
    // Zero stands for no acknowledgement due, so it must not take part in the minimum; if it
    // remains, the thread sleeps until woken.
    int64_t next = 0;
    for (Socket* socket : Snapshot()) {
      if (socket->IsListening()) continue;
      const int64_t due = socket->GenerateAcks(now);
      if (due != 0 && (next == 0 || due < next)) next = due;
    }
    if (next != 0)
      TimedWaitUs(next - now);
    else
      BlockingWait();
    PaceAfter(now);
  }
}

DispatchMsgsThread::DispatchMsgsThread(SocketList* list, Clock clock, ICtxEventHandler* handler,
                                       WakeSignal* wake, SendThreadSignal* const* signals,
                                       size_t count, const ContextConfig& config)
    : Thread(list, std::move(clock), handler, wake), config_(config), active_(signals, count) {}

void DispatchMsgsThread::Run() {
  SetThreadName("dispatchMsgs");
  while (!StopRequested()) {
    RefreshIfChanged();
    if (StopRequested()) return;
    const int64_t now = clock_();
    // The sum covers every socket before any is dispatched, because active_ must be settled for
    // the pass before Dispatch uses it.
    double sum = 1.0;
    for (Socket* socket : Snapshot()) sum += socket->SendRate();
    active_.Update(
        now, ActiveSendThreads::NeededThreads(sum, config_.speedPerWorker, config_.maxSendThreads));
    bool work = false;
    size_t sent = 0;
    // INT64_MAX marks that no socket gave a deadline and is never turned into a timeout. A socket
    // whose Dispatch returned true sets no deadline; it brings the next pass within about a
    // millisecond.
    int64_t next = INT64_MAX;
    for (Socket* socket : Snapshot()) {
      if (socket->IsListening()) continue;
      if (socket->Dispatch(now, active_))
        work = true;
      else
        next = std::min(next, socket->DispatchDeadline());
      sent += socket->DispatchSent();
    }
    if (work)
      TimedWaitUs(1000);
    else if (next != INT64_MAX)
      TimedWaitUs(next - now);
    else
      BlockingWait();
    PaceAfter(now, sent >= Socket::kFewInFlight);
  }
}

SendMsgsThread::SendMsgsThread(SocketList* list, Clock clock, ICtxEventHandler* handler,
                               Context* context, size_t index, SendThreadSignal* signal)
    : Thread(list, std::move(clock), handler, nullptr),
      context_(context),
      index_(index),
      signal_(signal),
      name_("SendMsgs#" + std::to_string(index)) {}

// Run sleeps on signal_, not on the base class's own signal, so the base wake-up alone would leave
// the worker asleep.
void SendMsgsThread::RequestStop() {
  Thread::RequestStop();
  if (signal_ != nullptr) signal_->Wake();
}

std::pair<uint64_t, uint64_t> SendMsgsThread::SendPass() {
  uint64_t sent = 0;
  uint64_t requested = 0;
  size_t start = 0;
  for (size_t k = 0; k < sockets_.size(); ++k) {
    Socket* socket = sockets_[k];
    if (socket->IsListening() || index_ >= socket->BatchCount()) continue;
    SendThreadBatch* made = socket->MadeBatch(index_);
    if (made == nullptr) continue;
    SendThreadBatch& batch = *made;
    size_t count = 0;
    mmsghdr* run = batch.PendingRun(count);
    if (count == 0) continue;
    // Equal totals mean that everything offered so far was taken. After the first shortfall the
    // remaining sockets are only counted, since they'd go through the same full socket.
    if (sent == requested) {
      const size_t k2 = handler_->SendBatch(index_, socket->Peer(), run, count);
      if (k2 > 0) {
        batch.Consumed(std::min(k2, count));
        sent += std::min(k2, count);
        if (k2 < count) start = k + 1;
      } else {
        start = k;
      }
    }
    requested += count;
  }
  // The next pass starts where this one fell short: at the same connection if nothing of it went,
  // at the following one if part did. With A and B offering 10 each and C 5, and only 4 of B
  // taken, the result is 14 of 25 and the order becomes C, A, B.
  if (start != 0 && start < sockets_.size())
    std::rotate(sockets_.begin(), sockets_.begin() + static_cast<std::ptrdiff_t>(start),
                sockets_.end());
  return {sent, requested};
}

void SendMsgsThread::Run() {
  SetThreadName(name_.c_str());
  bool sentBefore = true;
  while (!StopRequested()) {
    const auto [sent, requested] = SendPass();
    if (requested != 0) {
      if (sentBefore)
        context_->RecordWaitPass(requested, sent);
      else
        context_->RecordImmediatePass(requested, sent);
    }
    if (user_ != nullptr && user_->seen.load(std::memory_order_acquire) != list_->Version()) {
      RefreshIfChanged();
      // A private copy, because SendPass rotates it; it is replaced only when the list changes, so
      // the order carries over between passes.
      sockets_ = Snapshot();
    }
    if (StopRequested()) return;
    sentBefore = sent != 0;
    if (sent != 0) continue;
    // Nothing went for want of room in the socket: every batch of this
    // thread goes through it, so the thread waits for room, not spinning
    // on the core the receiving side may need. The bound lets it see a
    // stop request.
    if (requested != 0) {
      handler_->WaitWritable(index_, kFullSocketWaitMs);
      continue;
    }
    signal_->semaphore.Wait();
    // Clears the posted flag before the next pass, so a batch made ready during that pass posts
    // again instead of being missed.
    signal_->Woken();
  }
}

SocketReadThread::SocketReadThread(Clock clock, ICtxEventHandler* handler, size_t index,
                                   RecvMsgsRingSet& rings)
    : Thread(nullptr, std::move(clock), handler, nullptr),
      index_(index),
      rings_(rings),
      writer_(std::make_unique<RecvMsgsWriter>(rings, index)),
      name_("SocketRead#" + std::to_string(index)) {}

// Defined here because the writer's type is only forward declared in the header and must be
// complete to be destroyed.
SocketReadThread::~SocketReadThread() = default;

void SocketReadThread::Run() {
  SetThreadName(name_.c_str());
  // A false return only leads back to the stop check, so stopping depends on WaitReadable
  // returning from time to time. The writer is prepared only once the socket has first become
  // readable.
  while (!StopRequested() && !handler_->WaitReadable(index_)) {
  }
  if (StopRequested()) return;
  writer_->Prepare();
  LogDebug(LogCategory::kNetwork, "UDP: uTP3: recv thread %d activated", static_cast<int>(index_));
  bool received = true;
  while (!StopRequested()) {
    if (!received) {
      while (!StopRequested() && !handler_->WaitReadable(index_)) {
      }
      if (StopRequested()) return;
    }
    const int64_t now = clock_();
    auto [headers, count] = writer_->Reserve();
    // No free slot: the receiving thread is woken to drain the rings and the reservation is
    // retried each millisecond. Nothing is read from the socket meanwhile.
    while (count == 0) {
      rings_.Wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (StopRequested()) return;
      std::tie(headers, count) = writer_->Reserve();
    }
    const size_t n = handler_->ReceiveBatch(index_, headers, count, now);
    // While Commit returns true the socket is read again at once; otherwise the loop waits for it
    // to become readable.
    received = writer_->Commit(std::min(n, count));
  }
}

}  // namespace Utp3

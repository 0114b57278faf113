/*
 * Keeps a row of listening pipes in step with a list of bind addresses. Update gives each address
 * a place, where SetUpEntry keeps the running listener, replaces it or empties the entry; the
 * first failure ends the walk and its family is carried over to the next Update. Entries own their
 * listeners and let go of them through Release.
 */
#include "net/TcpListenConnections.h"

#include <algorithm>
#include <utility>

#include "net/DataPipe.h"
#include "net/TcpListenSocketPipe.h"

TcpListenConnections::Pipe::~Pipe() {
  Release();
}

TcpListenConnections::Pipe::Pipe(Pipe&& other) noexcept
    : pipe_(std::move(other.pipe_)), address_(other.address_) {}

TcpListenConnections::Pipe& TcpListenConnections::Pipe::operator=(Pipe&& other) noexcept {
  if (this == &other) return *this;
  Release();
  pipe_ = std::move(other.pipe_);
  address_ = other.address_;
  return *this;
}

void TcpListenConnections::Pipe::Reset(TcpListenSocketPipe* pipe, const SockAddr& address) {
  Release();
  if (pipe != nullptr) pipe_.reset(pipe, DataPipe::Delete);
  address_ = address;
}

void TcpListenConnections::Pipe::Release() {
  if (pipe_ == nullptr) return;
  // The entry's reference is dropped only after the post, so the raw pointer is still good when
  // the posted call runs.
  TcpListenSocketPipe* pipe = pipe_.get();
  // Runs before the release that follows: the pool runs its posts in order.
  pipe->RunInNetworkThread(
      [pipe] { pipe->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_NET_RESTART)); });
  pipe_.reset();
  address_ = SockAddr();
}

TcpListenConnections::SetUp TcpListenConnections::SetUpEntry(Pipe& entry, const Factory& factory,
                                                             const SockAddr& address) {
  if (TcpListenSocketPipe* running = entry.Get();
      running != nullptr && entry.Address() == address && running->GetState() < DataPipe::kError) {
    return SetUp::kDone;
  }
  TcpListenSocketPipe* pipe = factory(address);
  if (pipe == nullptr) {
    entry.Reset(nullptr, SockAddr());
    return SetUp::kSkipped;
  }
  if (pipe->GetState() >= DataPipe::kError) {
    // Read before DeletePipePtr, after which the pipe must not be touched.
    const SYNC_ERROR code = pipe->GetError().code;
    entry.Reset(nullptr, SockAddr());
    pipe->DeletePipePtr();
    return code == SE_NET_PROTOCOL_DISABLED ? SetUp::kSkipped : SetUp::kFailed;
  }
  entry.Reset(pipe, address);
  pipe->StackInitialized();
  return SetUp::kDone;
}

bool TcpListenConnections::Update(const Factory& factory, const std::vector<SockAddr>& addresses) {
  // Shrinking destroys the entries past the new count, which releases their listeners; growing
  // adds empty ones.
  entries_.resize(addresses.size());
  std::vector<SockAddr> remaining = addresses;
  size_t next = 0;
  if (hasFailedFamily_) {
    const auto first = std::find_if(remaining.begin(), remaining.end(), [this](const SockAddr& a) {
      return a.GetFamily() == failedFamily_;
    });
    if (first != remaining.end()) {
      if (SetUpEntry(entries_[0], factory, *first) == SetUp::kFailed) return false;
      hasFailedFamily_ = false;
      // The address tried first holds place 0, so the rest move behind it: with A (IPv4), B (IPv6)
      // and IPv6 having failed, B gets place 0 and A place 1.
      remaining.erase(first);
      next = 1;
    }
  }
  for (const SockAddr& address : remaining) {
    if (SetUpEntry(entries_[next++], factory, address) == SetUp::kFailed) {
      failedFamily_ = address.GetFamily();
      hasFailedFamily_ = true;
      return false;
    }
  }
  // Skipped addresses leave empty entries, removed only now because the places served as indexes
  // until here.
  std::erase_if(entries_, [](const Pipe& entry) { return entry.Get() == nullptr; });
  return true;
}

void TcpListenConnections::Clear() {
  entries_.clear();
}

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class SyncPeer;

// Paces the data sent to one peer: bytes handed to the network stay in
// flight until the network layer releases the buffers that carried them.
// So far only the release accounting: network threads report released bytes,
// the core thread takes them off the in-flight count.
//
// Threads: OnBytesReleasedAnyThread on any thread (an atomic add and, for
// the first add after a drain, one post); everything else on the core thread.
// Always made by std::make_shared: the posted drain holds the issuer.
class RequestIssuer : public std::enable_shared_from_this<RequestIssuer> {
 public:
  // The window may grow up to 100 MiB unless the owner sets another bound.
  static constexpr uint64_t kDefaultMaxWindow = 0x6400000;

  // owner (not owned, may be null) is the peer the data goes to.
  explicit RequestIssuer(SyncPeer* owner = nullptr) : owner_(owner) {}
  RequestIssuer(const RequestIssuer&) = delete;
  RequestIssuer& operator=(const RequestIssuer&) = delete;

  // count bytes in flight were written out. At most one drain is posted to
  // the core thread per burst of releases; when the core thread refuses the
  // post (it has stopped), the bytes stay pending.
  void OnBytesReleasedAnyThread(uint64_t count);
  // Takes the pending released bytes off the in-flight count.
  void ProcessReleasedBytes();

  uint64_t ReleasedBytesPending() const { return releasedBytesPending_.load(); }
  uint64_t InFlightBytes() const { return inFlightBytes_; }
  SyncPeer* GetOwner() const { return owner_; }
  uint64_t GetMaxWindow() const { return maxWindow_; }
  void SetMaxWindow(uint64_t bytes) { maxWindow_ = bytes; }

 private:
  SyncPeer* owner_;
  uint64_t maxWindow_ = kDefaultMaxWindow;
  uint64_t inFlightBytes_ = 0;
  std::atomic<uint64_t> releasedBytesPending_{0};
};

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class SyncPeer;

// What serves data to one peer (a peer wire connection uploading a file, the
// speed test): asked by the peer's issuer to start more work while its window
// has room.
class RequestSource {
 public:
  struct IssueResult {
    // Bit 0: nothing more to issue for now (the source leaves the rotation
    // until it is added again). Bit 1: the bytes are already on the network.
    uint8_t flags = 0;
    uint64_t bytes = 0;
  };
  static constexpr uint8_t kDone = 1;
  static constexpr uint8_t kSent = 2;

  virtual ~RequestSource() = default;
  // Starts what work it can. A source that issued nothing must say kDone:
  // one without it is asked again at once.
  virtual IssueResult IssueRequests() = 0;
};

// Paces the data read from disk and sent to one peer: the bytes its sources
// have asked the disk for (queued) plus those handed to the network and not
// yet written out (in flight) stay below a window. While there is room the
// active sources are asked in turn; a source that keeps reporting work fills
// the window by itself. The window starts at 1 MiB and grows by 1 MiB each
// time the link drains a full window, up to a maximum; reaching it is logged
// once as a slow peer.
//
// Threads: OnBytesReleasedAnyThread on any thread (an atomic add and, for
// the first add after a drain, one post); everything else on the core thread.
// Always made by std::make_shared: the posted drain holds the issuer. The
// issuer does not own its sources; a source removes itself before it goes.
class RequestIssuer : public std::enable_shared_from_this<RequestIssuer> {
 public:
  static constexpr uint64_t kInitialWindow = 0x100000;
  static constexpr uint64_t kWindowStep = 0x100000;
  // The window may grow up to 100 MiB unless the owner sets another bound.
  static constexpr uint64_t kDefaultMaxWindow = 0x6400000;

  struct SourceEntry {
    RequestSource* source = nullptr;
    uint32_t queued = 0;
    // Registered but out of the rotation.
    bool inactive = false;
  };

  // owner (not owned, may be null) is the peer the data goes to.
  explicit RequestIssuer(SyncPeer* owner = nullptr) : owner_(owner) {}
  RequestIssuer(const RequestIssuer&) = delete;
  RequestIssuer& operator=(const RequestIssuer&) = delete;

  // Registers or re-activates source and pumps; an active one changes
  // nothing.
  void AddSource(RequestSource* source);
  // Forgets source and its queued bytes, then pumps; unknown: nothing.
  void RemoveSource(RequestSource* source);
  // count queued bytes of source ended without being sent.
  void OnQueuedBytesDone(RequestSource* source, uint64_t count);
  // sent bytes went to the network for queued bytes of source (0 when served
  // at once from cache).
  void OnQueuedBytesSent(RequestSource* source, uint64_t queued, uint64_t sent);
  // count bytes in flight were written out, on the core thread.
  void OnBytesReleased(uint64_t count);
  // The same from any thread. At most one drain is posted to the core
  // thread per burst of releases; when the core thread refuses the post (it
  // has stopped), the bytes stay pending.
  void OnBytesReleasedAnyThread(uint64_t count);
  // Takes the pending released bytes off the in-flight count, grows the
  // window when the last pump stopped at it, and pumps.
  void ProcessReleasedBytes();
  // The pump: asks active sources while queued plus in flight are below the
  // window.
  void IssueRequests();

  uint64_t GetTotalBytes() const { return queuedBytes_ + inFlightBytes_; }
  const SourceEntry* FindSource(const RequestSource* source) const;
  uint64_t ReleasedBytesPending() const { return releasedBytesPending_.load(); }
  uint64_t InFlightBytes() const { return inFlightBytes_; }
  uint64_t QueuedBytes() const { return queuedBytes_; }
  uint64_t GetWindow() const { return window_; }
  bool LimitReached() const { return limitReached_; }
  size_t ActiveSourceCount() const { return active_.size(); }
  SyncPeer* GetOwner() const { return owner_; }
  uint64_t GetMaxWindow() const { return maxWindow_; }
  void SetMaxWindow(uint64_t bytes) { maxWindow_ = bytes; }

 private:
  void Deactivate(SourceEntry& entry);

  SyncPeer* owner_;
  // Entries of the sources in the rotation; they point into sources_, whose
  // nodes never move.
  std::vector<SourceEntry*> active_;
  uint64_t rotation_ = 0;
  bool limitReached_ = false;
  bool slowWarningGiven_ = false;
  std::unordered_map<const RequestSource*, SourceEntry> sources_;
  uint64_t queuedBytes_ = 0;
  uint64_t inFlightBytes_ = 0;
  uint64_t window_ = kInitialWindow;
  uint64_t maxWindow_ = kDefaultMaxWindow;
  std::atomic<uint64_t> releasedBytesPending_{0};
};

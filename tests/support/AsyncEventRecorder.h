/*
 * Turns each delivered event into one line of text, so that a test can compare what was heard, and
 * in which order, with plain strings. The event overrides build a text that starts with the
 * event's number and pass it to Note, which counts overlaps, runs the hook and then appends the
 * text with the current thread's id. The list is shared between the delivering threads and the
 * test under one mutex. The two Wants queries bypass Note and leave no trace in the list.
 */
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AsyncCoreListeners.h"
#include "shared-locks/SLResolvedUser.h"

// A listener of the core's event queue that records what it hears, one text
// per delivered event ("6:<transfer name>", "33:a.txt>b.txt", ...), with the
// thread it came on. It notes calls that overlap (two batches delivered at
// once), answers the two queries as told, and runs an optional hook inside
// each delivery (to hold a batch, or to leave the list).
class AsyncEventRecorder : public AsyncCoreListeners::AsyncListener {
 public:
  using TransferInfo = AsyncCoreListeners::TransferInfo;
  using PeerInfo = AsyncCoreListeners::PeerInfo;

  struct Heard {
    std::string text;
    std::thread::id thread;
  };

  // Hands over the list and leaves it empty in one locked step, so no event is lost or returned
  // twice between two calls.
  std::vector<Heard> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(heard_, {});
  }
  // Copies the texts and keeps the list, so a test can poll it repeatedly while waiting for an
  // event.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Heard& heard : heard_) texts.push_back(heard.text);
    return texts;
  }
  // A delivery still held in its hook is not counted yet, since its text is added after the hook
  // returns.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_.size();
  }

  void OnSyncCoreStarted() override { Note("0"); }
  void OnSyncCoreStopped() override { Note("1"); }
  void OnSyncCoreDeviceNameChanged(const std::string& name) override { Note("2:" + name); }
  void OnSyncCoreError(SYNC_ERROR code, const std::string& message) override {
    Note("3:" + std::to_string(code) + ":" + message);
  }
  // The name is copied into the text, so nothing recorded points at the transfer once the delivery
  // is over.
  void OnSyncTransferAdded(const TransferInfo* transfer) override { Note("6:" + transfer->name); }
  void OnSyncTransferRemoved(const TransferInfo* transfer) override { Note("7:" + transfer->name); }
  void OnSyncTransferWarning(const TransferInfo*, int32_t change, int32_t warningType,
                             const std::string& message, SYNC_ERROR code) override {
    // The code comes before the message here, unlike in the parameters: change 1, type 2, code 5
    // and message "m" give "11:1:2:5:m".
    Note("11:" + std::to_string(change) + ":" + std::to_string(warningType) + ":" +
         std::to_string(code) + ":" + message);
  }
  void OnSyncTransferTrackerError(
      const TransferInfo*, int32_t change,
      const std::vector<AsyncCoreListeners::TrackerErrorRecord>& errors) override {
    std::string text = "12:" + std::to_string(change);
    for (const auto& error : errors) {
      // Each error adds ":address/protocol/code", so an empty list leaves just "12:" and the
      // change.
      text += ":" + error.address.ToString() + "/" + std::string(error.protocol) + "/" +
              std::to_string(error.error.sync_error);
    }
    Note(text);
  }
  void OnSyncTransferPaused(const TransferInfo* transfer, bool flag) override {
    // Pauses are told apart by the transfer's path, where the added and removed events use its
    // name.
    Note("15:" + transfer->path + ":" + (flag ? "1" : "0"));
  }
  void OnSyncTransferScanStarted(const TransferInfo*, const TransferSize& size,
                                 bool firstScan) override {
    Note("17:" + size.ToString() + ":" + (firstScan ? "1" : "0"));
  }
  void OnSyncPeerConnected(const TransferInfo*, const PeerInfo* peer, const SockAddr& address,
                           int32_t) override {
    Note("22:" + peer->peer_id_base32 + ":" + address.ToString());
  }
  void OnSyncLocalFileAdded(const TransferInfo*, const SyncFileEntry& entry) override {
    Note("29:" + entry.GetName());
  }
  void OnSyncFileRenamed(const TransferInfo*, const SyncFileEntry& oldEntry,
                         const SyncFileEntry& newEntry) override {
    Note("33:" + oldEntry.GetName() + ">" + newEntry.GetName());
  }
  void OnSyncFileDownloadFailed(const TransferInfo*, const SyncFileEntry& entry, int32_t error,
                                const std::string& message, bool folderErrorActive) override {
    Note("39:" + entry.GetName() + ":" + std::to_string(error) + ":" + message + ":" +
         (folderErrorActive ? "1" : "0"));
  }

  // Paths as their components joined by "|", then the separator.
  void OnSyncSharedLockRevoked(const TransferInfo* transfer, const PathVector& path,
                               uint64_t lockValue, bool timedOut) override {
    // For transfer "t", components "a" and "b", separator "/", lock value 7 and a timeout, the
    // text is "44:t:a|b /:7:1".
    Note("44:" + transfer->name + ":" + Components(path) + ":" + std::to_string(lockValue) + ":" +
         (timedOut ? "1" : "0"));
  }
  void OnSyncSharedLockOpened(const TransferInfo* transfer, const PathVector& path,
                              const SLOpenRecord& lock,
                              const std::shared_ptr<SLResolvedUser>& owner) override {
    Note("45:" + transfer->name + ":" + Components(path) + ":" + std::to_string(lock.owner) + "," +
         std::to_string(lock.access) + "," + std::to_string(lock.share) + "," +
         std::to_string(lock.startup_token) + "," + lock.process_name + "," + lock.user_id + "," +
         std::to_string(lock.refresh_time) + "," + std::to_string(lock.open_time) + "," +
         std::to_string(lock.local_creation_time) + ":" +
         (owner != nullptr ? owner->domain + "\\" + owner->name : "none"));
  }
  void OnSyncSharedLockClosed(const TransferInfo* transfer, const PathVector& path) override {
    Note("46:" + transfer->name + ":" + Components(path));
  }

  bool WantsTransferWarning(BaseTransfer*, const std::shared_ptr<BaseTransferError>&,
                            int32_t) override {
    return wantsWarnings;
  }
  bool WantsFileDownloadFailure(BaseTransfer*, const SyncFileEntry&, int32_t, bool) override {
    return wantsDownloadFailures;
  }

  // These answers and the hook are read without the mutex, so set them before another thread can
  // deliver events.
  bool wantsWarnings = false;
  bool wantsDownloadFailures = false;
  // Runs inside each delivery, before it is noted.
  std::function<void()> hook;
  // Deliveries that began while another one ran.
  std::atomic<int> overlaps{0};

 private:
  static std::string Components(const PathVector& path) {
    std::string text;
    // "|" goes in only once there is text before it; a path without components gives just a space
    // and the separator.
    for (const std::string_view component : path) {
      text += (text.empty() ? "" : "|") + std::string(component);
    }
    return text + " " + path.GetSeparator();
  }
  void Note(std::string text) {
    // fetch_add returns the count before this call, so a lone delivery sees 0. With three inside
    // at once, the second sees 1 and the third 2, which makes two overlaps.
    if (inside_.fetch_add(1) != 0) ++overlaps;
    // Runs before the mutex is taken, so a hook may block or call Take, Texts or Count without a
    // deadlock. Meanwhile inside_ stays raised, and a delivery that starts then counts as an
    // overlap.
    if (hook) hook();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.push_back({std::move(text), std::this_thread::get_id()});
    }
    // Lowered last, so that the hook and the append both belong to the span in which overlaps are
    // noticed.
    inside_.fetch_sub(1);
  }

  std::atomic<int> inside_{0};
  std::mutex mutex_;
  std::vector<Heard> heard_;
};

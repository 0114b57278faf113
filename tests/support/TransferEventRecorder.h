/*
 * Turns listener callbacks into short strings, so that a test can compare a whole sequence of
 * events with a list of expected texts. Each override appends one string to a shared vector, in
 * call order, and the two private helpers spell the entry and path of the lock events. The
 * transfer argument is ignored throughout: a null one does no harm, and a recorder attached to two
 * transfers mixes their events. The vector has no lock, so callbacks and the test's reads must not
 * overlap. Tests compare these texts exactly, so a changed format breaks their expectations.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/SyncCoreListener.h"
#include "core/ErrorInfo.h"
#include "fs/SyncFileEntry.h"
#include "shared-locks/SLOpenRecord.h"
#include "shared-locks/SLResolvedUser.h"
#include "shared-locks/SharedLockNode.h"

// A core listener for a transfer's own list that records the events it hears,
// one text each: the operation's name, then ":" and the entry's name or the
// value it carries where it has one ("OnTransferError:<code>",
// "OnLocalFileAdded:a.txt"). An optional hook runs inside OnTransferPaused,
// for listeners that change the list during a pass.
class TransferEventRecorder : public SyncCoreListener {
 public:
  // The flag is left out of the text, so both of its values record the same event.
  void OnTransferPaused(BaseTransfer*, bool) override {
    events.push_back("OnTransferPaused");
    // Runs after the push, so the hook already finds this event in the list. An empty
    // std::function would throw when called, hence the check.
    if (onPaused) onPaused();
  }
  void OnTransferResumed(BaseTransfer*, bool) override { events.push_back("OnTransferResumed"); }
  void OnTransferError(BaseTransfer*, const ErrorInfo& error) override {
    events.push_back("OnTransferError:" + std::to_string(error.sync_error));
  }
  void OnTransferPathChanged(BaseTransfer*, int reason) override {
    events.push_back("OnTransferPathChanged:" + std::to_string(reason));
  }
  void OnStateSyncScheduled(BaseTransfer*) override { events.push_back("OnStateSyncScheduled"); }
  void OnTransferInfoChanged(BaseTransfer*) override { events.push_back("OnTransferInfoChanged"); }
  void OnTransferStatusChanged(BaseTransfer*) override {
    events.push_back("OnTransferStatusChanged");
  }
  void OnTransferSizeChanged(BaseTransfer*) override { events.push_back("OnTransferSizeChanged"); }
  void OnLocalTreeChanged(BaseTransfer*) override { events.push_back("OnLocalTreeChanged"); }
  void OnLocalFileAdded(const SyncFileEntry& entry, BaseTransfer*) override {
    events.push_back("OnLocalFileAdded:" + entry.GetName());
  }
  void OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer*) override {
    events.push_back("OnLocalFileUpdated:" + entry.GetName());
  }
  void OnLocalFileDeleted(const SyncFileEntry& entry, BaseTransfer*) override {
    events.push_back("OnLocalFileDeleted:" + entry.GetName());
  }
  // The new entry comes first in the arguments but last in the text. Whole relative paths are
  // used, since a move between folders can leave the name unchanged:
  // "OnFileRenamed:a/x.txt>b/x.txt".
  void OnFileRenamed(const SyncFileEntry& entry, const SyncFileEntry& old, BaseTransfer*) override {
    events.push_back("OnFileRenamed:" + old.GetRelativePath() + ">" + entry.GetRelativePath());
  }
  // "OnFileDownloadCompleted:<name>:<code>".
  void OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer*, int code) override {
    events.push_back("OnFileDownloadCompleted:" + entry.GetName() + ":" + std::to_string(code));
  }
  // "OnRemoteFileAdded:<name>:<peer's first byte>" and the same for deletions.
  void OnRemoteFileAdded(const SyncFileEntry& entry, BaseTransfer*, const PeerID& peer) override {
    // The byte is written as a decimal number: a peer id that starts with 0x0A ends the text with
    // ":10".
    events.push_back("OnRemoteFileAdded:" + entry.GetName() + ":" +
                     std::to_string(static_cast<int>(peer.data()[0])));
  }
  void OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer*, const PeerID& peer) override {
    events.push_back("OnRemoteFileDeleted:" + entry.GetName() + ":" +
                     std::to_string(static_cast<int>(peer.data()[0])));
  }
  // "OnRemoteFileChanged:<name>:<old size>><new size>".
  void OnRemoteFileChanged(const SyncFileEntry& old, const SyncFileEntry& entry, BaseTransfer*,
                           const PeerID&) override {
    // Here the old entry is the first argument. The name is the new entry's, and a file grown from
    // 10 to 25 bytes gives "OnRemoteFileChanged:a.txt:10>25".
    events.push_back("OnRemoteFileChanged:" + entry.GetName() + ":" +
                     std::to_string(old.GetSize()) + ">" + std::to_string(entry.GetSize()));
  }
  void OnFileInvalidated(BaseTransfer*, const SyncFileEntry& entry, InvalidatedKind kind) override {
    events.push_back("OnFileInvalidated:" + entry.GetName() + ":" + InvalidatedKindName(kind));
  }
  void OnFileError(BaseTransfer*, const SyncFileEntry& entry, int kind) override {
    events.push_back("OnFileError:" + entry.GetName() + ":" + std::to_string(kind));
  }
  void OnTransferScanStarted(BaseTransfer*, int kind) override {
    events.push_back("OnTransferScanStarted:" + std::to_string(kind));
  }
  void OnTransferPeriodicScanCompleted(BaseTransfer*, bool hot) override {
    // The std::string is needed because two character pointers cannot be added, and the brackets
    // because + binds tighter than ?:.
    events.push_back(std::string("OnTransferPeriodicScanCompleted:") + (hot ? "hot" : "full"));
  }
  void OnHighAvailabilityFailover(BaseTransfer*) override {
    events.push_back("OnHighAvailabilityFailover");
  }
  void OnPeerConnected(BaseTransfer*, SyncPeer*) override { events.push_back("OnPeerConnected"); }
  void OnFileAdded(BaseTransfer*, const std::string& path, const ByteVector& hash,
                   uint64_t size) override {
    // Only the hash's length is recorded, which shows that one was passed without tying the test
    // to its bytes: a 20-byte hash and a size of 512 give "OnFileAdded:a.txt:20:512".
    events.push_back("OnFileAdded:" + path + ":" + std::to_string(hash.size()) + ":" +
                     std::to_string(size));
  }
  void OnFileRemoved(BaseTransfer*, const ByteVector& hash) override {
    // The length alone again, so removals of two files with hashes of equal length read the same.
    events.push_back("OnFileRemoved:" + std::to_string(hash.size()));
  }

  // Locks: the first value as the entry's name ("-" when null), then the
  // node's components joined by its separator.
  void OnSharedLockRevoked(const void* opaque, BaseTransfer*, const SharedLockNode& lock,
                           uint64_t value, bool timedOut) override {
    // With value 3 and a timeout, an entry a.txt locked at docs/a.txt gives
    // "OnSharedLockRevoked:a.txt:docs/a.txt:3:1".
    events.push_back("OnSharedLockRevoked:" + EntryName(opaque) + ":" + NodePath(lock) + ":" +
                     std::to_string(value) + ":" + (timedOut ? "1" : "0"));
  }
  void OnSharedLockOpened(const void* opaque, BaseTransfer*, const SharedLockNode& path,
                          const SLOpenRecord& record,
                          const std::shared_ptr<SLResolvedUser>& owner) override {
    // The owner may be null, and "-" then keeps its place so that the text has the same number of
    // fields.
    events.push_back("OnSharedLockOpened:" + EntryName(opaque) + ":" + NodePath(path) + ":" +
                     record.process_name + ":" + (owner != nullptr ? owner->name : "-"));
  }
  void OnSharedLockClosed(const void* opaque, BaseTransfer*, const SharedLockNode& path) override {
    events.push_back("OnSharedLockClosed:" + EntryName(opaque) + ":" + NodePath(path));
  }

  // Nothing here clears the list; a test that wants only later events has to do so itself.
  std::vector<std::string> events;
  // Stays empty unless a test sets it. What it captures by reference must live as long as pauses
  // can be reported.
  std::function<void()> onPaused;

 private:
  // The cast is unchecked: a pointer that isn't null must point to a SyncFileEntry, or the GetName
  // call is undefined behaviour.
  static std::string EntryName(const void* opaque) {
    return opaque != nullptr ? static_cast<const SyncFileEntry*>(opaque)->GetName() : "-";
  }
  static std::string NodePath(const SharedLockNode& node) {
    std::string text;
    for (const std::string_view component : node.GetPathComponents()) {
      // The separator goes only between parts: "docs" and "a.txt" with "/" give "docs/a.txt", and
      // a node without components gives an empty text.
      if (!text.empty()) text += node.GetSeparator();
      text += component;
    }
    return text;
  }
};

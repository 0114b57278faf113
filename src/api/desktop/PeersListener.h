#pragma once

#include <memory>
#include <unordered_map>

#include "api/SyncCoreListener.h"
#include "core/PeerID.h"
#include "core/PriorityFilesFinder.h"
#include "fs/storage/PeerIDStorage.h"

class BencEntity;
class SyncPeer;

// Wraps one peer's priority-files finder listener: every finder event is
// passed on unchanged, then recorded as a small JSON-ready object in the
// peer's list under "peer_connections" of the shared events dictionary.
// Destroying it gives the finder its wrapped listener back (when the peer
// still lives) and drops the peer's member from the dictionary.
//
// Threads: the core thread, under the CoreLock.
class DownloadPriorityEventsLogger : public PriorityFilesFinderListener {
 public:
  DownloadPriorityEventsLogger(const std::shared_ptr<SyncPeer>& peer,
                               PriorityFilesFinderListener* wrapped,
                               std::shared_ptr<BencEntity> events);
  ~DownloadPriorityEventsLogger() override;
  DownloadPriorityEventsLogger(const DownloadPriorityEventsLogger&) = delete;
  DownloadPriorityEventsLogger& operator=(const DownloadPriorityEventsLogger&) = delete;

  void OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) override;
  void OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                    const std::vector<std::shared_ptr<SyncPeer>>& asked) override;
  void OnFileDownloadingFromPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) override;
  void OnPriorityFilesQueueProcessed() override;

 private:
  // The peer's event list, made when missing or of another kind.
  BencEntity& EventList();
  BencEntity MakeRecord(const char* event, const SyncFileEntry* entry) const;

  const std::weak_ptr<SyncPeer> peer_;
  // Borrowed: the finder's listener before this one (normally the peer).
  PriorityFilesFinderListener* const wrapped_;
  const std::shared_ptr<BencEntity> events_;
  const PeerID peerId_;
};

// Records what every peer's priority-files finder decides while it is
// registered as the core listener "peers-listener": once a second it wraps
// the finder listener of each peer not yet met in a logger. The first peer
// object met for an agent is the one recorded.
//
// Threads: the core thread, under the CoreLock.
class PeersListener final : public SyncCoreListener {
 public:
  explicit PeersListener(std::shared_ptr<BencEntity> events);
  // Destroys the loggers (each restores its finder and drops its member).
  ~PeersListener();
  PeersListener(const PeersListener&) = delete;
  PeersListener& operator=(const PeersListener&) = delete;

  void OnSecondsTick(time_t now) override;

  const std::shared_ptr<BencEntity>& GetEvents() const { return events_; }
  size_t GetLoggerCount() const { return loggers_.size(); }

 private:
  void Wrap(const std::shared_ptr<SyncPeer>& peer);

  std::shared_ptr<BencEntity> events_;
  std::unordered_map<PeerID, std::unique_ptr<DownloadPriorityEventsLogger>,
                     PeerIDStorage::PeerIDHash>
      loggers_;
};

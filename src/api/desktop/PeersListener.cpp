#include "api/desktop/PeersListener.h"

#include <utility>

#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"

namespace {

constexpr const char* kPeerConnections = "peer_connections";

BencEntity& PeerConnections(BencEntity& events) {
  BencEntity* found = events.Find(kPeerConnections);
  if (found == nullptr || !found->IsDict()) {
    found = events.Replace(kPeerConnections, BencEntity(BENC_DICT));
  }
  return *found;
}

}  // namespace

DownloadPriorityEventsLogger::DownloadPriorityEventsLogger(const std::shared_ptr<SyncPeer>& peer,
                                                           PriorityFilesFinderListener* wrapped,
                                                           std::shared_ptr<BencEntity> events)
    : peer_(peer), wrapped_(wrapped), events_(std::move(events)), peerId_(peer->GetPeerID()) {
  EventList();
}

DownloadPriorityEventsLogger::~DownloadPriorityEventsLogger() {
  // The finder must not call a logger that is gone: it gets back what it
  // had before.
  if (std::shared_ptr<SyncPeer> peer = peer_.lock()) {
    PriorityFilesFinder& finder = peer->GetPriorityFilesFinder();
    if (finder.GetListener() == this) finder.SetListener(wrapped_);
  }
  PeerConnections(*events_).AsDict().Delete(peerId_.ToBase32());
}

BencEntity& DownloadPriorityEventsLogger::EventList() {
  BencEntity& connections = PeerConnections(*events_);
  const std::string key = peerId_.ToBase32();
  BencEntity* list = connections.Find(key);
  if (list == nullptr || !list->IsList()) list = connections.Replace(key, BencEntity(BENC_LIST));
  return *list;
}

BencEntity DownloadPriorityEventsLogger::MakeRecord(const char* event,
                                                    const SyncFileEntry* entry) const {
  BencEntity record(BENC_DICT);
  record.InsertString("event", event);
  record.InsertString("file", entry != nullptr ? entry->GetName() : std::string());
  return record;
}

void DownloadPriorityEventsLogger::OnFileFoundOnPriorityPeer(SyncFileEntry* entry,
                                                             const PeerID& priorityPeer) {
  if (wrapped_ != nullptr) wrapped_->OnFileFoundOnPriorityPeer(entry, priorityPeer);
  BencEntity record = MakeRecord("file_found", entry);
  record.InsertString("priority_peer_that_has_file", priorityPeer.ToBase32());
  EventList().AsList().Append(std::move(record));
}

void DownloadPriorityEventsLogger::OnFileMissingOnPriorityPeers(
    SyncFileEntry* entry, const std::vector<std::shared_ptr<SyncPeer>>& asked) {
  if (wrapped_ != nullptr) wrapped_->OnFileMissingOnPriorityPeers(entry, asked);
  BencEntity record = MakeRecord("file_missing", entry);
  BencEntity* missing = record.InsertList("priority_peers_where_file_missing");
  for (const std::shared_ptr<SyncPeer>& peer : asked) {
    if (peer == nullptr) continue;
    BencEntity text;
    text.SetString(peer->GetPeerID().ToBase32().c_str());
    missing->AsList().Append(std::move(text));
  }
  EventList().AsList().Append(std::move(record));
}

void DownloadPriorityEventsLogger::OnFileDownloadingFromPriorityPeer(SyncFileEntry* entry,
                                                                     const PeerID& priorityPeer) {
  if (wrapped_ != nullptr) wrapped_->OnFileDownloadingFromPriorityPeer(entry, priorityPeer);
  BencEntity record = MakeRecord("file_downloading", entry);
  record.InsertString("priority_peer_that_has_file", priorityPeer.ToBase32());
  EventList().AsList().Append(std::move(record));
}

void DownloadPriorityEventsLogger::OnPriorityFilesQueueProcessed() {
  if (wrapped_ != nullptr) wrapped_->OnPriorityFilesQueueProcessed();
}

PeersListener::PeersListener(std::shared_ptr<BencEntity> events) : events_(std::move(events)) {}

PeersListener::~PeersListener() {
  loggers_.clear();
}

void PeersListener::Wrap(const std::shared_ptr<SyncPeer>& peer) {
  PriorityFilesFinder& finder = peer->GetPriorityFilesFinder();
  PriorityFilesFinderListener* wrapped = finder.GetListener();
  // A finder without a listener gets a logger that forwards nothing.
  if (wrapped == nullptr) ASSERT_FAILED();
  auto logger = std::make_unique<DownloadPriorityEventsLogger>(peer, wrapped, events_);
  finder.SetListener(logger.get());
  loggers_.emplace(peer->GetPeerID(), std::move(logger));
}

void PeersListener::OnSecondsTick(time_t) {
  ScopedCoreLock lock;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return;
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    const std::shared_ptr<const BaseTransfer::PeerList> peers = transfer->GetPeers();
    if (peers == nullptr) continue;
    for (const std::shared_ptr<SyncPeer>& peer : *peers) {
      if (peer == nullptr) continue;
      if (loggers_.find(peer->GetPeerID()) == loggers_.end()) {
        Wrap(peer);
        continue;
      }
      // Only the first peer object met for an agent is recorded.
      if (dynamic_cast<DownloadPriorityEventsLogger*>(
              peer->GetPriorityFilesFinder().GetListener()) == nullptr) {
        ASSERT_FAILED();
      }
    }
  }
}

#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"

#include <stdexcept>

#include "core/SyncPeer.h"
#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"

std::unique_ptr<MarlundCpuSyncFolder> MarlundCpuSyncFolder::Create(
    const std::shared_ptr<RunContext>& runContext, ErrorInfo&) {
  return std::make_unique<MarlundCpuSyncFolder>(runContext);
}

MarlundCpuSyncFolder::MarlundCpuSyncFolder(const std::shared_ptr<RunContext>& runContext)
    : SyncFolder(runContext) {
  folderType_ = kTypeService;
  folderKind = kTypeService;
}

MarlundCpuSyncFolder::~MarlundCpuSyncFolder() = default;

bool MarlundCpuSyncFolder::ReadTreeHash(ByteVector& hash) const {
  if (filesController == nullptr) {
    hash.clear();
    return true;
  }
  hash = filesController->GetTree().CalcEntryTreeHash(false);
  return !SyncFileEntryTree::IsUncalculatedHash(hash);
}

const ByteVector& MarlundCpuSyncFolder::RefreshTreeHash() {
  ByteVector hash;
  ReadTreeHash(hash);
  lastTreeHash_ = hash;
  return lastTreeHash_;
}

ByteVector MarlundCpuSyncFolder::GetTreeHashForSend() {
  const SyncFilesController* controller = filesController.get();
  ByteVector hash;
  if (controller == nullptr || !controller->ScanEverStarted() || controller->IsIndexing() ||
      !ReadTreeHash(hash)) {
    throw std::runtime_error("busy indexing folder");
  }
  lastTreeHash_ = hash;
  return lastTreeHash_;
}

ByteVector MarlundCpuSyncFolder::GetTreeHashForReceive() {
  ByteVector hash;
  if (!IsIdleForReceive() || IsPeerDownloading() || HasPendingDownloads()) {
    throw std::runtime_error("busy receiving data");
  }
  if (!ReadTreeHash(hash)) {
    // Every file is here and only the hash is missing: waiting for the
    // task's interval held the reply for seconds. Its update is a tree
    // change, on which the requests look again.
    filesController->CalcTreeHashNow("received every file");
    throw std::runtime_error("busy receiving data");
  }
  lastTreeHash_ = hash;
  return lastTreeHash_;
}

bool MarlundCpuSyncFolder::IsPeerDownloading() {
  const std::shared_ptr<const PeerList> peers = GetPeers();
  if (!peers) return false;
  for (const std::shared_ptr<SyncPeer>& peer : *peers) {
    if (peer && peer->HasDownloadsInFlight()) return true;
  }
  return false;
}

bool MarlundCpuSyncFolder::IsDownloadQueueEmpty() {
  const std::shared_ptr<const PeerList> peers = GetPeers();
  if (!peers) return true;
  for (const std::shared_ptr<SyncPeer>& peer : *peers) {
    if (peer && (!peer->GetDownloadQueue().empty() || peer->HasDownloadsInFlight())) return false;
  }
  return true;
}

bool MarlundCpuSyncFolder::HasPendingDownloads() const {
  if (filesController == nullptr) return false;
  for (SyncFileEntry::d_iterator it(&filesController->GetTree().GetRoot()); *it != nullptr;
       it.Next()) {
    const SyncFileEntry& entry = **it;
    if (!entry.IsNonEmptyFile() || entry.GetState() != SyncFileEntry::kStateCreated) continue;
    if (!entry.IsSelectedForDownload() || entry.IsInvalidated() || entry.IsIgnored() ||
        entry.IsForceUpdate()) {
      continue;
    }
    // Pieces not known yet (the peer's full index still to come) count as
    // missing too.
    if (entry.GetTotalPieces() == 0 || entry.GetHavePieces() < entry.GetTotalPieces()) return true;
  }
  return false;
}

std::vector<std::string> MarlundCpuSyncFolder::GetMissingFiles() const {
  std::vector<std::string> missing;
  if (filesController == nullptr) return missing;
  for (SyncFileEntry::d_iterator it(&filesController->GetTree().GetRoot()); *it != nullptr;
       it.Next()) {
    // In a folder limited to a list, files left out are not missing.
    if ((*it)->IsDownloadIncomplete() && (*it)->IsSelectedForDownload()) {
      missing.push_back((*it)->GetFullPath());
    }
  }
  return missing;
}

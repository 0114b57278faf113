#include "transfer/TransferLocksHost.h"

#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "fs/FileEntryFSError.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "fs/storage/PeerIDStorage.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/BaseTransfer.h"

namespace {

constexpr uint32_t kAccessRaceError = 23;
// The size of a folder's public key.
constexpr size_t kPublicKeyBytes = 32;

}  // namespace

TransferLocksHost::TransferLocksHost(BaseTransfer& transfer)
    : transfer_(transfer),
      ownPeerId_(transfer.folderKey ? transfer.folderKey->GetPeerIDOrEmpty() : PeerID()),
      server_(SharedLocksServer::Create(*this)) {
  const TransferSettings& settings = transfer_.SettingsLevel();
  server_->SetLockTimeout(settings.GetInt(TransferSettings::kSharedLocksLockTimeout), false);
  server_->SetReportReadOnlyEvents(
      settings.GetBool(TransferSettings::kSharedLocksReportRoLockEvents), false);
  transfer_.AddListener({this, "SharedLocksServer"});
}

TransferLocksHost::~TransferLocksHost() {
  transfer_.RemoveListener(this);
  server_->Detach();
  server_.reset();
}

const ByteVector& TransferLocksHost::GetLogTag() const {
  return transfer_.GetLogTag();
}

const HashProvider& TransferLocksHost::GetHashProvider() const {
  return transfer_.folderKey ? transfer_.folderKey->GetHashProvider()
                             : HashProvider::ForAlgorithm(2);
}

bool TransferLocksHost::VerifyWriteProof(const ByteVector& nonce, uint64_t ownerKey,
                                         const ByteVector& proof) const {
  // The folder's signing key is what the read-write secret has and the
  // read-only one lacks; the public key checks it. A secret of the oldest
  // kind has no key pair, and a read-only one may not know the public key
  // yet: then no peer proves anything.
  if (transfer_.folderKey == nullptr) return false;
  const std::shared_ptr<SyncSecret>& secret = transfer_.folderKey->GetSecret();
  if (secret == nullptr || secret->GetPublicKey().size() != kPublicKeyBytes) return false;
  return secret->VerifySignature(
      SharedLocksServer::WriteProofMessage(transfer_.folderKey->GetShareId(), nonce, ownerKey),
      proof);
}

SyncFileEntry* TransferLocksHost::FindEntry(const PathVector& path) const {
  SyncFilesController* controller = transfer_.filesController.get();
  if (controller == nullptr || path.IsEmpty()) return nullptr;
  return controller->FindEntryByComponents(std::vector<std::string>(path.begin(), path.end()));
}

SLFileVersion TransferLocksHost::VersionOf(const SyncFileEntry& entry) const {
  uint64_t owner = 0;
  if (SyncFilesController* controller = transfer_.filesController.get()) {
    if (const PeerID* id = entry.GetOwnerPeerID(controller->GetShare())) {
      owner = OwnerKeyFromPeerID(*id);
    }
  }
  return SLFileVersion(entry.GetTime(), owner, entry.GetOTime());
}

std::optional<SLFileVersion> TransferLocksHost::FindLocalVersion(const PathVector& path) const {
  const SyncFileEntry* entry = FindEntry(path);
  if (entry == nullptr) return std::nullopt;
  return VersionOf(*entry);
}

void TransferLocksHost::OnLockOpened(const PathVector& path, const SLOpenRecord& record,
                                     const std::shared_ptr<SLResolvedUser>& user) {
  transfer_.OnSharedLockOpened(FindEntry(path), path, record, user);
}

void TransferLocksHost::OnLockClosed(const PathVector& path) {
  transfer_.OnSharedLockClosed(FindEntry(path), path);
}

void TransferLocksHost::OnLockRevoked(const PathVector& path, uint64_t accessShare,
                                      bool byTimeout) {
  transfer_.OnSharedLockRevoked(FindEntry(path), path, accessShare, byTimeout);
}

void TransferLocksHost::SetAccessRaceError(const PathVector& path, bool set) {
  SyncFileEntry* entry = FindEntry(path);
  if (entry == nullptr) return;
  if (set) {
    FileEntryFSError record;
    record.kind = kAccessRaceError;
    transfer_.filesController->AddEntryFSError(entry, record);
  } else {
    transfer_.filesController->RemoveEntryFSError(entry, kAccessRaceError);
  }
}

bool TransferLocksHost::RunOnWorker(std::function<void()> work) {
  SyncFilesController* controller = transfer_.filesController.get();
  if (controller == nullptr || controller->runContext == nullptr) return false;
  std::shared_ptr<WorkerPool> pool = controller->runContext->workers.lock();
  if (pool == nullptr) return false;
  pool->RunAsync(std::move(work), [] {});
  return true;
}

SharedLocksHost::CorePoster TransferLocksHost::MakeCorePoster() {
  return [](std::function<void()> task) { PostFunctionToMessageThread(std::move(task)); };
}

std::string TransferLocksHost::FindPeerName(uint64_t ownerKey) const {
  const PeerID id = FindPeerID(ownerKey);
  const std::shared_ptr<SyncPeer>& peer = transfer_.FindPeer(id);
  return peer != nullptr ? peer->GetName() : std::string();
}

PeerID TransferLocksHost::FindPeerID(uint64_t ownerKey) const {
  std::shared_ptr<const FilesControllerListener::PeerList> peers = transfer_.GetPeers();
  if (peers != nullptr) {
    for (const std::shared_ptr<SyncPeer>& peer : *peers) {
      if (OwnerKeyFromPeerID(peer->GetPeerID()) == ownerKey) return peer->GetPeerID();
    }
  }
  return PeerID();
}

std::string TransferLocksHost::GetDeviceName() const {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? manager->GetDeviceName() : std::string();
}

void TransferLocksHost::OnVersionEvent(const SyncFileEntry& entry) {
  server_->OnFileVersionEvent(PathVector::FromString(entry.GetRelativePath(), '/'),
                              VersionOf(entry));
}

void TransferLocksHost::OnRemoteFileAdded(const SyncFileEntry& entry, BaseTransfer*,
                                          const PeerID&) {
  OnVersionEvent(entry);
}
void TransferLocksHost::OnLocalFileAdded(const SyncFileEntry& entry, BaseTransfer*) {
  OnVersionEvent(entry);
}
void TransferLocksHost::OnFileRenamed(const SyncFileEntry& first, const SyncFileEntry& second,
                                      BaseTransfer*) {
  OnVersionEvent(second);
  OnVersionEvent(first);
}
void TransferLocksHost::OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer*,
                                            const PeerID&) {
  OnVersionEvent(entry);
}
void TransferLocksHost::OnFileVersionArrived(const void*, const SyncFileEntry& entry) {
  OnVersionEvent(entry);
}
void TransferLocksHost::OnFileVersionSeen(const void*, const SyncFileEntry& entry) {
  OnVersionEvent(entry);
}
void TransferLocksHost::OnLocalFileDeleted(const SyncFileEntry& entry, BaseTransfer*) {
  OnVersionEvent(entry);
}
void TransferLocksHost::OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer*) {
  OnVersionEvent(entry);
}
void TransferLocksHost::OnRemoteFileChanged(const SyncFileEntry&, const SyncFileEntry& second,
                                            BaseTransfer*, const PeerID&) {
  OnVersionEvent(second);
}

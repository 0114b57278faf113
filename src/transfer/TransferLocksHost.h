#pragma once

#include <cstdint>
#include <memory>

#include "api/SyncCoreListener.h"
#include "core/PeerID.h"
#include "shared-locks/SharedLocksHost.h"

class BaseTransfer;
class SharedLocksServer;
class SyncFileEntry;

// A transfer's side of its shared locks server: the folder's entries, peers,
// pools and notifications as the server asks for them, and the folder's file
// events passed on to the server. Owned by the transfer with the server,
// which it outlives. Core thread, but for RunOnWorker and PostToCore.
class TransferLocksHost final : public SharedLocksHost, public SyncCoreListener {
 public:
  explicit TransferLocksHost(BaseTransfer& transfer);
  ~TransferLocksHost() override;
  TransferLocksHost(const TransferLocksHost&) = delete;
  TransferLocksHost& operator=(const TransferLocksHost&) = delete;

  // Made at once, with the folder's current lock settings.
  const std::shared_ptr<SharedLocksServer>& GetServer() const { return server_; }

  const ByteVector& GetLogTag() const override;
  const HashProvider& GetHashProvider() const override;
  const PeerID& GetOwnPeerID() const override { return ownPeerId_; }
  bool VerifyWriteProof(const ByteVector& nonce, uint64_t ownerKey,
                        const ByteVector& proof) const override;
  std::optional<SLFileVersion> FindLocalVersion(const PathVector& path) const override;
  void OnLockOpened(const PathVector& path, const SLOpenRecord& record,
                    const std::shared_ptr<SLResolvedUser>& user) override;
  void OnLockClosed(const PathVector& path) override;
  void OnLockRevoked(const PathVector& path, uint64_t accessShare, bool byTimeout) override;
  void SetAccessRaceError(const PathVector& path, bool set) override;
  bool RunOnWorker(std::function<void()> work) override;
  CorePoster MakeCorePoster() override;
  std::string FindPeerName(uint64_t ownerKey) const override;
  PeerID FindPeerID(uint64_t ownerKey) const override;
  std::string GetDeviceName() const override;

  // The folder's file events that may end a waiting lock.
  void OnRemoteFileAdded(const SyncFileEntry& entry, BaseTransfer*, const PeerID&) override;
  void OnLocalFileAdded(const SyncFileEntry& entry, BaseTransfer*) override;
  void OnFileRenamed(const SyncFileEntry& first, const SyncFileEntry& second,
                     BaseTransfer*) override;
  void OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer*, const PeerID&) override;
  void OnFileVersionArrived(const void*, const SyncFileEntry& entry) override;
  void OnFileVersionSeen(const void*, const SyncFileEntry& entry) override;
  void OnLocalFileDeleted(const SyncFileEntry& entry, BaseTransfer*) override;
  void OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer*) override;
  void OnRemoteFileChanged(const SyncFileEntry& first, const SyncFileEntry& second, BaseTransfer*,
                           const PeerID&) override;

 private:
  SyncFileEntry* FindEntry(const PathVector& path) const;
  SLFileVersion VersionOf(const SyncFileEntry& entry) const;
  void OnVersionEvent(const SyncFileEntry& entry);

  BaseTransfer& transfer_;
  const PeerID ownPeerId_;
  std::shared_ptr<SharedLocksServer> server_;
};

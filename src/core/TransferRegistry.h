#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/ByteVector.h"

class BaseTransfer;
class PendingTransferEvents;

// The core manager's registry of transfers: every transfer, with the sync
// folders and the transfer jobs as views, each list sorted by priority,
// highest first, and the batch that new transfers' announcements may join.
// It holds the transfers it registers and deletes them on removal; the core
// manager owns it, and the process-wide listener list reads its list of
// every transfer (ListenerList<SyncCoreListener*>::SetTransfers) while the manager exists.
//
// Threads: core thread or a holder of the CoreLock, like the rest of the
// manager's state. The finders and Add report a caller without the lock
// (non-fatal) and go on. It takes no lock itself, so it adds nothing to the
// lock order: the CoreLock, then whatever announce and attach take.
class TransferRegistry {
 public:
  using TransferAction = std::function<void(BaseTransfer* transfer)>;

  // announce tells of a new transfer (or, through a batch, of each transfer
  // in it); attach runs once for each new sync folder, after its
  // announcement.
  TransferRegistry(TransferAction announce, TransferAction attach);
  TransferRegistry(const TransferRegistry&) = delete;
  TransferRegistry& operator=(const TransferRegistry&) = delete;

  // False for null or a transfer already registered. A new transfer is
  // announced at once, or joins the batch under way.
  bool Add(BaseTransfer* transfer);
  // Add, then the sync folder view and attach; nothing for a transfer
  // already registered.
  void AddSyncFolder(BaseTransfer* transfer);
  // Add, then the job view.
  bool AddTransferJob(BaseTransfer* transfer);

  // The first match in priority order, or null. The share id finders skip
  // the local-sync copy of a share.
  BaseTransfer* GetById(uint64_t transferId) const;
  BaseTransfer* GetByJobId(uint64_t jobId) const;
  BaseTransfer* GetByJobRunId(uint64_t jobRunId) const;
  BaseTransfer* GetByShareId(const ByteVector& shareId) const;
  BaseTransfer* FindSyncFolderByShareId(const ByteVector& shareId) const;
  // The sync folder whose path is path, byte for byte.
  BaseTransfer* FindSyncFolderByPath(const std::string& path) const;
  // The first sync folder with a files controller whose folder (or virtual
  // folder) holds path below it; its virtual folder may also be path itself.
  BaseTransfer* FindSyncFolderContaining(const std::string& path) const;
  // Whether a sync folder other than except lies below path.
  bool HasSyncFolderInside(const std::string& path, const BaseTransfer* except) const;
  // The sync folder with that id; index (may be null) gets its rank.
  BaseTransfer* FindSyncFolderPosition(uint64_t transferId, size_t* index) const;
  bool IsSyncFolder(const BaseTransfer* transfer) const;

  // Takes the transfer out of the batch, asks it to go (BaseTransfer::Remove)
  // and, when it agrees, unregisters and deletes it. False, with the transfer
  // kept in its place, when it must first delete its files. An unregistered
  // transfer is fatal.
  bool Remove(BaseTransfer* transfer, bool deleteFiles);
  // Empties every list and hands over the transfers, for deletion at
  // shutdown: a destructor that walks the lists finds none already deleted.
  std::vector<BaseTransfer*> TakeAll();

  const std::vector<BaseTransfer*>& GetAll() const { return all_; }
  const std::vector<BaseTransfer*>& GetSyncFolders() const { return syncFolders_; }
  const std::vector<BaseTransfer*>& GetTransferJobs() const { return transferJobs_; }

  // Joins the announcements of the transfers added from now on into one
  // batch, told when the last holder of the result lets it go; replaces an
  // earlier batch's registration (that batch keeps what it collected).
  std::shared_ptr<PendingTransferEvents> JoinNewBatch();
  // A removed transfer leaves the batch under way.
  void ForgetPending(BaseTransfer* transfer);
  // At shutdown: a batch under way is never announced.
  void DropPendingAnnouncements();

 private:
  // Tests place transfers without announcing them.
  friend struct SyncManagerTestPeer;

  void Announce(BaseTransfer* transfer);

  TransferAction announce_;
  TransferAction attach_;
  std::vector<BaseTransfer*> all_;
  std::vector<BaseTransfer*> transferJobs_;
  std::vector<BaseTransfer*> syncFolders_;
  // The batch is held by its caller; the registry only refers to it.
  std::weak_ptr<PendingTransferEvents> pending_;
};

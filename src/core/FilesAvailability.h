#pragma once

#include <cstdint>
#include <memory>
#include <utility>

struct ShareContext;
class SyncFileEntry;

// What this agent knows of one peer's copy of the folder, entry by entry:
// what the peer can supply that is missing here, what it lacks that is here,
// and whether its copy may be downloaded from. Owned by the peer (or a
// reference peer resolver); core thread only.
class FilesAvailability {
 public:
  // share: the folder context (pieces storage, owner ids, folder key).
  explicit FilesAvailability(std::shared_ptr<ShareContext> share) : share_(std::move(share)) {}
  virtual ~FilesAvailability() = default;
  FilesAvailability(const FilesAvailability&) = delete;
  FilesAvailability& operator=(const FilesAvailability&) = delete;

  // Pieces the peer can supply that the local entry lacks. strict stops an
  // entry owned by the peer from counting as complete when nothing else is
  // known (where only that is known).
  virtual uint32_t CountDownloadablePieces(const SyncFileEntry& entry, bool requireSeedable,
                                           bool strict) = 0;
  // Pieces the local entry has that the peer lacks.
  virtual uint32_t CountPiecesPeerLacks(const SyncFileEntry& entry) = 0;
  // bitfield: ((total + 31) / 32) * 4 bytes, or null.
  virtual void SetHavePieces(const SyncFileEntry& entry, uint32_t have, const uint8_t* bitfield,
                             uint32_t piecesDigest) = 0;
  virtual void SetSeedable(const SyncFileEntry& entry, bool seedable) = 0;
  virtual bool IsSeedable(const SyncFileEntry& entry) = 0;
  virtual bool HasAllPieces(const SyncFileEntry& entry, bool strict) = 0;
  virtual bool IsNotFullyAvailable(const SyncFileEntry& entry) = 0;
  virtual void SetNotAvailable(const SyncFileEntry& entry, bool force) = 0;
  virtual void Reset(const SyncFileEntry& entry) = 0;

  const std::shared_ptr<ShareContext>& GetShare() const { return share_; }

 protected:
  std::shared_ptr<ShareContext> share_;
};

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/FSMeta.h"
#include "fs/PVInfo.h"
#include "fs/SyncTrashFolder.h"
#include "torrent/BaseTorrentFile.h"

// Restores a file from the folder's archive instead of downloading it: takes
// one archived copy of the entry's content (marked in use so that no other
// restore takes it), checks on a disk thread that the copy is still the
// recorded version and strips its archive-only metadata, then hands the copy
// to the files controller, which moves it into place like a finished
// download. The move's success makes the archive forget the copy; otherwise
// the destructor hands the copy back.
//
// A cloud folder whose archive holds no copy restores the same way from a
// live file of the folder with the same content (a copy, or a rename whose
// removal is still to come): that twin is copied, never moved, and no
// archive record is taken or dropped. A twin found changed, or a failed
// copy, leaves the file to a download.
//
// Core thread, but the check, which runs on a disk thread and writes only
// check_failed_, archive_error_, check_error_ and fs_meta_ (read once its
// completion runs).
class ArchiveTorrent : public BaseTorrentFile {
 public:
  explicit ArchiveTorrent(std::shared_ptr<const TransferSettings> settings)
      : BaseTorrentFile(std::move(settings)) {}
  ~ArchiveTorrent() override;

  int32_t GetType() const override { return kKindArchive; }
  void OnMetadataLoaded() override;
  // No metadata is looked up.
  void Start() override { OnMetadataLoaded(); }
  void Remove(const std::string& reason) override;
  void OnTick() override {}
  void LogStatus() override;
  bool NeedsPeers() const override { return false; }
  bool CanUnload() const override { return GetIoRefs() == 0; }
  bool ConnectPeer(const std::shared_ptr<SyncPeer>&) override { return false; }
  void DisconnectPeers(const std::string&) override {}
  std::vector<std::shared_ptr<SyncPeer>> GetPeers() const override { return {}; }
  uint64_t GetBytesLeft() const override { return 0; }
  std::string GetTransferPath() const override { return archived_copy_.path; }
  // The archive forgets the copy and the listener hears that its content
  // left the archive.
  void ReleaseArchivedCopy() override;
  FSMeta GetFSMeta() const override { return fs_meta_; }

  const SyncTrashFolder::ArchivedVersion& GetArchivedCopy() const { return archived_copy_; }
  // The transfer file is a live file of the folder, to copy and keep.
  bool RestoresFromTwin() const { return twin_; }

 private:
  void PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>*, DataPipe::State,
                             const DataPipeError&) override;
  void PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>*, Memory::ArenaSpan&&) override;

  // Disk thread: the copy against its record, then its metadata stripped.
  void CheckArchivedCopy();
  void StripArchiveMetadata(const SyncFileInfo& info);
  // Core thread: the copy moves into place, or is forgotten after a failed
  // check; the torrent is removed in every case.
  void OnArchivedCopyChecked();
  SyncTrashFolder* Archive() const;
  // A live file of a cloud folder holding the content, taken as the copy.
  bool TakeTwin();
  // The twin is no source to try again: the next attempt downloads.
  void ForgetTwin();

  SyncTrashFolder::ArchivedVersion archived_copy_;
  // 2 when the copy was not found, else 0.
  int32_t archive_error_ = 0;
  // Why the copy could not be examined; none for a copy found modified.
  ErrorInfo check_error_;
  bool check_failed_ = false;
  FSMeta fs_meta_;
  bool twin_ = false;
  // The twin restored, or already forgotten.
  bool twin_done_ = false;
  ByteVector twin_hash_;
  std::string twin_relative_path_;
  PVInfo twin_version_;
};

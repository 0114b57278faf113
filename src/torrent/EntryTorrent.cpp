/*
 * Keeps the facts of one entry's torrent and moves no data: Start only logs, while SetFSError and
 * Remove hold on to the first outcome and ignore later ones.
 */
#include "torrent/EntryTorrent.h"

#include <utility>

#include "fs/FileEntryFSError.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

const ByteVector& BaseTorrentFile::GetShareId() const {
  // Callers get a reference, so the empty default must outlive the call.
  static const ByteVector none;
  return none;
}

const ByteVector& BaseTorrentFile::GetFileData() const {
  static const ByteVector none;
  return none;
}

EntryTorrent::EntryTorrent(int32_t kind, std::weak_ptr<const SyncFilesController> controller,
                           const SyncFilesController* owner, std::string fullPath,
                           ByteVector shareId, bool hashKnown)
    : kind_(kind),
      controller_(std::move(controller)),
      owner_(owner),
      fullPath_(std::move(fullPath)),
      shareId_(std::move(shareId)),
      hashKnown_(hashKnown) {}

void EntryTorrent::Start() {
  LogDebug(LogCategory::kCore,
           "TC: the torrent engine is not built yet, torrent of kind %d for \"%s\" moves no data",
           kind_, fullPath_.c_str());
}

void EntryTorrent::SetFSError(const FileEntryFSError& record) {
  // The first real error wins; a stored record that is no error can still be replaced.
  if (fsError_.IsError()) return;
  fsError_ = record;
}

void EntryTorrent::Remove(const std::string& reason) {
  if (deleted_) return;
  deleted_ = true;
  LogDebug(LogCategory::kCore, "torrent removed: %s", reason.c_str());
}

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/FileEntryWeakPtr.h"
#include "util/ByteVector.h"

class FileStorage;
class SyncFileEntry;
class SyncFilesController;
class SyncPeer;
struct FileEntryFSError;

// The torrent that moves one file of a folder between agents. What the
// folder's files controller, its download errors and the resource monitor ask
// of it: its kind and state (0 until it has started), whether it moved data
// within its inactivity time-out, its name (the file's full path) and folder,
// its deleted mark, error and removal. The torrent engine is not built, so a
// torrent transfers nothing yet. Core thread.
class BaseTorrentFile {
 public:
  // The connection of a direct torrent with one peer (BaseTorrentFileSocket.h).
  class Socket;

  // Kinds: the three direct torrents (the whole file from one peer), the
  // piece-wise torrent and the archive transfer.
  static constexpr int32_t kKindDirect = 0;
  static constexpr int32_t kKindDirectV2 = 1;
  static constexpr int32_t kKindDirectV3 = 2;
  static constexpr int32_t kKindFile = 3;
  static constexpr int32_t kKindArchive = 4;
  static constexpr int32_t kStatePostDownload = 8;
  static constexpr int32_t kStateSeed = 9;

  virtual ~BaseTorrentFile() = default;

  virtual int32_t GetState() const = 0;
  virtual bool IsActiveWithinTimeout() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const SyncFilesController* GetFilesController() const = 0;
  // Removes the torrent of the file; reason is recorded as "torrent
  // removed: %s".
  virtual void Remove(const std::string& reason) = 0;
  // A job working for the torrent (its metadata load) is alive, and has
  // ended: the torrent keeps what the job will hand back until then.
  virtual void AddJobRef() {}
  virtual void ReleaseJobRef() {}

  virtual int32_t GetKind() const { return kKindFile; }
  bool IsDirect() const { return GetKind() >= kKindDirect && GetKind() <= kKindDirectV3; }
  virtual bool IsDeleted() const { return false; }
  // The error number the torrent stopped with; 0 without one.
  virtual int32_t GetError() const { return 0; }
  // Whether a peer asking for kind may join.
  virtual bool AcceptsKind(int32_t kind) const { return kind == GetKind(); }
  virtual void Start() {}
  // The piece-wise torrent's own readiness over its peer connections, for a
  // file whose metadata is missing.
  virtual bool IsReadyWithoutMetadata() const { return false; }
  // The share id of the torrent's folder.
  virtual const ByteVector& GetShareId() const;
  // The device the file is written to and the bytes still to write there.
  virtual uint64_t GetDeviceId() const { return UINT64_MAX; }
  virtual uint64_t GetUnwrittenBytes() const { return 0; }
  // The torrent controller's periodic pass: the torrent's step, its status
  // line and whether it may be unloaded.
  virtual void OnTick() {}
  virtual void LogStatus() {}
  // A torrent that moves no data may always go.
  virtual bool CanUnload() const { return true; }
  // A peer's newer entry for the torrent's file: a running torrent whose
  // file already matches it takes over its state and answers true.
  virtual bool AdoptRemoteEntry(const std::shared_ptr<SyncPeer>& /*peer*/,
                                const SyncFileEntry& /*entry*/) {
    return false;
  }
  // The tree entry the torrent stands for was replaced in place: its
  // reference to it is taken again.
  virtual void RefreshEntryRef() {}
  // Users of the torrent's file handles (its disk jobs): a removed torrent
  // is destroyed only once none is left.
  virtual uint32_t GetIoRefs() const { return 0; }

  // ---- What the post-download work asks of a finished torrent
  // Where the download lies: the suffix file, or the archived copy of an
  // archive transfer; empty when the torrent wrote the destination itself.
  virtual std::string GetSuffixPath() const { return std::string(); }
  virtual bool IsWrittenInPlace() const { return false; }
  // The storage of a piece-wise torrent's handles; null for the others.
  virtual FileStorage* GetFileStorage() const { return nullptr; }
  // The whole file held in memory by a direct torrent; empty for the others.
  virtual const ByteVector& GetFileData() const;
  // The download is at its destination now.
  virtual void OnMovedIntoPlace() {}
  // The error the post-download work ended with; a torrent that stopped
  // with an error of its own keeps that one.
  virtual void SetFSError(const FileEntryFSError& /*record*/) {}

  // The peers that download the file: whether the torrent wants one more,
  // and opening a connection to one (refused: no torrent connects yet).
  virtual bool NeedsPeers() const { return false; }
  virtual bool ConnectPeer(const std::shared_ptr<SyncPeer>&) { return false; }
  // Only the piece-wise torrent, which takes pieces from several peers, can
  // stop taking them from one; true when it did.
  virtual bool StopDownloadingFromPeer(const std::shared_ptr<SyncPeer>&, const std::string&) {
    return false;
  }
  // The tree entry the torrent serves, while it is still that entry.
  const FileEntryWeakPtr& GetEntryRef() const { return entryRef_; }
  void SetEntryRef(SyncFileEntry* entry) { entryRef_.Assign(entry); }

 private:
  FileEntryWeakPtr entryRef_;
};

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/FileEntryFSError.h"
#include "torrent/BaseTorrentFile.h"
#include "util/ByteVector.h"

// What every per-entry torrent keeps until the torrent engine exists: its
// kind, folder, file path, share, whether the file's hash is known, and the
// state its start and removal set. Start says at debug level that nothing is
// transferred. Core thread.
class EntryTorrent : public BaseTorrentFile {
 public:
  EntryTorrent(int32_t kind, std::weak_ptr<const SyncFilesController> controller,
               const SyncFilesController* owner, std::string fullPath, ByteVector shareId,
               bool hashKnown);

  int32_t GetKind() const override { return kind_; }
  int32_t GetState() const override { return state_; }
  bool IsActiveWithinTimeout() const override { return false; }
  const std::string& GetName() const override { return fullPath_; }
  const SyncFilesController* GetFilesController() const override { return owner_; }
  const ByteVector& GetShareId() const override { return shareId_; }
  bool IsDeleted() const override { return deleted_; }
  void Remove(const std::string& reason) override;
  void Start() override;
  bool IsHashKnown() const { return hashKnown_; }
  // The folder's controller while it lives.
  std::shared_ptr<const SyncFilesController> LockController() const { return controller_.lock(); }
  // The folder secret's bytes for the torrent layer.
  void SetSecretBytes(ByteVector bytes) { secretBytes_ = std::move(bytes); }

  std::string GetSuffixPath() const override { return suffixPath_; }
  const ByteVector& GetFileData() const override { return fileData_; }
  void SetFSError(const FileEntryFSError& record) override;
  // Where the engine that moved the data left it.
  void SetSuffixPath(std::string path) { suffixPath_ = std::move(path); }
  void SetFileData(ByteVector data) { fileData_ = std::move(data); }
  const FileEntryFSError& GetFSError() const { return fsError_; }

 private:
  const int32_t kind_;
  std::weak_ptr<const SyncFilesController> controller_;
  const SyncFilesController* owner_;
  const std::string fullPath_;
  const ByteVector shareId_;
  const bool hashKnown_;
  ByteVector secretBytes_;
  std::string suffixPath_;
  ByteVector fileData_;
  FileEntryFSError fsError_;
  int32_t state_ = 0;
  bool deleted_ = false;
};

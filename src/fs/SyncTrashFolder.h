#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncNodeBase.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/SyncTree.h"
#include "fs/util/PathVector.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

class BencodedDict;
class SyncDb;
class SyncFileEntry;
class SyncFilesController;
class TransferSettings;
struct ShareContext;

// A folder's archive: replaced and deleted files of the folder are moved into
// "<preferences folder>/Archive" under their relative path, numbered when the
// name is taken, with a metadata record (original path, content key, version
// number) in a named stream or in the storage's object metadata. An index of
// the versions (a tree by archive path owning them, a map by content key
// pointing at them) answers the restore side and is kept in the folder
// database's deleted_files2 table; scans expire old versions and confirm or
// purge index entries (SyncTrashFolderScan.cpp). Without a usable archive it
// deletes files through a temporary name in the preferences folder.
//
// Threads: owned by the folder's files controller. Moves and scans run on
// worker and disk threads, saves and restore bookkeeping on the core thread:
// the index, the rows to delete and the scan state are guarded by mutex_
// (recursive), which is never held across a storage query of a move. ready,
// stopping and the scan's counters are read without it.
class SyncTrashFolder {
 public:
  // The named stream (a user extended attribute of that same name) that
  // carries an archived file's metadata.
  static constexpr const char* kMetadataStreamName = "user.com.quorvex.MarlundAgent.metadata";
  // At most this much of a metadata stream is read.
  static constexpr uint32_t kMaxMetadataSize = 4096;

  // DeletedFile flag bits.
  static constexpr uint8_t kUnsaved = 0x01;
  static constexpr uint8_t kNotSeen = 0x02;
  static constexpr uint8_t kGoneFromDisk = 0x04;
  static constexpr uint8_t kReserved = 0x08;
  static constexpr uint8_t kOtimeKey = 0x10;

  struct DeletedFile;
  using Node = SyncNodeBase<DeletedFile>;

  // One archived version, owned by its tree node.
  struct DeletedFile {
    static constexpr uint32_t kNoTime = 0xFFFFFFFF;
    uint32_t mtime = kNoTime;  // the moment it was archived
    uint32_t addTime = 0;
    uint64_t size = UINT64_MAX;
    Node* node = nullptr;
    const ByteVector* key = nullptr;  // the key map's copy
    // Relative to the folder root; empty when equal to the version's own path.
    std::string originalPath;
    int32_t version = 0;
    uint8_t flags = 0;

    // "lpath" (the version's path joined by separator), "size", "mtime" and,
    // when not 0, "addtime" into dict.
    void Serialize(BencodedDict& dict, char separator) const;
    // The stored original path, else the version's own path.
    PathVector GetOriginalPath(char separator) const;
    // The version's path relative to the archive.
    std::string GetPath(char separator) const;
  };

  // The versions by archive path; the root is named by the archive path,
  // which no node's path includes.
  class FilesTree : public SyncTree<Node, DeletedFile> {
   public:
    FilesTree(std::string_view archivePath, char separator)
        : SyncTree<Node, DeletedFile>(archivePath), separator_(separator) {}
    char GetSeparator() const { return separator_; }
    // The node at path; null when there is none.
    Node* Find(std::string_view path) const;
    // The folder node holding path's last component; null when missing.
    Node* FindParent(std::string_view path) const;
    // Gives file a node at path (folder nodes made on the way); null, and
    // nothing changed, when path has no components.
    Node* Insert(std::string_view path, std::unique_ptr<DeletedFile> file);

   private:
    char separator_;
  };

  // An archived version handed out; empty (path empty, mtime -1) for none.
  struct ArchivedVersion {
    std::string path;
    int64_t mtime = -1;
    uint64_t size = UINT64_MAX;
    DeletedFile* file = nullptr;
    bool IsEmpty() const { return file == nullptr; }
  };

  // An index entry a scan purged: its archive path and its key (empty for an
  // event-id key).
  struct RemovedEntry {
    std::string path;
    ByteVector key;
  };

  // A file of the archive as a scan found it, with its metadata stream
  // parsed into dict when asked to read it (empty otherwise, or when it has
  // none).
  class TrashFileInfo {
   public:
    TrashFileInfo(SyncFileInfo info, bool readMetadata, const ShareContext& share);
    const SyncFileInfo& GetInfo() const { return info_; }
    const BencEntity& GetDict() const { return dict_; }

   private:
    SyncFileInfo info_;
    BencEntity dict_;
  };

  // The state of the running scan. Its operations are the scan's own.
  class ScanContext {
   public:
    ScanContext() { pending_.reserve(kBatchSize); }

    void Begin(SyncTrashFolder* owner);
    void AddFileInfo(TrashFileInfo record);
    void Flush();
    void Purge();
    // Whether the file may be deleted (its version is not reserved).
    bool MayDelete(const SyncFileInfo& info);
    // The file is gone from disk: its version, if any, is marked so.
    void MarkGone(const SyncFileInfo& info);
    bool MarkSubtree(const std::string& folder, const ErrorInfo& error);
    void ImportFromDict(const std::string& path, const TrashFileInfo& record);
    void ImportFromFSMeta(const std::string& path, const TrashFileInfo& record);
    // Flushes, purges and hands the removed entries out; the owner becomes
    // none.
    void End(std::vector<RemovedEntry>& removed);

    bool IsRunning() const { return owner_ != nullptr; }
    uint32_t GetTotalCount() const { return totalCount_; }
    uint64_t GetTotalSize() const { return totalSize_; }
    uint32_t GetDeletedCount() const { return deletedCount_; }
    uint32_t GetPurgedCount() const { return purgedCount_; }

   private:
    friend class SyncTrashFolder;
    static constexpr size_t kBatchSize = 1000;

    // Adds the unknown file at path with the metadata values; logs with
    // metaText what it did.
    void Import(const std::string& path, const TrashFileInfo& record, const ByteVector& key,
                const std::string& original, int32_t version, const std::string& metaText);

    SyncTrashFolder* owner_ = nullptr;
    std::vector<TrashFileInfo> pending_;
    std::vector<RemovedEntry> removed_;
    std::atomic<uint32_t> totalCount_{0};
    std::atomic<uint64_t> totalSize_{0};
    std::atomic<uint32_t> deletedCount_{0};
    std::atomic<uint32_t> purgedCount_{0};
  };

  // folderRoot: the folder's root path (the controller's).
  explicit SyncTrashFolder(bool useTrash, std::string folderRoot = std::string());
  SyncTrashFolder(const SyncFilesController& controller, bool useTrash);
  ~SyncTrashFolder();
  SyncTrashFolder(const SyncTrashFolder&) = delete;
  SyncTrashFolder& operator=(const SyncTrashFolder&) = delete;

  // ---- location and switches

  // preferencesFolder + separator + "Archive" becomes the archive, with a
  // new empty index; the archive folder is made unless the calling thread
  // holds the core lock. Nothing but the references changes while the
  // folder root is unknown.
  void SetRootPath(const std::string& preferencesFolder, std::shared_ptr<TransferSettings> settings,
                   std::shared_ptr<ShareContext> share);
  bool GetUseTrash() const { return useTrash_; }
  // The archive switch; its owner logs a change.
  void SetUseTrash(bool useTrash);
  // Set when the controller stops: ends loads and scans early.
  void SetStopping() { stopping_ = true; }
  bool IsStopping() const { return stopping_; }
  // Whether the archive can be used now (made when missing).
  bool EnsureTrashFolder();
  bool IsReady() const { return ready_; }
  const std::string& GetRootPath() const { return folderRoot_; }
  const std::string& GetArchivePath() const { return archivePath_; }

  // ---- moving in

  // Moves the file at relativePath (of the folder root) into the archive
  // with key's metadata and indexes it (when size is known and key not
  // empty); archivedPath gets its place. Without a usable archive the file
  // is deleted (errno set on a failure) when removeSource is set or the
  // storage renames, else left alone for the caller's copy over it (true).
  bool MoveToTrash(const std::string& relativePath, const SyncTrashFolderKey& key, int64_t size,
                   std::string& archivedPath, bool removeSource);
  // The move itself: {version number, archive path}, {-1, ""} on failure;
  // archiveTime gets the archived file's modification time.
  std::pair<int32_t, std::string> MoveFileToTrash(const std::string& relativePath,
                                                  int64_t& archiveTime, FSMeta meta,
                                                  BencEntity& dict, bool removeSource);
  // The first free numbered form of path (inside the archive).
  std::pair<int32_t, std::string> GetUniqueTrashPath(const std::string& path);
  // {failed, unique}.
  std::pair<bool, bool> IsPathUnique(const std::string& path);
  // Makes every folder on the way to relativePath a folder in the archive,
  // moving files in the way aside.
  bool ResolveFolderConflicts(const std::string& relativePath);
  bool MoveFile(const std::string& from, const std::string& to, const FSMeta& meta,
                bool removeSource);
  // Whether a move without removeSource leaves the source in place (the
  // storage copies instead of renaming).
  bool SourceLeftByMove() const;
  // The file at path (absolute, inside the folder root) into the archive
  // when archiving is on and the archive is ready; otherwise path is deleted
  // as entryType (as DeleteFile).
  ErrorInfo ArchiveOrDelete(const std::string& path, uint32_t entryType);
  // Deletes fullPath (an entry of entryType) through a temporary name in
  // the preferences folder when the storage can rename.
  ErrorInfo DeleteFile(const std::string& fullPath, uint32_t entryType);
  // The text after the archive path and one separator.
  std::string GetRelativeTrashPath(const std::string& path) const;

  // ---- the index (SyncTrashFolderIndex.cpp)

  DeletedFile* AddFile(const std::string& originalPath, const std::string& path,
                       const SyncTrashFolderKey& key, int64_t mtime, int64_t addTime, int64_t size,
                       int32_t version);
  DeletedFile* AddFile(const std::string& originalPath, const std::string& path,
                       const SyncTrashFolderKey& key, int64_t mtime, int64_t size,
                       int32_t version) {
    return AddFile(originalPath, path, key, mtime, 0, size, version);
  }
  bool HasArchivedVersion(const SyncFileEntry& entry);
  ArchivedVersion TakeArchivedVersion(const SyncFileEntry& entry);
  ArchivedVersion FindArchivedVersion(const SyncTrashFolderKey& key);
  // Up to limit free versions filed under key that are size bytes long,
  // without reserving them.
  std::vector<ArchivedVersion> FindVersionsOfSize(const SyncTrashFolderKey& key, uint64_t size,
                                                  size_t limit);
  // Up to limit files of the archive, size bytes long, that the index does
  // not hold (archived without a key, as bytes that changed since their
  // index are), the last modified first, with their modification times;
  // the walk of the archive stops after maxVisited entries. searchedAll,
  // when given, tells whether the walk saw the whole archive and returned
  // every such file. Disk thread.
  std::vector<std::pair<std::string, int64_t>> FindUnindexedFilesOfSize(
      uint64_t size, size_t limit, size_t maxVisited, bool* searchedAll = nullptr);
  void ReleaseArchivedVersion(const ArchivedVersion& version);
  void RemoveRestoredVersion(const SyncFileEntry& entry, const ArchivedVersion& version);
  // Where version goes back to: the folder root and its original path; empty
  // when that would not lie under the folder root.
  std::string GetRestorePath(const ArchivedVersion& version);
  // Writes the removed paths' deletions and the unsaved versions' rows in
  // one transaction; what was not committed stays to be saved.
  void SaveToDb(SyncDb& db);
  // A deleted_files2 row as a save writes it, and the version's path in the
  // index to find it again.
  struct SavedRow {
    std::string path;
    ByteVector hash;
    ByteVector data;
    std::string originalPath;
    int32_t revision = 0;
    std::string indexPath;
  };
  // What is to be saved, for a save outside the mutex: the rows of the
  // unsaved versions (their marks cleared) and the removed paths (the list
  // emptied).
  void TakeUnsaved(std::vector<SavedRow>& rows, std::vector<std::string>& removed);
  // A save of what TakeUnsaved gave did not commit: the removed paths are
  // queued again ahead of those removed since, and the versions at the rows'
  // paths, and at the removed paths, are unsaved again.
  void RestoreUnsaved(const std::vector<SavedRow>& rows, std::vector<std::string> removed);
  // The removals first, then the rows, in the caller's transaction on the
  // main connection; false when one failed.
  static bool WriteSaved(SyncDb& db, const std::vector<SavedRow>& rows,
                         const std::vector<std::string>& removed);
  void LoadFromDb(SyncDb& db);

  uint32_t GetManagedFiles() const;
  uint64_t GetManagedSize() const;
  // The last finished scan's figures, kept current by moves and restores
  // while no scan runs.
  uint32_t GetTotalFiles() const { return scan_.GetTotalCount(); }
  uint64_t GetTotalSize() const { return scan_.GetTotalSize(); }
  // Whether the figures may be reported: once the archive is ready.
  bool IsContentsLoaded() const { return ready_; }
  // Flag bits of the version at path (relative to the archive); -1 when the
  // index has none.
  int32_t GetFlags(const std::string& path);
  // The paths of every node of the version tree, folders included, in tree
  // order, each followed by a space.
  std::string DescribeTree();

  // ---- scans (SyncTrashFolderScan.cpp)

  bool Scan(std::vector<RemovedEntry>& removed);
  // True when every entry of folder was deleted; files named in keep stay.
  bool WalkFolder(const std::string& folder, const std::unordered_set<std::string>& keep);
  bool IsExpired(int64_t mtime) const;
  const ScanContext& GetScanContext() const { return scan_; }

  // Whether text is a relative path of valid components: not empty, not
  // absolute, no empty, "." or ".." component, no NUL.
  static bool IsValidRelativePath(std::string_view text, char separator);

 private:
  char GetSeparator() const;
  int32_t GetTrashTtl() const;
  // The piece count that goes with a hash key of a file of size bytes.
  uint32_t GetPieceCount(int64_t size) const;
  // Writes dict into the archived file's metadata stream.
  void WriteMetadataStream(const std::string& path, const BencEntity& dict);
  // Stamps the archived file with the archive time; the time it has.
  int64_t StampArchiveTime(const std::string& path);
  // Removes node's version and the folder nodes that become empty.
  void RemoveNodeAndPrune(Node* node);
  // Takes file out of its key's list; false when it was not there.
  bool RemoveFromKeyMap(const ByteVector& key, DeletedFile* file);
  // The key's list, or null.
  std::vector<DeletedFile*>* GetVersionsForEntry(const SyncFileEntry& entry);
  ArchivedVersion MakeRecord(DeletedFile* file) const;
  void DeleteExpired(const SyncFileInfo& info, bool& result);

  struct KeyHash {
    size_t operator()(const ByteVector& key) const;
  };
  using KeyMap = std::unordered_map<ByteVector, std::vector<DeletedFile*>, KeyHash>;

  mutable std::recursive_mutex mutex_;
  std::string folderRoot_;
  std::string archivePath_;
  std::atomic<bool> useTrash_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> firstScanPending_{true};
  std::shared_ptr<TransferSettings> settings_;
  std::shared_ptr<ShareContext> share_;
  std::unique_ptr<FilesTree> tree_;
  KeyMap keyMap_;
  std::vector<std::string> rowsToDelete_;
  uint32_t managedCount_ = 0;
  uint64_t managedSize_ = 0;
  ScanContext scan_;
};

// Moves from to to on the share's storage: a rename where the storage can
// rename, else a copy (carrying meta) and, with removeSource, a deletion of
// from.
ErrorInfo MoveFileWithFallback(const ShareContext& share, const std::string& from,
                               const std::string& to, const FSMeta& meta, bool removeSource);

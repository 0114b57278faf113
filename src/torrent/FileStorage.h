#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"

class SyncHandle;
class TorrentFile;

// The two open file handles of one torrent: the download (suffix) file,
// which an in-place download makes the real file itself, and the original
// file. A handle opens on first demand and stays open until closed; the
// first open of the suffix file prepares its size. Owned by its torrent.
//
// Threads: disk threads take and close handles under lock_ (recursive); the
// core thread makes the storage, inits it, counts fs_refs and destroys it.
// HasOpenHandle takes the lock too, so it may be asked from any thread.
class FileStorage {
 public:
  // Dispositions of SyncHandle::Open used here.
  static constexpr int32_t kOpenRead = 0;
  static constexpr int32_t kOpenOrCreate = 1;
  static constexpr int32_t kOpenTruncate = 2;
  static constexpr int32_t kOpenReadAlso = 3;
  static constexpr int32_t kOpenExisting = 5;

  struct InitArgs {
    std::string original_path;
    std::string suffix_path;
    uint64_t file_size = 0;
    bool executable = false;
    bool use_async_io = false;
    // Unbuffered I/O was asked for and the folder's probe found it usable.
    bool unbuffered = false;
    bool preallocate = false;
    bool advanced_preallocate = false;
    // The suffix file is the file itself on storage that uploads in parts:
    // its first open starts (or resumes) the upload, in parts of the
    // torrent's ranges.
    bool multipart_upload = false;
    // Makes a closed handle for a path (the folder's strategy); local file
    // handles when empty.
    std::function<std::shared_ptr<SyncHandle>(const std::string& path)> make_handle;
  };

  explicit FileStorage(TorrentFile* owner);
  ~FileStorage();
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;

  // Sizes, paths and both handles, made closed.
  void Init(const InitArgs& args);
  void SetPieceLayout(uint64_t pieceCount, uint64_t pieceSize);
  uint64_t PieceSize(uint64_t piece) const;
  uint64_t GetPieceCount() const { return piece_count_; }
  uint64_t GetFileSize() const { return file_size_; }
  bool UsesAsyncIO() const { return use_async_io_; }
  bool IsUnbuffered() const { return unbuffered_; }
  // The file goes to its storage as one upload in parts, whose resumption
  // keeps only the recorded pieces of the parts the service holds.
  bool UploadsInParts() const { return multipart_upload_; }

  // Counted on the core thread; the close-handles job reads it for its log
  // line.
  void AddRef() { fs_refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() { fs_refs_.fetch_sub(1, std::memory_order_relaxed); }
  uint32_t GetRefs() const { return fs_refs_.load(std::memory_order_relaxed); }

  // Type 1: the original file opened to read; else the suffix file, with a
  // read disposition turned into 5. A failure fills err and gives the
  // closed handle.
  std::shared_ptr<SyncHandle> GetHandle(int32_t fileType, int32_t disposition, ErrorInfo* err);
  std::shared_ptr<SyncHandle> GetSuffixHandle(int32_t disposition, ErrorInfo* err);
  std::shared_ptr<SyncHandle> GetOriginalHandle(int32_t disposition, ErrorInfo* err);
  // The suffix file through the page cache, for writes that direct I/O
  // cannot take (an offset, length or buffer off its alignment). The direct
  // handle itself while the storage is not unbuffered.
  std::shared_ptr<SyncHandle> GetBufferedSuffixHandle(ErrorInfo* err);
  // The alignment direct I/O needs on the suffix file; 0 while it is not
  // open for direct I/O.
  uint32_t GetDirectAlignment() const { return direct_alignment_; }
  bool HasOpenHandle() const;
  const std::string& GetPath(int32_t fileType) const;
  void CloseSuffix();
  void CloseOriginal();
  void CloseAll();
  // An in-place upload whose parts are all sent stays open through the
  // closes above until its completion job takes it: the handle alone knows
  // the parts, and not every service lists them for a new handle.
  void HoldUpload();
  // Ends the hold and closes the suffix file.
  void ReleaseUpload();
  // A failure of the storage that a later attempt may clear (the cloud
  // requests' retry rule, IsRetryableCloudError), and that says
  // nothing of what it holds: the service busy or failing (5xx, but 501: it
  // never will), a timeout, a lock or throttling (408, 423, 429), no answer at all, or an
  // answer cut short (the connection failed or timed out). Not found, an
  // upload the service no longer knows or whose parts do not fit the file,
  // and local errors are final.
  static bool MayClearLater(const ErrorInfo& failure);
  // True once, after the service refused to resume the upload that held
  // the verified pieces: the kept error is dropped, and the next open starts
  // a new upload (for a torrent that has forgotten those pieces).
  bool TakeRefusedResume();
  // Once, after an upload holding verified pieces was resumed: for each
  // part (one range of the torrent), whether the service confirmed it in
  // full. False when no resumed upload started since the last take.
  bool TakeConfirmedParts(std::vector<bool>* parts);

 private:
  // Preallocates or sizes a new suffix file of a torrent without verified
  // pieces; failures go into err, the handle stays open.
  void PrepareSuffixSize(SyncHandle& handle, ErrorInfo* err);
  // Starts the multipart upload of a newly opened suffix handle; a failure
  // closes the handle and is kept for every later request.
  bool StartMultipartUpload(SyncHandle& handle, ErrorInfo* err);
  void CloseHandle(const std::shared_ptr<SyncHandle>& handle);

  TorrentFile* const owner_;
  std::atomic<uint32_t> fs_refs_{0};
  bool use_async_io_ = false;
  bool executable_ = false;
  bool unbuffered_ = false;
  bool preallocate_ = false;
  bool advanced_preallocate_ = false;
  bool multipart_upload_ = false;
  bool upload_held_ = false;
  uint64_t piece_count_ = 0;
  uint64_t piece_size_ = 0;
  uint64_t file_size_ = 0;
  mutable std::recursive_mutex lock_;
  std::string original_path_;
  std::string suffix_path_;
  std::shared_ptr<SyncHandle> original_;
  std::shared_ptr<SyncHandle> suffix_;
  std::shared_ptr<SyncHandle> suffix_buffered_;
  uint32_t direct_alignment_ = 0;
  ErrorInfo open_error_;
  bool open_error_set_ = false;
  bool resume_refused_ = false;
  bool confirmed_parts_set_ = false;
  std::vector<bool> confirmed_parts_;
};

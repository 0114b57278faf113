#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud/od/ODConnection.h"
#include "cloud/util/CloudHandle.h"

class ODDownloadRequest;
class ODDownloadResponse;

// One file of a OneDrive drive. Reads are ranged downloads from the item's
// pre-authenticated download URL, asked for once per open; a write at
// offset 0 without a session stores the whole file in one PUT; a larger file
// goes through an upload session whose record ("completed", "url") is kept
// in CloudStorage under the handle's path, in stored (protected) form, so
// that a later handle resumes or cancels it. A truncation that no write
// follows is stored by Flush or Close. Service-issued URLs are followed
// only over https, or http to loopback.
//
// Threads: a recursive lock per handle. Reads, sizes and range writes hold
// it only to copy and update state, so ranges move on several threads at
// once; the other operations hold it across their requests.
class ODFileHandle : public CloudHandle {
 public:
  // Parts of an upload session but the last are multiples of this.
  static constexpr uint64_t kPartGranularity = 327680;
  // A service-side copy that has not finished by then is given up.
  static constexpr int64_t kCopyDeadlineMs = 600000;

  struct DownloadLocation {
    std::string location;
    std::string item_path;
  };
  struct UploadState {
    std::string url;
    bool completed = false;
  };

  // The copy poll's pause and clock; tests replace them (nullptr restores
  // the real ones).
  using Sleeper = std::function<void(int64_t microseconds)>;
  using MonotonicClock = std::function<int64_t()>;
  static void SetCopyPollHooks(Sleeper sleeper, MonotonicClock clockMs);
  // The pause before poll n, in microseconds.
  static int64_t CopyPollWaitUs(int64_t n);

  explicit ODFileHandle(const std::string& path);
  ~ODFileHandle() override;

  using CloudHandle::CopyFrom;
  using CloudHandle::CreateItem;
  using SyncHandle::Read;

  bool Seek(uint64_t offset) override;
  bool SetSize(uint64_t size, ErrorInfo* err) override;
  int64_t GetMTime(IOResult* result) override;
  uint64_t GetSize(IOResult* result) override;
  bool Open(int32_t openMode, bool unbuffered = false, int32_t extraOpenFlags = 0,
            uint32_t attributes = 0, bool executable = false) override;
  void Close() override;
  bool IsOpen() const override;
  bool HasPendingParts() const override { return HasMultipartUpload(); }
  bool HasMultipartUpload() const override;
  bool InitMultipartUpload(uint64_t desiredSize, uint64_t partSize, bool continueExisting,
                           IOResult* result) override;
  bool AbortMultipartUpload(uint64_t uploadTag, ErrorInfo* err) override;
  // The session takes bytes in order: a part is held once the service
  // expects the bytes after it.
  bool HasRemoteCopy() const override;
  bool HoldsUploadedPart(uint64_t part) const override;
  uint32_t Read(void* buffer, uint32_t length) override;
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override;
  uint32_t Write(const void* data, uint32_t length) override;
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override;
  bool Flush(ErrorInfo* err) override;
  // The service copies the item at sourcePath (same drive) onto this path.
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) override;
  bool Delete(bool recursive, ErrorInfo* err) override;
  bool DeleteStreams() override;
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool ReserveSize(uint64_t size, ErrorInfo* err) override { return SetSize(size, err); }
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  int32_t GetType() const override { return kTypeFile; }

  static std::string EncodeUploadId(const UploadState& state);
  static UploadState DecodeUploadId(const std::string& text);

 private:
  std::shared_ptr<ODConnection> MakeODConnection() const;
  std::shared_ptr<ODConnection> ConnectionForCall() const;
  bool PutWholeFile(const void* data, uint32_t length, IOResult* result);
  // The location request; the record keeps an empty location when it fails.
  DownloadLocation RefreshDownloadLocation(ODConnection& connection, const std::string& itemPath);
  std::shared_ptr<ODDownloadRequest> SendDownloadRequest(ODConnection& connection,
                                                         const std::string& location,
                                                         uint64_t offset, uint32_t length);
  static uint32_t CopyDownloadedRange(const ODDownloadResponse& reply, void* buffer,
                                      uint32_t length, uint64_t offset);
  // The stored record of the path, read back from its protected form.
  UploadState LoadStoredUpload() const;
  void StoreUpload() const;
  void RemoveStoredUpload() const;
  bool FailWith(int systemError, ErrorInfo* err);
  bool FailWith(const ErrorInfo& error, ErrorInfo* err);
  // Stores a truncation that no write followed: the empty, or cut, content.
  bool StorePendingTruncation(ErrorInfo* err);
  bool CreateSession(ErrorInfo* err);

  std::shared_ptr<ODConnection> connection_;
  uint64_t position_ = 0;
  uint64_t desiredSize_ = 0;
  uint64_t partSize_ = 0;
  uint64_t uploadedSize_ = 0;
  UploadState uploadState_;
  std::unique_ptr<DownloadLocation> downloadLocation_;
  bool pendingTruncation_ = false;
};

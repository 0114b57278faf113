#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/azure-files/AfConnectionTraits.h"
#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudHandle.h"

// A file of a share. A file exists only at a fixed length, so opening a
// missing file for writing creates nothing yet: the create waits for the
// first write, length, time or attribute change, Flush or Close, with the
// length known by then. Writes go out as ranges of at most 4 MiB, each
// waited for. Open makes the handle's connection (it is open exactly while
// it has one); delete, copy, times and attributes on a closed handle use a
// connection of their own. Threads: WriteAsync from several at once (a
// torrent's write jobs share its storage's handle), the create and the
// lengthening a write needs under growMutex_, so the length only grows and
// no range falls past an end another write left; everything else one
// thread at a time.
class AfFileHandle : public CloudHandle {
 public:
  static constexpr uint64_t kMaxRange = 4194304;

  explicit AfFileHandle(const std::string& path);
  ~AfFileHandle() override;

  using CloudHandle::CopyFrom;
  using CloudHandle::CreateItem;
  using SyncHandle::SetFileTimes;

  bool Seek(uint64_t offset) override;
  bool SetSize(uint64_t size, ErrorInfo* err) override;
  int64_t GetMTime(IOResult* result) override;
  uint64_t GetSize(IOResult*) override { return size_.load(); }
  bool Open(int32_t openMode, bool unbuffered = false, int32_t extraOpenFlags = 0,
            uint32_t attributes = 0, bool executable = false) override;
  // A pending create is made; its failure is logged (Flush reports it).
  void Close() override;
  bool IsOpen() const override { return connection_ != nullptr; }
  bool HasPendingParts() const override { return false; }
  uint32_t Read(void* buffer, uint32_t length) override;
  // Never more than length bytes, whatever the service sends.
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override;
  uint32_t Write(const void* data, uint32_t length) override;
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override;
  // Nothing is buffered, but a pending create is made here, so that its
  // failure reaches the caller.
  bool Flush(ErrorInfo* err) override;
  // A file of the same account (another share too); another account fails
  // with EXDEV.
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) override;
  // A read-only file is made writable and deleted again once.
  bool Delete(bool recursive, ErrorInfo* err) override;
  // Shares have no streams (the bridge says so): a call is a caller's bug.
  bool DeleteStreams() override;
  // An empty file; on a closed handle only.
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool ReserveSize(uint64_t size, ErrorInfo* err) override { return SetSize(size, err); }
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  bool SetAttributes(uint32_t attributes, ErrorInfo* err) override;
  int32_t GetType() const override { return kTypeFile; }

  bool IsCreatePending() const { return createPending_; }

 private:
  using Connection = CloudConnection<AfRequest, AfCredentials>;

  // The open handle's connection, else one for this call.
  std::shared_ptr<Connection> ConnectionForCall() const;
  // The file at the handle's size; the flag is cleared first, whatever
  // follows.
  bool CreatePendingFile(ErrorInfo* err);
  // EBADF for an operation that needs the open handle.
  bool RequireOpen(ErrorInfo* err);
  // Whether ReadOnly was cleared; failed when a request failed.
  bool ClearReadOnly(ErrorInfo* err, bool* failed);
  bool SendProperties(uint64_t size, int64_t lastWriteTime, int64_t creationTime,
                      uint32_t attributes, ErrorInfo* err);
  void ReleaseConnection();
  // The pending create, or the length made at least end.
  bool CoverEnd(uint64_t end, ErrorInfo* err);

  std::string key_;
  std::shared_ptr<Connection> connection_;
  uint64_t position_ = 0;
  std::atomic<uint64_t> size_{0};
  std::atomic<bool> createPending_{false};
  std::mutex growMutex_;
};

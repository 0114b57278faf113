#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/azure-files/AfConnectionTraits.h"
#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/util/CloudConnection.h"
#include "cloud/util/CloudHandle.h"

class AfDeleteFileRequest;

// A directory of a share. Opening sends nothing; create, times, attributes
// and delete each make a connection of their own for the call. A recursive
// delete lists each directory whole, deletes its files side by side,
// descends into subdirectories one at a time and deletes a directory once
// it is empty, clearing ReadOnly on an item that refuses deletion. Data
// operations do nothing. No lock: one thread at a time.
class AfFolderHandle : public CloudHandle {
 public:
  explicit AfFolderHandle(const std::string& path) : CloudHandle(path) {}

  using CloudHandle::CopyFrom;
  using CloudHandle::CreateItem;
  using SyncHandle::SetFileTimes;

  bool Seek(uint64_t) override { return false; }
  bool SetSize(uint64_t, ErrorInfo*) override { return false; }
  uint64_t GetSize(IOResult*) override { return 0; }
  // A directory's time is not read from the share: -1 with ENOSYS.
  int64_t GetMTime(IOResult* result) override;
  bool Open(int32_t, bool = false, int32_t = 0, uint32_t = 0, bool = false) override {
    open_ = true;
    return true;
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  bool HasPendingParts() const override { return false; }
  uint32_t Read(void*, uint32_t) override { return 0; }
  uint32_t ReadAsync(void*, uint32_t, uint64_t, IOResult*) override { return 0; }
  uint32_t Write(const void*, uint32_t) override { return 0; }
  uint32_t WriteAsync(const void*, uint32_t, uint64_t, IOResult*) override { return 0; }
  bool Flush(ErrorInfo*) override { return false; }
  bool CopyFrom(const std::string&, int32_t, uint32_t) override { return false; }
  bool Delete(bool recursive, ErrorInfo* err) override;
  bool DeleteStreams() override { return false; }
  // Success also when the directory exists already; a file of the name is
  // a failure.
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool ReserveSize(uint64_t, ErrorInfo*) override { return true; }
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  bool SetAttributes(uint32_t attributes, ErrorInfo* err) override;
  int32_t GetType() const override { return kTypeFolder; }

 private:
  using Connection = CloudConnection<AfRequest, AfCredentials>;

  bool DeleteTree(const std::string& folder, Connection& connection, ErrorInfo* err);
  // Whether ReadOnly was cleared; failed when a request failed.
  bool ClearReadOnlyAt(const std::string& item, int32_t kind, Connection& connection,
                       ErrorInfo* err, bool* failed);
  std::shared_ptr<AfDeleteFileRequest> DeleteItem(const std::string& item, int32_t kind,
                                                  Connection& connection);
  bool SendProperties(int64_t lastWriteTime, int64_t creationTime, uint32_t attributes,
                      ErrorInfo* err);

  bool open_ = false;
};

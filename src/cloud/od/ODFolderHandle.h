#pragma once

#include <string>

#include "cloud/util/CloudHandle.h"

// A folder of a OneDrive drive. Opening only sets a flag; create, delete and
// set times each send one request through a connection of their own. A
// delete without the recursive flag removes only an empty folder. No lock:
// one thread at a time.
class ODFolderHandle : public CloudHandle {
 public:
  explicit ODFolderHandle(const std::string& path) : CloudHandle(path) {}

  using CloudHandle::CopyFrom;
  using CloudHandle::CreateItem;

  bool Seek(uint64_t) override { return false; }
  bool SetSize(uint64_t, ErrorInfo*) override { return false; }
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
  bool CopyFrom(const std::string&, int32_t, uint32_t) override { return false; }
  bool Delete(bool recursive, ErrorInfo* err) override;
  // A folder that exists already (409) counts as created.
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  int32_t GetType() const override { return kTypeFolder; }

 private:
  bool open_ = false;
};

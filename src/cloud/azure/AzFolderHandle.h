#pragma once

#include <string>

#include "cloud/util/CloudHandle.h"

// A folder of a folder tree in a blob container, stored as its marker blob
// (the folder's key and "/", empty, with the folder's metadata); a folder
// whose blobs exist below it without a marker is a folder all the same.
// Nothing is opened: each operation makes its own connection and sends its
// requests at once. The container root has no marker: nothing is created,
// removed or rewritten for it, and a recursive delete of it removes its
// blobs only.
class AzFolderHandle : public CloudHandle {
 public:
  explicit AzFolderHandle(const std::string& path) : CloudHandle(path) {}

  using CloudHandle::CopyFrom;
  using CloudHandle::CreateItem;

  bool Seek(uint64_t) override { return false; }
  bool SetSize(uint64_t, ErrorInfo*) override { return false; }
  bool Open(int32_t, bool = false, int32_t = 0, uint32_t = 0, bool = false) override {
    return false;
  }
  void Close() override {}
  bool IsOpen() const override { return false; }
  bool HasPendingParts() const override { return false; }
  uint32_t Read(void*, uint32_t) override { return 0; }
  uint32_t ReadAsync(void*, uint32_t, uint64_t, IOResult*) override { return 0; }
  uint32_t Write(const void*, uint32_t) override { return 0; }
  uint32_t WriteAsync(const void*, uint32_t, uint64_t, IOResult*) override { return 0; }
  bool CopyFrom(const std::string&, int32_t, uint32_t) override { return false; }
  // The marker, and with recursive every blob below it first, one by one in
  // listing order; a blob already gone is no failure.
  bool Delete(bool recursive, ErrorInfo* err) override;
  // The marker blob; extra: the FSMeta of its metadata (null: none).
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool CreateItem(bool executable, const void* extra, const std::string* linkTarget) override;
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  // The marker's metadata replaced, only while it is unmodified since
  // modificationTime (-1: always); a folder without a marker fails (ENOENT).
  FSMetaWrite WriteFSMeta(const FSMeta& meta, int64_t size, int64_t modificationTime) override;
  int32_t GetType() const override { return kTypeFolder; }

 private:
  std::string MarkerName() const;
};

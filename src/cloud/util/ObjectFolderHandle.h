#pragma once

#include <string>

#include "cloud/util/CloudHandle.h"
#include "cloud/util/ObjectStore.h"

// A folder of a folder tree in a bucket of an object store, stored as its
// marker object (the folder's key and "/", empty, with the folder's
// metadata); a folder whose keys exist below it without a marker is a folder
// all the same. Nothing is opened: each operation makes its own store and
// sends its requests at once. The bucket root has no marker: nothing is
// created, removed or rewritten for it, and a recursive delete of it removes
// its objects only. No lock: one thread at a time.
class ObjectFolderHandle : public CloudHandle {
 public:
  ObjectFolderHandle(const ObjectStoreKind& kind, const std::string& path)
      : CloudHandle(path), kind_(kind) {}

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
  // The marker, and with recursive every object below it first, one by one
  // in listing order; a key already gone is no failure.
  bool Delete(bool recursive, ErrorInfo* err) override;
  // The marker object; extra: the FSMeta of its metadata (null: none).
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool CreateItem(bool executable, const void* extra, const std::string* linkTarget) override;
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override;
  // The marker copied onto itself with the new metadata; a folder without a
  // marker gets one that carries it.
  FSMetaWrite WriteFSMeta(const FSMeta& meta, int64_t size, int64_t modificationTime) override;
  int32_t GetType() const override { return kTypeFolder; }

 private:
  std::string MarkerKey() const;

  const ObjectStoreKind& kind_;
};

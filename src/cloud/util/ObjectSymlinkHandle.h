#pragma once

#include <string>

#include "cloud/util/ObjectFileHandle.h"

// A symbolic link of a folder in a bucket of an object store: an object
// holding the target, at most 1024 bytes, whose "mode" says link. Never
// opened, read or written; created, deleted, copied onto and rewritten like
// a file.
class ObjectSymlinkHandle : public ObjectFileHandle {
 public:
  static constexpr size_t kMaxTargetLength = 1024;
  // The mode a link gets when its caller gives none: a link, rwxrwxrwx.
  static constexpr uint32_t kDefaultMode = 0120777;

  ObjectSymlinkHandle(const ObjectStoreKind& kind, const std::string& path)
      : ObjectFileHandle(kind, path) {}

  using ObjectFileHandle::CopyFrom;
  using ObjectFileHandle::CreateItem;

  bool Seek(uint64_t offset) override;
  bool SetSize(uint64_t size, ErrorInfo* err) override;
  bool Open(int32_t openMode, bool unbuffered = false, int32_t extraOpenFlags = 0,
            uint32_t attributes = 0, bool executable = false) override;
  void Close() override {}
  bool IsOpen() const override { return false; }
  uint32_t Read(void* buffer, uint32_t length) override;
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override;
  uint32_t Write(const void* data, uint32_t length) override;
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override;
  bool CopyFrom(const std::string& sourcePath, int32_t sourceType, uint32_t flags) override;
  // The link object; extra: the FSMeta of its attributes (null: none). The
  // object always carries a link "mode", else it would read back as a file.
  bool CreateItem(bool executable, const std::string* linkTarget) override;
  bool CreateItem(bool executable, const void* extra, const std::string* linkTarget) override;
  int32_t GetType() const override { return kTypeSymlink; }
};

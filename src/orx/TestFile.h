#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fs/util/Handle.h"

// One temporary file of the disk write test: its open handle and the offset
// of its next write. Created closed by its TestFolder; used by one writer at
// a time (no lock). The file stays on disk when closed or destroyed; the
// test's clean-up removes it.
class TestFile {
 public:
  // Makes the closed handle of a path; tests put in handles that fail.
  using HandleMaker = std::function<std::shared_ptr<SyncHandle>(const std::string& path)>;

  // Without a maker the file is a local file.
  TestFile(std::filesystem::path path, uint64_t size, bool unbuffered,
           HandleMaker makeHandle = nullptr);
  virtual ~TestFile();
  TestFile(const TestFile&) = delete;
  TestFile& operator=(const TestFile&) = delete;

  std::filesystem::path getPath() const { return path_; }
  uint64_t getSize() const { return size_; }
  bool isOpen() const { return handle_ != nullptr; }
  uint64_t getOffset() const { return offset_; }
  // The handle's last result (its error after a failed write).
  const IOResult& getIOResult() const { return ioResult_; }

  // Replaces any file of that name with an empty one; null when it cannot be
  // opened (the writer reports that). Opening an open file returns its handle.
  std::shared_ptr<SyncHandle> open();
  // At the offset, which advances by what the handle reports written, so a
  // short write continues where the data on disk ends. 0 when not open.
  uint32_t write(const void* data, uint32_t length);
  int32_t close();

 private:
  std::filesystem::path path_;
  uint64_t size_;
  bool unbuffered_;
  HandleMaker makeHandle_;
  std::shared_ptr<SyncHandle> handle_;
  IOResult ioResult_;
  uint64_t offset_ = 0;
};

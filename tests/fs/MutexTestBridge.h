#pragma once

// A local storage for the mutex file tests that can pose as a cloud storage
// and whose file handles fail at the step a test names, the way a removed
// drive or an exhausted process would make them fail.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/Handle.h"

struct HandleFaults {
  // errno of each failing step; 0 lets the step work.
  int open = 0;
  int write = 0;
  int flush = 0;
  int read = 0;
  int remove = 0;
  // Positioned reads hand back their bytes with the first one changed.
  bool corruptRead = false;
  // Runs before each open (a file vanishing under the check).
  std::function<void(const std::string& path)> beforeOpen;
};

class FaultyLocalHandle final : public FileHandle {
 public:
  FaultyLocalHandle(std::string path, HandleFaults faults)
      : FileHandle(std::move(path)), faults_(std::move(faults)) {}

  using FileHandle::Read;

  bool Open(int32_t openMode, bool unbuffered, int32_t extraOpenFlags, uint32_t attributes,
            bool executable) override {
    if (faults_.beforeOpen) faults_.beforeOpen(path_);
    if (faults_.open == 0)
      return FileHandle::Open(openMode, unbuffered, extraOpenFlags, attributes, executable);
    Close();
    openMode_ = openMode;
    lastError_.system_error = faults_.open;
    return false;
  }
  uint32_t Write(const void* data, uint32_t length) override {
    if (faults_.write == 0) return FileHandle::Write(data, length);
    lastError_.system_error = faults_.write;
    return 0;
  }
  bool Flush(ErrorInfo* err) override {
    if (faults_.flush == 0) return FileHandle::Flush(err);
    lastError_.system_error = faults_.flush;
    return false;
  }
  uint32_t Read(void* buffer, uint32_t length) override {
    if (faults_.read == 0) return FileHandle::Read(buffer, length);
    lastError_.system_error = faults_.read;
    return 0;
  }
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override {
    if (faults_.read != 0) {
      lastError_.system_error = faults_.read;
      if (result != nullptr) result->error = lastError_;
      return 0;
    }
    const uint32_t count = FileHandle::ReadAsync(buffer, length, offset, result);
    if (faults_.corruptRead && count != 0) static_cast<uint8_t*>(buffer)[0] ^= 0xFF;
    return count;
  }
  bool Delete(bool recursive, ErrorInfo* err) override {
    if (faults_.remove == 0) return FileHandle::Delete(recursive, err);
    lastError_.system_error = faults_.remove;
    return false;
  }

 private:
  HandleFaults faults_;
};

class MutexTestBridge final : public FSBridgeImpl {
 public:
  bool IsCloud() const override { return cloud; }
  bool SupportsFolders() const override { return folders; }
  // File handles carry the faults set when they are made.
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override {
    if (entryType != SyncHandle::kTypeFile) return FSBridgeImpl::CreateHandle(path, entryType);
    return std::make_shared<FaultyLocalHandle>(path, faults);
  }

  bool cloud = false;
  bool folders = true;
  HandleFaults faults;
};

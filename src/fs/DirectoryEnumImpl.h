#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fs/DirectoryEnumImplBase.h"

// Walks one local folder with opendir and readdir, never yielding "." or
// "..", in the order readdir gives (hidden names included). Entry types come
// from d_type alone, without another system call. A folder that cannot be
// opened, or a readdir that fails, leaves the error pending (the enumerator
// stays valid, no entry current). The current entry lasts until the next
// MoveNext. One thread at a time; nothing is logged.
class DirectoryEnumImpl : public DirectoryEnumImplBase {
 public:
  // Opens path and stands on its first entry; an empty path gives an
  // enumerator that is not valid. options change nothing here.
  DirectoryEnumImpl(std::string_view path, uint32_t options);
  ~DirectoryEnumImpl() override;
  DirectoryEnumImpl(const DirectoryEnumImpl&) = delete;
  DirectoryEnumImpl& operator=(const DirectoryEnumImpl&) = delete;

  uint32_t GetEntryType() const override;
  // The struct dirent of the current entry.
  const void* GetNativeEntry() const override { return entry_; }
  const ErrorInfo& GetError() const override { return error_; }
  std::string GetName() const override { return entry_->d_name; }
  bool MoveNext() override;
  bool IsActive() const override { return stream_ != nullptr || error_.IsError(); }

 private:
  // Reads past "." and ".."; at the end (or a failure) records errno and
  // closes the stream.
  void ReadNext();

  struct dirent* entry_ = nullptr;
  DIR* stream_ = nullptr;
  ErrorInfo error_;
};

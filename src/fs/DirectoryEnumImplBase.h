#pragma once

#include <cstdint>
#include <string>

#include "core/ErrorInfo.h"

// A storage's folder enumerator: one entry at a time, with its name and entry
// type (0 unknown, 1 file, 2 folder, 3 symbolic link; callers examine an
// entry of type 0 themselves). The local one is DirectoryEnumImpl; the cloud
// storages list through their requests. One thread at a time.
class DirectoryEnumImplBase {
 public:
  virtual ~DirectoryEnumImplBase() = default;

  // Only while IsActive holds and no error is pending.
  virtual uint32_t GetEntryType() const = 0;
  // The implementation's own record of the current entry.
  virtual const void* GetNativeEntry() const = 0;
  virtual const ErrorInfo& GetError() const = 0;
  virtual std::string GetName() const = 0;
  // To the next entry: true on one, or while an error is pending; false at
  // the clean end and on every later call.
  virtual bool MoveNext() = 0;
  // An entry is current or an error is pending.
  virtual bool IsActive() const = 0;
};

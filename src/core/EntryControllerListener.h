#pragma once

#include <string>
#include <vector>

#include "core/Entry.h"

class BaseTransfer;

// What the entry controller reports, on the core thread; the arguments are
// valid during the call only.
class EntryControllerListener {
 public:
  virtual void OnEntriesChanged(const std::vector<Entry>& entries) = 0;
  virtual void OnEntriesListed(const std::vector<Entry>& entries) = 0;
  virtual void OnEntryRenamed(BaseTransfer* transfer, const Entry& oldEntry,
                              const Entry& newEntry) = 0;
  virtual void OnEntryRenameFailed(BaseTransfer* transfer, const std::string& oldPath) = 0;

 protected:
  ~EntryControllerListener() = default;
};

#pragma once

#include <string>

#include "core/Settings.h"
#include "support/TempFolder.h"

// The agent's storage folder (where sync.dat and settings.dat go) is a
// temporary one for the object's life, and the previous one comes back
// after: nothing a test saves lands in the working folder, which the test
// programs running side by side share.
class StorageFolder {
 public:
  StorageFolder() : saved_(Settings::GetStoragePath()) { Settings::SetStoragePath(folder_.Path()); }
  ~StorageFolder() { Settings::SetStoragePath(saved_); }
  StorageFolder(const StorageFolder&) = delete;
  StorageFolder& operator=(const StorageFolder&) = delete;

  const TempFolder& Folder() const { return folder_; }

 private:
  TempFolder folder_;
  std::string saved_;
};

#pragma once

#include <cstdint>
#include <string>

class BaseTransfer;
class SyncFileEntry;

// A copy of the user-visible state of one entry of one transfer, taken at one
// moment. entry is valid only while the folder's tree keeps it. Equal when
// the shown state is: path, size and the rest take no part.
struct Entry {
  Entry() = default;
  Entry(BaseTransfer& transfer, SyncFileEntry& from);

  bool operator==(const Entry& other) const;
  bool operator!=(const Entry& other) const { return !(*this == other); }

  SyncFileEntry* entry = nullptr;
  uint64_t transferId = 0;
  std::string path;
  std::string fullPath;
  int32_t type = 0;
  int32_t progress = 0;
  bool selected = false;
  bool existsOnDisk = false;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool available = false;
  bool hasRemoteCopy = false;
  bool alwaysSelected = false;
  bool selectionChangeable = false;
};

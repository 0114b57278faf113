#pragma once

#include <memory>
#include <string>

#include "fs/SyncFileInfo.h"
#include "fs/util/PathVector.h"

class SyncFileEntry;

// One path under inspection by a files controller: its absolute path, its
// path relative to the folder root, its entry and its parent's entry in the
// folder's tree (null when absent) and its file information (null until
// read). A value of the core thread.
struct FSEvent {
  std::string path;
  PathVector relative;
  SyncFileEntry* entry = nullptr;
  SyncFileEntry* parent = nullptr;
  std::shared_ptr<SyncFileInfo> info;
};

#pragma once

#include <memory>
#include <string>

#include "fs/SyncFileInfo.h"
#include "fs/util/PathVector.h"

class SyncFileEntry;
class SyncFilesController;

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

  // An absolute path of controller's folder: its relative path, the tree's
  // entry there and the parent folder's entry (none for a path directly
  // below the root); no information yet.
  void InitFromPath(const SyncFilesController& controller, const std::string& absolutePath);
  // The path of info, looked up as above, with info itself.
  void InitFromFileInfo(const SyncFilesController& controller, const SyncFileInfo& fileInfo);
  // An entry of the controller's tree at its full path.
  void InitFromEntry(const SyncFilesController& controller, SyncFileEntry* treeEntry);
};

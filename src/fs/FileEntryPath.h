#pragma once

#include <memory>
#include <string>

#include "fs/util/PathVector.h"

class FSBridgeImplBase;
class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;

// How a job names an entry on disk: its absolute path, its path below the
// folder root in components, the entry and its parent in the folder's tree
// when they are there, and the file's information once given or loaded.
// The entries belong to the tree and are good only while the tree holds
// them; the information is shared. Lookups read the tree: core thread under
// the core lock. One job uses it at a time.
struct FileEntryPath {
  std::string path;
  PathVector pathVector;
  SyncFileEntry* entry = nullptr;
  SyncFileEntry* parent = nullptr;
  std::shared_ptr<SyncFileInfo> info;

  // From a tree entry; no lookup.
  void InitFromEntry(SyncFileEntry* entryOfTree, const SyncFilesController& controller);
  void InitFromEntryAndInfo(SyncFileEntry* entryOfTree, const SyncFileInfo& fileInfo,
                            const SyncFilesController& controller);
  // From an absolute path below the root; the entry found by name.
  void InitFromPath(const std::string& absolutePath, const SyncFilesController& controller);
  void InitFromInfo(const SyncFileInfo& fileInfo, const SyncFilesController& controller);
  void InitFromInfoAndPathVector(const SyncFileInfo& fileInfo, const PathVector& relative,
                                 const SyncFilesController& controller, bool useDiskNames);
  void InitFromInfoAndRelativePath(const SyncFileInfo& fileInfo, const std::string& relative,
                                   const SyncFilesController& controller, bool useDiskNames);
  // All five as given; no lookup.
  void InitFromParts(const SyncFileInfo& fileInfo, const PathVector& relative,
                     const std::string& absolutePath, SyncFileEntry* parentEntry,
                     SyncFileEntry* entryOfTree);

  // Sets parent and entry from pathVector: the parent by its path (by names
  // on disk with useDiskNames), then the child whose name on disk is the
  // last component. Either stays null when the tree does not hold it.
  void FindEntry(const SyncFilesController& controller, bool useDiskNames);
  // info = what the bridge tells of path now; the earlier one is released.
  void LoadFileInfo(const FSBridgeImplBase& bridge);
};

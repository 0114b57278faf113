/*
 * Fills a FileEntryPath from whatever the caller already has. Starting from a tree entry, the path
 * and parent are read from it; starting from a path or file information, the components are set
 * first and FindEntry then looks up parent and entry from them. InitFromParts only stores what it
 * is given.
 */
#include "fs/FileEntryPath.h"

#include "fs/FSBridgeImplBase.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"

void FileEntryPath::InitFromEntry(SyncFileEntry* entryOfTree,
                                  const SyncFilesController& controller) {
  path = entryOfTree->GetFullPath();
  entry = entryOfTree;
  parent = entryOfTree->GetParent();
  // Derived from the path member, so path has to be assigned first.
  pathVector = PathVector::FromString(controller.RelativePathView(path), controller.GetSeparator());
  info.reset();
}

void FileEntryPath::InitFromEntryAndInfo(SyncFileEntry* entryOfTree, const SyncFileInfo& fileInfo,
                                         const SyncFilesController& controller) {
  InitFromEntry(entryOfTree, controller);
  info = std::make_shared<SyncFileInfo>(fileInfo);
}

void FileEntryPath::InitFromPath(const std::string& absolutePath,
                                 const SyncFilesController& controller) {
  path = absolutePath;
  pathVector = PathVector::FromString(controller.RelativePathView(path), controller.GetSeparator());
  // Information kept from an earlier use would describe another path.
  info.reset();
  FindEntry(controller, true);
}

void FileEntryPath::InitFromInfo(const SyncFileInfo& fileInfo,
                                 const SyncFilesController& controller) {
  InitFromPath(fileInfo.GetPath(), controller);
  // Must follow InitFromPath, which clears info.
  info = std::make_shared<SyncFileInfo>(fileInfo);
}

void FileEntryPath::InitFromInfoAndPathVector(const SyncFileInfo& fileInfo,
                                              const PathVector& relative,
                                              const SyncFilesController& controller,
                                              bool useDiskNames) {
  // The path comes from the information and the tree position from relative; nothing checks that
  // the two agree.
  path = fileInfo.GetPath();
  pathVector = relative;
  info = std::make_shared<SyncFileInfo>(fileInfo);
  FindEntry(controller, useDiskNames);
}

void FileEntryPath::InitFromInfoAndRelativePath(const SyncFileInfo& fileInfo,
                                                const std::string& relative,
                                                const SyncFilesController& controller,
                                                bool useDiskNames) {
  InitFromInfoAndPathVector(fileInfo, PathVector::FromString(relative, controller.GetSeparator()),
                            controller, useDiskNames);
}

void FileEntryPath::InitFromParts(const SyncFileInfo& fileInfo, const PathVector& relative,
                                  const std::string& absolutePath, SyncFileEntry* parentEntry,
                                  SyncFileEntry* entryOfTree) {
  info = std::make_shared<SyncFileInfo>(fileInfo);
  pathVector = relative;
  path = absolutePath;
  parent = parentEntry;
  entry = entryOfTree;
}

void FileEntryPath::FindEntry(const SyncFilesController& controller, bool useDiskNames) {
  parent = nullptr;
  entry = nullptr;
  const size_t count = pathVector.Size();
  // An empty component list, as for the folder root itself, leaves both pointers null.
  if (count == 0 || controller.GetRootEntry() == nullptr) return;
  if (count == 1) {
    parent = controller.GetRootEntry();
  } else {
    // For a/b/c the parent is looked up as a/b and the child as c; a single component has the root
    // as its parent.
    const PathVector parentPath = pathVector.GetParent();
    parent = useDiskNames ? controller.FindEntryByDiskPathVector(parentPath)
                          : controller.FindEntryByPathVector(parentPath);
    if (parent == nullptr) return;
  }
  const std::string_view name = pathVector.Back();
  const FileEntryArray& children = parent->GetChildren();
  SyncFileEntry* child = children.Find(name);
  // A match by tree name counts only if the entry has that name on disk too, or carries an
  // absolute disk path. An entry named a but stored as b is not what lies at a.
  if (child != nullptr && (child->GetDiskNameView() == name || child->HasAbsoluteDiskPath())) {
    entry = child;
    return;
  }
  if (controller.GetTree().HasNamesOnDisk() && useDiskNames && !controller.IsVirtualKind()) {
    // Finds the entry stored under this name although the tree calls it something else. If there
    // is none, entry stays null while parent remains set, which tells a caller that only the item
    // itself is unknown.
    entry = children.FindByDiskName(name);
  }
}

void FileEntryPath::LoadFileInfo(const FSBridgeImplBase& bridge) {
  // Makes a new object instead of refreshing the old one, so others sharing the earlier
  // information keep it unchanged.
  info = std::make_shared<SyncFileInfo>(bridge.CreateFileInfo(path));
}

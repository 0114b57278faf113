/*
 * Fills an event by looking its path up in the controller's tree. The other two initialisers run
 * InitFromPath first and then set the field they already know, an order that matters because
 * InitFromPath overwrites entry and clears info.
 */
#include "fs/FSEvent.h"

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"

void FSEvent::InitFromPath(const SyncFilesController& controller, const std::string& absolutePath) {
  path = absolutePath;
  relative =
      PathVector::FromString(controller.MakeRelativePath(absolutePath), controller.GetSeparator());
  entry = controller.FindEntryByDiskPathVector(relative);
  parent = nullptr;
  // "docs/a.txt" has two components and looks up "docs"; "a.txt" has one and keeps the null
  // parent.
  if (relative.Size() > 1) {
    parent = controller.FindEntryByDiskPathVector(relative.GetParent());
  }
  info.reset();
}

void FSEvent::InitFromFileInfo(const SyncFilesController& controller,
                               const SyncFileInfo& fileInfo) {
  InitFromPath(controller, fileInfo.GetPath());
  info = std::make_shared<SyncFileInfo>(fileInfo);
}

void FSEvent::InitFromEntry(const SyncFilesController& controller, SyncFileEntry* treeEntry) {
  InitFromPath(controller, treeEntry->GetFullPath());
  // The given entry wins over whatever the lookup by path found.
  entry = treeEntry;
}

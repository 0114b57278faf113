#include "core/FolderConfigCache.h"

#include "logging/Log.h"

void FolderConfigCache::KeepAll() {
  LogDebug(0x8000, "FolderConfigCache: folder configurations are not built yet, none to keep");
}

#include "core/FolderConfigCache.h"

#include "logging/Log.h"

void FolderConfigCache::KeepAll() {
  LogDebug(LogCategory::kCore,
           "FolderConfigCache: folder configurations are not built yet, none to keep");
}

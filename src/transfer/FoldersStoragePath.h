#pragma once

#include <string>

#include "core/SyncError.h"

// Whether path may become the folders storage path: an existing folder this
// agent may read and write, under the directory-root policy. 0, or
// SE_FS_RESTRICTED_AREA, SE_FS_NO_FOLDER or SE_FS_NO_PERMISSIONS. The
// caller holds the core lock.
SYNC_ERROR ValidateFoldersStoragePath(const std::string& path);

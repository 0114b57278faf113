#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/posix/PosixUtil.h"

// Whole-file reads and replacements for small files the agent keeps in its
// storage folder. Reentrant; any thread.

// Reads the regular file at path, of at most maxSize bytes, into out: 0 on
// success, else a system error number: ENOENT when there is no such file,
// EISDIR for a folder, EINVAL for anything else that is not a regular file
// (a FIFO is never waited on), EFBIG when it holds more than maxSize bytes.
int ReadWholeFile(const std::string& path, size_t maxSize, std::string& out);

// Replaces the file at path with bytes, so that a reader sees the old file or
// the new one and never a part, whatever a crash or a full disk does
// (SaveAtomically, with no kept copy): the bytes go to a new file beside it
// with permissions less the creation mask, reach the disk, then take the name.
// False, with errno set, when any step fails; the old file is then left as it
// was.
bool ReplaceWholeFile(const std::string& path, std::string_view bytes, mode_t permissions = 0600);

// Syncs the folder that holds path, so that a finished rename or creation
// there survives a power cut. Best effort: a folder that cannot be opened or
// synced leaves the file in place all the same.
void SyncParentFolder(const std::string& path);

// ReplaceWholeFile (0600) for the files the agent writes through the C
// interface; a file that cannot be written is logged ("Can't open file ...").
bool WriteWholeFile(const char* path, const void* data, size_t length);
// ReplaceWholeFile with 0666 (less the creation mask), without a log line.
bool WriteWholeFileReplacing(const char* path, const void* data, size_t length);

// Removes, in folder, the files named "<name>.<12 hexadecimal digits>" for
// each of names: the name a replacement gives its new file between writing it
// and the rename, left there by a process killed in between. For start-up,
// before anything replaces those files. The number of files removed.
int RemoveReplacementLeftovers(const std::string& folder,
                               std::initializer_list<std::string_view> names);

// The modification time of the file at path (stat, links followed); false
// when it cannot be read.
bool GetPathModTime(const std::string& path, FileModTime* modTime);

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The lowest layer of local file access: thin functions over the C library's
// file calls, each taking a NUL-terminated path that goes to the system
// unchanged. Results are booleans or POSIX-style integers, and errno is left
// as the failing call set it. New folders get their permission bits less the
// process's file-creation mask. Reentrant; any thread.
namespace OsFile {

// True for every path that begins with the cloud prefix (no system call), and
// for a path that names a folder (lstat: a link to a folder is not one).
bool IsDirectory(const char* path);

// mkdir with 0777; errno is cleared first, so it reads 0 after a success. An
// existing entry at the path is a failure (EEXIST).
bool CreateDirectory(const char* path);

// mkdir with permission & 0777; 0 on success, and also when acceptExisting is
// set and something exists at the path already; else -1. errno is cleared
// first.
int MakeDirectory(const char* path, mode_t permission, bool acceptExisting);

// The whole regular file at path in a new malloc block followed by a NUL
// byte, its length (without the NUL) in *length; the caller frees it. With a
// non-zero sizeLimit a longer file gives null and errno ENOMEM. Null, with
// *length 0, when the file cannot be opened, is not a regular file or does
// not read whole.
char* ReadAll(const char* path, size_t* length, uint64_t sizeLimit);

}  // namespace OsFile

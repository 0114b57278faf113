#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The lowest layer of local file access: thin functions over the C library's
// file calls, each taking a NUL-terminated path that goes to the system
// unchanged. Results are booleans or POSIX-style integers, and errno is left
// as the failing call set it. New folders get their permission bits less the
// saved creation mask (which the process's own mask holds too once it is
// taken). Reentrant; any thread.
namespace OsFile {

// Called once at start-up, before other threads create files: keeps the
// group and other bits of the process's file-creation mask as the saved
// creation mask, which the file operations subtract from the permissions
// they pass to the system from then on (chmod, which the process's mask does
// not touch, included). The process's own mask keeps those bits too, so that
// the programs the agent runs, a background agent included, get the user's
// mask; its owner bits are dropped, since the agent must read and write its
// own files (0600, folders 0700) whatever the user's mask.
void InitCreationMask();
// The saved creation mask; 0 until InitCreationMask, while the process's own
// mask still applies.
mode_t GetCreationMask();

// True for every path that begins with the cloud prefix (no system call), and
// for a path that names a folder (lstat: a link to a folder is not one).
bool IsDirectory(const char* path);

// mkdir with 0777; errno is cleared first, so it reads 0 after a success. An
// existing entry at the path is a failure (EEXIST).
bool CreateDirectory(const char* path);

// mkdir with permission & 0777 less the saved creation mask; 0 on success,
// and also when acceptExisting is set and something exists at the path
// already; else -1. errno is cleared first.
int MakeDirectory(const char* path, mode_t permission, bool acceptExisting);

// The whole regular file at path in a new malloc block followed by a NUL
// byte, its length (without the NUL) in *length; the caller frees it. With a
// non-zero sizeLimit a longer file gives null and errno ENOMEM. Null, with
// *length 0, when the file cannot be opened, is not a regular file or does
// not read whole.
char* ReadAll(const char* path, size_t* length, uint64_t sizeLimit);

// True when something (a link included) exists at the path (lstat).
bool Exists(const char* path);

// The status of the entry at path, a symbolic link's own (lstat); false, with
// errno set, when it cannot be examined.
bool GetEntryStatus(const char* path, struct stat* status);

// The target of the symbolic link at path; false, with errno set, when path
// is no link or cannot be read.
bool ReadLinkTarget(const char* path, std::string* target);

// The size of the entry at path, a symbolic link's own (lstat); -1 when it
// cannot be examined.
int64_t GetLinkSize(const char* path);

// Reads into buffer until length bytes arrived or the file ended, retrying
// interrupted reads; *count receives the bytes read. With offset >= 0 it
// reads from there (pread) and leaves the file position alone; with
// stopAfterFirst it returns after the first read that gives anything. True
// also when the file ended first; false, with errno set, when a read fails.
bool ReadFully(int descriptor, void* buffer, size_t length, size_t* count, int64_t offset = -1,
               bool stopAfterFirst = false);

// Writes until all length bytes are written, retrying interrupted writes;
// *count receives the bytes written. offset and stopAfterFirst as for
// ReadFully. False, with errno set, when a write fails; a write that takes
// nothing fails with EIO rather than being retried without end.
bool WriteFully(int descriptor, const void* data, size_t length, size_t* count, int64_t offset = -1,
                bool stopAfterFirst = false);

// What lies at a path, a final symbolic link not followed.
enum class EntryKind { kNone, kFile, kDirectory, kLink, kOther };
// lstat's answer; kNone, with errno set, when it fails.
EntryKind GetEntryKind(const char* path);

// unlink; true on success.
bool DeleteFile(const char* path);

// Removes the file or folder tree at path, depth first and without following
// symbolic links (a link is removed, never what it points to). A single entry
// that cannot be removed is skipped and the walk goes on: true when the walk
// completed, even when entries remain (callers that must know check the
// path); false when path does not exist.
bool DeleteTree(const char* path);

// rename; a file at newPath is replaced. errno tells a failure.
bool MoveFile(const char* oldPath, const char* newPath);

// Moves the regular file at from onto to, replacing it, across file systems
// too (a copy, 0600, and a removal of from). False when from is missing or
// not a regular file, or when the move fails. The same path for both is a
// caller's mistake: a non-fatal assertion, and true, with the file kept.
bool MoveFileReplacing(const char* from, const char* to);

// Copies the regular file at from (a symbolic link is refused, not followed)
// to a new private file (0600) at to, replacing what is there, and syncs it
// to the disk. Streams in blocks, so any size copies in bounded memory. False,
// with errno telling the failing call, and no file left at to, on failure.
bool CopyFile(const char* from, const char* to);

// Dispositions of Open.
constexpr int kOpenExisting = 0;
// Any file at the path is removed first, so that the file opened is always a
// new one (0600), never a link left there by someone else.
constexpr int kCreateReplacing = 2;

// Access modes of Open.
constexpr int kAccessRead = 0;
constexpr int kAccessWrite = 1;
constexpr int kAccessReadWrite = 2;

// open(2) with the disposition and access mapped to open flags, flags added
// and O_CLOEXEC always: the descriptor, or -1 with errno set. An unknown
// disposition or access gives EINVAL.
int Open(const char* path, int disposition, int access, int flags);

// lseek(2): the new position, or -1 with errno set. Offsets are 32-bit
// signed: one outside that range fails with EOVERFLOW rather than seeking
// somewhere else.
int64_t Seek(int descriptor, int64_t offset, int whence);

// Closes the descriptor unless it is -1.
void Close(int descriptor);

// The size of the open file when it is a regular file; -1 when it is not one
// or fstat fails.
int64_t GetRegularFileSize(int descriptor);

// Writes data to the descriptor, retrying partial writes; 0, or the system
// error number. Data that begins with a dictionary ("d") is written with the
// integrity record as its first entry: "d10:.fileguard40:", the SHA-1 of the
// whole data as 40 upper-case hexadecimal digits, then the data after its
// "d". Other data is written unchanged.
int WriteGuarded(int descriptor, const void* data, size_t length);

// Statuses of ReadGuardedFile.
constexpr int kGuardedReadOk = 0;
constexpr int kGuardedMissing = 1;
// The integrity record does not match the content (damaged, truncated or
// edited), or is not one (no 40 hexadecimal digits after its prefix).
constexpr int kGuardedMismatch = 2;
constexpr int kGuardedUnreadable = 3;

// The file read whole (as ReadAll) with its integrity record removed and
// checked: "d" and the rest, NUL-terminated, its length in *length; the
// caller frees it. The record written by WriteGuarded and the older
// "d10:file_guard40:" one are both recognised; a file without a record is
// given as it is. Null, with *status telling why, when the file is missing
// or unreadable or its record does not match.
char* ReadGuardedFile(const char* path, size_t* length, int* status, uint64_t sizeLimit);

}  // namespace OsFile

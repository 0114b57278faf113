#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SyncFileId;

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

// Open modes of Open and OpenPrivate (0 to 7): 0, 3 and 7 read an existing
// file; 1 reads and writes, creating a missing file; 2 replaces: the path is
// removed and created anew, so other hard links keep the old content; 4
// appends, creating a missing file; 5 reads and writes an existing file; 6
// creates a new file and fails (EEXIST) when the path exists. The writing
// modes (1, 2, 4, 5, 6) never follow a symbolic link at the last component,
// and 2 creates exclusively after its removal, so a link planted at the path
// is refused, never written through.
constexpr int kOpenModeCount = 8;
// The open flags of a mode as the table gives them (without the link and
// close-on-exec guards); -1 for a mode outside the table.
int GetOpenFlags(int mode);

// open(2) with the mode's flags and extraFlags, 0666 (0777 when executable)
// less the saved creation mask; O_CLOEXEC always. access and share are taken
// for the storage interface and change nothing. The descriptor, or -1 with
// errno set (EINVAL for an unknown mode). Logs nothing.
int Open(const char* path, int mode, int access = 0, int extraFlags = 0, int share = 0,
         bool executable = false);

// As Open with the mode's flags alone and 0600 less the saved creation mask,
// for the agent's own state files. A failure writes "Can't open file <path>
// with mode <flags> permissions 600 - <errno> <text>".
int OpenPrivate(const char* path, int mode);

// open(2) with the caller's flags and permission, nothing added (beneath a
// held folder root reached as FolderRoots::Open reaches it).
int OpenRaw(const char* path, int flags, mode_t permission);

// ftruncate: 0, or the system error number.
int Truncate(int descriptor, int64_t length);

// True when the path names a regular file (lstat: a link to one gives false).
bool Exists(const char* path);

// True for every path that begins with the cloud prefix (no system call), and
// for a path that names a folder (lstat: a link to a folder is not one).
bool IsDirectory(const char* path);

// True when the path names a symbolic link.
bool IsSymlink(const char* path);

// True when lstat fails with ENOENT or ENOTDIR; false when it succeeds or
// fails otherwise (a path that cannot be examined is not known missing).
bool IsNotFound(const char* path);

// stat when follow is set, else lstat, into *status: 0, or -1 with errno.
int Stat(const char* path, struct stat* status, bool follow);

// st_size of the entry itself (lstat); -1 when it cannot be examined.
int64_t GetFileSize(const char* path);

// Whole seconds of the modification or status-change time (lstat); 0 when
// the path cannot be examined.
int64_t GetModificationTime(const char* path);
int64_t GetChangeTime(const char* path);

// True when the two entries lie on different devices. Only meaningful when
// both can be examined (then false).
bool IsOnOtherDevice(const char* path, const char* otherPath);

// access(2) with R_OK/W_OK/X_OK/F_OK, links followed.
bool Access(const char* path, int accessMode);

// Attribute bits of the storage interface.
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeExecutable = 0x8;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeDevice = 0x40;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr uint32_t kAttributeSymlink = 0x400;
constexpr uint32_t kAttributeWriteOnly = 0x4000;
constexpr uint32_t kAttributeOthersRead = 0x8000;
constexpr uint32_t kAttributesUnknown = 0xFFFFFFFF;

// The entry's type bits with what the effective user may do with it: the
// owner's bits when it owns the entry (or is the superuser), the group's for
// each of its groups that matches, the others' always. kAttributesUnknown
// when the path cannot be examined.
uint32_t GetAttributes(const char* path);

// chmod / fchmod to the permission the attribute word stands for, less the
// saved creation mask: kAttributeNormal gives 0666, kAttributeReadOnly alone
// 0444, kAttributeExecutable alone 0111, and kAttributeExecutable with either
// adds the execute bits. A word with none of the three is refused with the
// line "Can't set attributes of file <path> to <word>". The path only names
// the file in that line for SetAttributesByDescriptor.
bool SetAttributes(const char* path, uint32_t attributes);
bool SetAttributesByDescriptor(int descriptor, const char* path, uint32_t attributes);

// Modification time to seconds (0 ns), access time to now; links followed.
bool SetModificationTime(const char* path, int64_t seconds);
// Both times of a symbolic link itself to seconds.
bool SetLinkTimes(const char* path, int64_t seconds);

// The text before the last "/": the whole text without one, "" when the only
// "/" leads.
std::string GetParentPath(std::string_view path);
// True when the character at index (inside the text) is "/".
bool IsSeparatorAt(std::string_view text, size_t index);

// The content of the symbolic link at path, never cut short; "" on failure,
// with errno also stored through error when given (EINVAL: no link).
std::string ReadLink(const char* path, int* error = nullptr);

// The path unchanged when keep is set or the path is no readable link; else
// the link's content.
std::string GetFinalPath(const char* path, bool keep);

// Starts the program of a command line (ParsedCommand) in a session of its
// own with an empty environment, without a shell, and does not wait for it.
// A command that does not parse, or a failed fork, is logged.
void ExecuteCommand(const char* command);

// mkdir with 0777; errno is cleared first, so it reads 0 after a success. An
// existing entry at the path is a failure (EEXIST).
bool CreateDirectory(const char* path);

// mkdir with permission & 0777 less the saved creation mask; 0 on success,
// and also when acceptExisting is set and something exists at the path
// already; else -1. errno is cleared first.
int MakeDirectory(const char* path, mode_t permission, bool acceptExisting);

// Every missing folder of the path, its last component included; "" stands
// for "/". Cloud paths are left alone.
bool CreateDirectories(const std::string& path);

// The whole regular file at path in a new malloc block followed by a NUL
// byte, its length (without the NUL) in *length; the caller frees it. With a
// non-zero sizeLimit a longer file gives null and errno ENOMEM. Null, with
// *length 0, when the file cannot be opened, is not a regular file or does
// not read whole.
char* ReadAll(const char* path, size_t* length, uint64_t sizeLimit);

// The status of the entry at path, a symbolic link's own (lstat); false, with
// errno set, when it cannot be examined.
bool GetEntryStatus(const char* path, struct stat* status);

// Reads into buffer until length bytes arrived or the file ended, retrying
// interrupted reads; *count receives the bytes read. With offset >= 0 it
// reads from there (pread) and leaves the file position alone; with
// stopAfterFirst it returns after the first read that gives anything. True
// also when the file ended first; false, with errno set, when a read fails.
bool ReadFile(int descriptor, void* buffer, size_t length, size_t* count, int64_t offset = -1,
              bool stopAfterFirst = false);

// Writes until all length bytes are written, retrying interrupted writes;
// *count receives the bytes written. offset and stopAfterFirst as for
// ReadFile. False, with errno set, when a write fails; a write that takes
// nothing fails with EIO rather than being retried without end.
bool WriteFile(int descriptor, const void* data, size_t length, size_t* count, int64_t offset = -1,
               bool stopAfterFirst = false);

// What lies at a path, a final symbolic link not followed.
enum class EntryKind { kNone, kFile, kDirectory, kLink, kOther };
// lstat's answer; kNone, with errno set, when it fails.
EntryKind GetEntryKind(const char* path);

// The names of folder's entries that match the shell pattern (fnmatch,
// without flags), "." and ".." never; empty when the folder cannot be read.
std::vector<std::string> ListNamesMatching(const char* folder, const char* pattern);

// unlink; true on success. Unlink gives unlink's own result (0 or -1).
bool DeleteFile(const char* path);
int Unlink(const char* path);
// rmdir of an empty folder; true on success.
bool RemoveDirectory(const char* path);

// Removes the file or folder tree at path, depth first and without following
// symbolic links (a link is removed, never what it points to). A single entry
// that cannot be removed is skipped and the walk goes on, removing what it
// can. True when nothing is left at path; false, with errno set, when the
// walk fails (path does not exist: ENOENT) or path still stands afterwards
// (the error of the last removal that failed).
bool DeleteTree(const char* path);

// The path of a file by its identity: "" always, as the system offers no
// such lookup.
std::string GetPathFromFileId(const SyncFileId& id);

// Renames from to to unless something exists at to: 0; EEXIST (17) when to
// exists, without renaming; -1 with errno set on another failure. An existing
// target is refused in one step, by the rename itself or, where the file
// system has no such rename, by an exclusive create of the target's name that
// the rename then replaces; never by hard links.
int RenameNoReplace(const char* from, const char* to);

// Renames the entry at path to "<path>.<label>-<unix time>", or to that name
// with "-1", "-2", ... appended while earlier entries hold the names, never
// replacing one (RenameNoReplace), up to "-99": the name it got, or "" with
// errno set.
std::string MoveAside(const std::string& path, const char* label);

// True when RenameNoReplace renamed: an existing target is never replaced.
bool MoveFile(const char* from, const char* to);

// Moves the regular file at from onto to, replacing what is there in one
// rename; across file systems the file is copied (content, permission bits,
// streams) to a new name beside to, synced and renamed over to, then from is
// removed. A failure leaves to as it was. False when from is missing or not a
// regular file, or when the move fails. The same path for both is a caller's
// mistake: a non-fatal assertion, and true, with the file kept.
bool MoveFileReplace(const char* from, const char* to);

// Copies the file at from to to with its permission bits and its named
// streams (user extended attributes), replacing what is there (a link at to
// is replaced, never written through). True when the data was copied whole;
// each failure is logged, with errno telling the failing call afterwards. A
// folder gives false without a line. The third argument changes nothing.
bool CopyFile(const char* from, const char* to, bool unused = false);

// lseek(2) with 64-bit offsets: the new position, or -1 with errno set.
int64_t Seek(int descriptor, int64_t offset, int whence);
// Seek from the start: 0, or the system error number.
int SeekTo(int descriptor, int64_t offset);
// The current position; -1 with errno set on failure.
int64_t Tell(int descriptor);
// Truncates the file at the current position.
bool SetEndOfFile(int descriptor);
// fstat's size into *size; false on failure or a null size.
bool GetFileSizeByHandle(int descriptor, int64_t* size);
// futimens: modification time to seconds (0 ns), access time to now. The
// first time is taken for the storage interface and ignored.
bool SetFileMTime(int descriptor, int64_t ignoredTime, int64_t modificationSeconds);

// Closes *descriptor unless it is -1, then stores -1.
void Close(int* descriptor);

// The calling thread's last system error number.
int GetLastError();

// The size of the open file when it is a regular file; -1 when it is not one
// or fstat fails.
int64_t GetRegularFileSize(int descriptor);

// Writes data at the descriptor's position, retrying partial writes; 0, or
// the system error number. Data that begins with a dictionary ("d") is
// written with the integrity record as its first entry: "d10:.fileguard40:",
// the SHA-1 of the whole data as 40 upper-case hexadecimal digits, then the
// data after its "d". Other data is written unchanged.
int WriteGuardedData(int descriptor, const void* data, size_t length);

// Statuses of ReadGuardedFile.
constexpr int kGuardedReadOk = 0;
constexpr int kGuardedMissing = 1;
// The integrity record does not match the content (damaged, truncated or
// edited), or is not one (no 40 hexadecimal digits after its prefix).
constexpr int kGuardedMismatch = 2;
constexpr int kGuardedUnreadable = 3;

// The file read whole (as ReadAll) with its integrity record removed and
// checked: "d" and the rest, NUL-terminated, its length in *length; the
// caller frees it. The record written by WriteGuardedData and the older
// "d10:file_guard40:" one are both recognised; a file without a record is
// given as it is. Null, with *status telling why, when the file is missing
// or unreadable or its record does not match.
char* ReadGuardedFile(const char* path, size_t* length, int* status, uint64_t sizeLimit);

// True for exactly "." and "..".
bool IsDotName(const char* name);
// Whether a listing with filter kind leaves name out: 0 nothing; 1 every
// name beginning with "."; 2 "." and every name beginning with ".."; 3 and
// above exactly "." and "..".
bool IsFilteredName(int filterKind, const char* name);

// Appends to *result the names of the folder (hidden ones included, never
// "." or "..") that WildcardMatch accepts for pattern, last listed first.
// False, with the list untouched, when the folder cannot be listed.
bool FindFiles(std::vector<std::string>* result, const std::string& folder,
               const std::string& pattern);

// True when the folder holds no entry but "." , ".." and hidden ones (names
// beginning with "."). False when it cannot be opened, or when reading it
// fails before a counting entry was seen; *error (when given) receives the
// errno of the failing call, else 0.
bool IsDirectoryEmpty(const char* path, int* error = nullptr);

// The bytes of the regular files below the folder, its subfolders counted and
// symbolic links not followed; entries that cannot be examined are left out.
// 0 for "" or a path that is no folder.
int64_t GetFolderSize(const std::string& folder);

// Space values: kUnlimitedSpace for cloud storage, -1 when there is no answer.
constexpr int64_t kUnlimitedSpace = 0x7FFFFFFFFFFFFFFF;
// The bytes an unprivileged user may still write on the volume of path
// (statvfs: available blocks times the fragment size); -1 on failure.
int64_t GetFreeSpace(const char* path);
// GetFreeSpace of the volume where path would live: of the path itself, or of
// its deepest existing ancestor (a component that fails with other than
// ENOENT and ENOTDIR stops the walk there). kUnlimitedSpace for a cloud path.
int64_t GetAvailableSpace(const std::string& path);

// Copies the folder tree from into to (made when missing): folders with their
// attribute bits (after their content), regular files with CopyFile; links
// and other entries are skipped. Carries on past a failed entry; true when
// every entry was copied. False for an empty text or a source that is no
// folder or cannot be listed. The flag changes nothing.
bool CopyTree(const std::string& from, const std::string& to, bool unused = false);

}  // namespace OsFile

// The names of the folder in readdir order, never "." or ".."; without
// includeHidden also none beginning with ".". 0, or the errno of the failing
// opendir or readdir (names read before a failure stay appended).
int GetFileList(std::vector<std::string>* names, const char* folder, bool includeHidden);

#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Small helpers through which the agent reaches the C library and the
// operating system. Safe on any thread; none keeps state of its own.

// A new malloc block holding a copy of size bytes; null for a null block or
// when the allocation fails. The caller frees it with free().
void* MemDup(const void* block, size_t size);

// The value of the environment variable; the empty string when it is unset.
std::string GetEnvString(const char* name);
// The same, under the name that start-up code and the debug options use.
inline std::string GetEnvironmentText(const char* name) {
  return GetEnvString(name);
}

// A copy of the text; the empty string for null.
std::string TextFromCString(const char* text);

// The process's environment as "name=value" texts, in its order. Reads the
// environment unlocked: not while another thread changes it.
std::vector<std::string> GetEnvironmentEntries();

// The path of the program name in the first folder of PATH that holds it as
// an executable regular file; empty when none does. Only absolute folders are
// searched: an empty or relative entry would name a place relative to
// wherever the agent runs. Without PATH, "/usr/bin:/bin". A name that is
// empty or holds "/" is not looked up (empty).
std::string FindProgramInPath(std::string_view name);

// ---- Paths

// Every path of a cloud storage folder begins with this text. Such paths count
// as absolute and are never created on the local disk.
constexpr std::string_view kCloudPathPrefix = "cloud:";

// True when path begins with kCloudPathPrefix.
bool IsCloudPath(std::string_view path);
// True when the path begins with "/" or with the cloud prefix; false for null.
bool IsAbsolutePath(const char* path);
// The same test on the first length bytes; an empty text is not absolute.
bool IsAbsolutePathSized(size_t length, const char* path);

// The full path of the running executable; empty, with errno telling why,
// when the system does not tell it.
std::string GetExecutablePath();
// The same path in buffer, cut to size - 1 characters (errno ENAMETOOLONG)
// and always NUL-terminated; returns the characters written, 0 when the
// system does not tell the path. Only the calling process can be asked: a
// non-null process is reported and gives 0 with errno ENOSYS.
size_t GetExecutablePath(const void* process, char* buffer, size_t size);

// The system's language and country codes: on this platform always "en" and
// "us".
const char* GetSystemLanguageCode();
const char* GetSystemCountryCode();

// Called by the desktop update check after it stores an update offer; there
// is nothing to tell on this platform.
void UpdateOfferHook();

// A heap copy of the current directory, or null when it cannot be read. The
// caller frees it with free().
char* GetCurrentDirectory();

// Creates, with mode less the umask, every folder that ends before a "/" of
// the path: /a/b/c creates /a and /a/b, /a/b/c/ creates /a/b/c too. A folder
// that exists already is no failure, a file in a folder's place is (ENOTDIR);
// a cloud path creates nothing. False, with errno set, at the first folder
// that cannot be made.
bool CreateDirectories(const char* path, mode_t mode = 0777);
// The path names a folder (links followed).
bool IsExistingFolder(const char* path);
// The process may read and write the path, by its real ids (access(2)).
bool CanReadAndWrite(const char* path);

// With keepUnresolved, the path as given. Otherwise the path with symbolic
// links, "." and ".." resolved as the system resolves them; a path that does
// not resolve (it does not exist, or it passes a link that only root or the
// agent's own user could have put and replaced, nor any name on the way to
// it: ResolveOwnLinks) is made absolute lexically (ToAbsolutePath), so that
// another user's link stays in it for a walk that follows none to refuse. A
// null or empty path is reported and gives the empty string.
std::string ResolveRealPath(const char* path, bool keepUnresolved);
// The same, under the name that the core, the configuration and the storage
// bridge use for the canonical form of a path.
inline std::string RealPath(const char* path, bool keepUnresolved) {
  return ResolveRealPath(path, keepUnresolved);
}
// RealPath (resolved) of folder and name joined with PathJoin.
std::string RealPathJoin(std::string_view folder, std::string_view name);

// The form of a path that access checks compare: absolute, with every symbolic
// link, "." and ".." resolved as the kernel resolves them as far as the path
// exists, and the missing rest appended, so that a path about to be created is
// judged by where it will land. Cloud paths are normalised lexically. False
// when the path is empty, holds a NUL byte, is relative while the current
// directory cannot be read, or cannot be resolved for another reason than a
// missing entry (a loop of links, a dangling link, a file used as a folder, a
// folder that may not be searched, a name too long), and for a link that
// someone other than root or the agent's own user could have put or replaced,
// it or a name on the way to it (ResolveOwnLinks, ELOOP): where it leads is
// another user's choice, so the path is judged as one that does not resolve.
bool ResolveCanonicalPath(std::string_view path, std::string& out);
// Reads exactly length bytes from the descriptor's current position, retrying
// interrupted and partial reads: 0 when all arrived, 2 when the file ended
// first, else the system error number.
int ReadExact(int descriptor, void* buffer, size_t length);

// ReadExact from a pipe or socket by the deadline (in the monotonic clock's
// nanoseconds): ETIMEDOUT when it passes before the whole has come.
int ReadExactBy(int64_t deadline, int descriptor, void* buffer, size_t length);

// Writes all length bytes at the descriptor's position, retrying interrupted
// and partial writes: 0 when all were written (at once for length 0), else
// the system error number. A null buffer with a length is reported and gives
// EFAULT.
int WriteAll(int descriptor, const void* data, size_t length);

// The size of the entry at path, a symbolic link's own (lstat), in *size;
// false, with *size -1, when it cannot be examined.
bool GetFileSize(const char* path, int64_t* size);

// A file time as whole seconds since the epoch; fraction is always 0 here.
struct FileTime {
  int64_t seconds = 0;
  uint32_t fraction = 0;
  bool operator==(const FileTime& other) const = default;
};

// The modification time of the open file (fstat) in *modification (when
// given); false when it cannot be read. Creation and access times are not
// offered: asking for them is reported, and they are left untouched.
bool GetFileTime(int descriptor, FileTime* creation, FileTime* access, FileTime* modification);

// A file's modification time, to the nanosecond, so that a file rewritten
// within one second still reads as changed.
struct FileModTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FileModTime& other) const = default;
};

// The modification time of the open file (fstat), to the nanosecond; false
// when it cannot be read.
bool GetFileModTime(int descriptor, FileModTime* modTime);

// ---- Memory, limits and threads

// A block of size bytes at a multiple of alignment (a power of two, a
// multiple of sizeof(void*)); released with AlignedFree. Running out of
// memory here is fatal.
void* AlignedAlloc(size_t size, size_t alignment);
void AlignedFree(void* block);

// The soft limit of open descriptors (INT64_MAX when unlimited), or -1 when
// it cannot be read.
int64_t GetOpenFileLimit();

// Raises the soft limit of open descriptors to the hard limit, at most 8192,
// never lowering it. Called once at start-up. The new soft limit, or -1 when
// the limits cannot be read or set.
int64_t RaiseOpenFileLimit();

// Opens "/dev/null" (for reading and writing) on each of standard input,
// output and error that is closed, so that no file the program opens later
// lands there, to be read as input, written with the program's output, or
// replaced when a standard stream is redirected. First thing in a program,
// before other threads run.
void OpenMissingStandardDescriptors();

// ---- Between fork and exec (async-signal-safe)

// Marks every descriptor from 3 up as close-on-exec, so that descriptors
// other code opened without the flag stay with the agent. False, with errno
// set, when the kernel cannot do it at once and the limit of open
// descriptors cannot be read.
bool MarkDescriptorsCloseOnExec();
// Writes before, the number in decimal (as unsigned) and after to the
// descriptor: a forked child's failure message, made without allocating.
void WriteChildFailure(int descriptor, std::string_view before, int number, std::string_view after);

// pthread_create with default attributes (joinable, the default stack): its
// result, 0 when the thread runs.
int CreatePosixThread(pthread_t* id, void* (*body)(void*), void* argument);

// Two counters kept side by side, such as bytes received and sent.
struct CounterPair {
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const CounterPair& other) const = default;
};

// Each counter of a less the same counter of b (unsigned, so a counter that
// wrapped still gives its true growth).
constexpr CounterPair CounterPairDifference(const CounterPair& a, const CounterPair& b) {
  return {a.first - b.first, a.second - b.second};
}

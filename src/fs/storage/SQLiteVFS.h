#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <future>
#include <thread>

// The agent's SQLite VFSes over the default VFS: two read-only ones for
// loading a folder's files database at start-up,
//  - "quorvex-vfs" reads each file whole into memory at open and serves every
//    read from that copy;
//  - "quorvex-readAhead" reads each file ahead of a sequential reader in
//    4 MiB chunks on a background thread, double-buffered, with a 32,768-byte
//    window for reads elsewhere.
// Both refuse writes (SQLITE_FULL) and skip locking, so they serve only
// connections opened read-only. SQLite's memory-mapped I/O stays off (its map
// size is never set), so the fetch methods are never reached on a read-ahead
// file, and the shared-memory methods are never reached with exclusive or
// immutable access. And "quorvex-beneath", the default VFS for a database
// named through a descriptor its caller holds on the database's folder
// ("/proc/self/fd/N/name"): the name is kept as given, so the journal, -wal
// and -shm are made in that folder whatever its path names, and no file of
// the connection is opened through a final link. The read-only VFSes keep
// such names as given too.
namespace SQLiteVFS {

inline constexpr const char* kWholeFileName = "quorvex-vfs";
inline constexpr const char* kReadAheadName = "quorvex-readAhead";
inline constexpr const char* kBeneathName = "quorvex-beneath";
inline constexpr const char* kDescriptorPrefix = "/proc/self/fd/";
// The file control that drops a whole-file copy: the file passes every call
// to the default VFS from then on.
inline constexpr int kDropCopyFileControl = 0x125667f8;

// Registers the three VFSes (none as the default) over the current default
// VFS. SQLITE_OK_LOAD_PERMANENTLY (256) when all are registered, else the
// failing registration's code. Safe to call again; the folder database calls
// it once per process.
int Init();
// Init at the first call of the process (any thread); every call gives that
// call's result.
int InitOnce();

// Whether name reaches its file through a descriptor ("/proc/self/fd/...").
bool IsDescriptorName(const char* name);

}  // namespace SQLiteVFS

namespace SqliteReadAhead {

// A window of the read-ahead block: `valid` bytes from `offset` of the file
// are in `data`. Copied freely; the block owns the bytes.
struct Buffer {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  int64_t offset = 0;
  uint64_t valid = 0;
};

inline constexpr uint64_t kChunkSize = 0x400000;
inline constexpr uint64_t kWindowSize = 0x8000;
inline constexpr uint64_t kBlockSize = 2 * kChunkSize + kWindowSize;

// The background reader of one file: one thread per queued chunk, at most one
// running. The thread writes only into its chunk's buffer and hands it over
// through the future; the file's thread touches that buffer only after the
// future is ready.
struct Reader {
  std::future<Buffer> future;
  std::thread thread;
};

}  // namespace SqliteReadAhead

// The sqlite3_file of both VFSes; SQLite allocates it (szOsFile) and the open
// fills it. Methods of one file are called by one thread at a time.
struct MemFile {
  sqlite3_file file;  // first, so that a sqlite3_file* is a MemFile*
  sqlite3_file* baseFile;
  // Whole-file: the copy and its size. Read-ahead: copyData is the block of
  // the three windows and copySize 0.
  int64_t copySize;
  uint8_t* copyData;
  bool preloaded;
  SqliteReadAhead::Buffer currentChunk;
  SqliteReadAhead::Buffer nextChunk;
  SqliteReadAhead::Buffer smallWindow;
  SqliteReadAhead::Reader* reader;
};

namespace SqliteReadAhead {

// xOpen of "quorvex-readAhead": opens the file through the VFS in
// vfs->pAppData and queues the read of its first chunk.
int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags);
// xRead of a read-ahead file: from the current chunk, the next chunk once its
// read is done, the small window, and whatever is left directly.
int Read(sqlite3_file* file, void* destination, int amount, sqlite3_int64 offset);

}  // namespace SqliteReadAhead

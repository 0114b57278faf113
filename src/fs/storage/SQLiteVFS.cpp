#include "fs/storage/SQLiteVFS.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "logging/Log.h"

namespace {

// Whole-file preload reads the file in pieces of at most this many bytes.
constexpr int64_t kPreloadReadSize = 0x200000;

MemFile* AsMemFile(sqlite3_file* file) {
  return reinterpret_cast<MemFile*>(file);
}

sqlite3_vfs* BaseVfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// Opens name through the base VFS into a zero-filled block of its size.
int OpenBaseFile(sqlite3_vfs* vfs, const char* name, int flags, int* outFlags,
                 sqlite3_file** baseFile) {
  sqlite3_vfs* base = BaseVfs(vfs);
  auto* file = static_cast<sqlite3_file*>(calloc(1, base->szOsFile));
  if (file == nullptr) return SQLITE_NOMEM;
  const int code = base->xOpen(base, name, file, flags, outFlags);
  if (code != SQLITE_OK) {
    // A failed open may leave methods to close what it got half way.
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    free(file);
    return code;
  }
  *baseFile = file;
  return SQLITE_OK;
}

void CloseBaseFile(sqlite3_file* baseFile) {
  baseFile->pMethods->xClose(baseFile);
  free(baseFile);
}

// Waits for the running chunk read, if any; the future's value stays.
void JoinReader(SqliteReadAhead::Reader* reader) {
  if (reader->thread.joinable()) reader->thread.join();
}

int MemClose(sqlite3_file* file) {
  MemFile* mem = AsMemFile(file);
  if (mem->reader != nullptr) {
    JoinReader(mem->reader);
    delete mem->reader;
    mem->reader = nullptr;
  }
  CloseBaseFile(mem->baseFile);
  mem->baseFile = nullptr;
  free(mem->copyData);
  mem->copyData = nullptr;
  mem->file.pMethods = nullptr;
  return SQLITE_OK;
}

int WholeFileRead(sqlite3_file* file, void* destination, int amount, sqlite3_int64 offset) {
  MemFile* mem = AsMemFile(file);
  if (!mem->preloaded) {
    return mem->baseFile->pMethods->xRead(mem->baseFile, destination, amount, offset);
  }
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  if (offset >= mem->copySize) {
    memset(destination, 0, amount);
    return SQLITE_IOERR_SHORT_READ;
  }
  if (offset + amount > mem->copySize) {
    memset(destination, 0, amount);
    memcpy(destination, mem->copyData + offset, mem->copySize - offset);
    return SQLITE_IOERR_SHORT_READ;
  }
  memcpy(destination, mem->copyData + offset, amount);
  return SQLITE_OK;
}

int MemWrite(sqlite3_file* file, const void* source, int amount, sqlite3_int64 offset) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) return SQLITE_FULL;
  return mem->baseFile->pMethods->xWrite(mem->baseFile, source, amount, offset);
}

int MemTruncate(sqlite3_file* file, sqlite3_int64 size) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) return SQLITE_FULL;
  return mem->baseFile->pMethods->xTruncate(mem->baseFile, size);
}

int MemSync(sqlite3_file* file, int flags) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) return SQLITE_OK;
  return mem->baseFile->pMethods->xSync(mem->baseFile, flags);
}

int WholeFileSize(sqlite3_file* file, sqlite3_int64* size) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) {
    *size = mem->copySize;
    return SQLITE_OK;
  }
  return mem->baseFile->pMethods->xFileSize(mem->baseFile, size);
}

int PassFileSize(sqlite3_file* file, sqlite3_int64* size) {
  MemFile* mem = AsMemFile(file);
  return mem->baseFile->pMethods->xFileSize(mem->baseFile, size);
}

int MemLock(sqlite3_file* file, int level) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) return SQLITE_OK;
  return mem->baseFile->pMethods->xLock(mem->baseFile, level);
}

int MemUnlock(sqlite3_file* file, int level) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) return SQLITE_OK;
  return mem->baseFile->pMethods->xUnlock(mem->baseFile, level);
}

int MemCheckReservedLock(sqlite3_file* file, int* reserved) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) {
    *reserved = 0;
    return SQLITE_OK;
  }
  return mem->baseFile->pMethods->xCheckReservedLock(mem->baseFile, reserved);
}

int WholeFileControl(sqlite3_file* file, int op, void* argument) {
  MemFile* mem = AsMemFile(file);
  if (op == SQLiteVFS::kDropCopyFileControl) {
    mem->preloaded = false;
    free(mem->copyData);
    mem->copyData = nullptr;
    mem->copySize = 0;
    return SQLITE_OK;
  }
  return mem->baseFile->pMethods->xFileControl(mem->baseFile, op, argument);
}

// The read-ahead block stays until close: the reader thread may still be
// filling a chunk of it. Once the reader has stopped, every call passes.
int ReadAheadFileControl(sqlite3_file* file, int op, void* argument) {
  MemFile* mem = AsMemFile(file);
  if (op == SQLiteVFS::kDropCopyFileControl) {
    JoinReader(mem->reader);
    mem->preloaded = false;
    return SQLITE_OK;
  }
  return mem->baseFile->pMethods->xFileControl(mem->baseFile, op, argument);
}

int MemSectorSize(sqlite3_file* file) {
  MemFile* mem = AsMemFile(file);
  return mem->baseFile->pMethods->xSectorSize(mem->baseFile);
}

int MemDeviceCharacteristics(sqlite3_file* file) {
  MemFile* mem = AsMemFile(file);
  return mem->baseFile->pMethods->xDeviceCharacteristics(mem->baseFile);
}

int MemShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** address) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) ASSERT_FATAL();
  return mem->baseFile->pMethods->xShmMap(mem->baseFile, region, size, extend, address);
}

int MemShmLock(sqlite3_file* file, int offset, int count, int flags) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) ASSERT_FATAL();
  return mem->baseFile->pMethods->xShmLock(mem->baseFile, offset, count, flags);
}

void MemShmBarrier(sqlite3_file* file) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) ASSERT_FATAL();
  mem->baseFile->pMethods->xShmBarrier(mem->baseFile);
}

int MemShmUnmap(sqlite3_file* file, int deleteFlag) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) ASSERT_FATAL();
  return mem->baseFile->pMethods->xShmUnmap(mem->baseFile, deleteFlag);
}

int WholeFileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** address) {
  MemFile* mem = AsMemFile(file);
  if (!mem->preloaded) {
    return mem->baseFile->pMethods->xFetch(mem->baseFile, offset, amount, address);
  }
  // Outside the copy: no address, and SQLite reads instead.
  *address = nullptr;
  if (offset >= 0 && amount >= 0 && offset + amount <= mem->copySize && mem->copyData != nullptr) {
    *address = mem->copyData + offset;
  }
  return SQLITE_OK;
}

int WholeFileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* address) {
  MemFile* mem = AsMemFile(file);
  if (mem->preloaded) return SQLITE_OK;
  return mem->baseFile->pMethods->xUnfetch(mem->baseFile, offset, address);
}

int ReadAheadFetch(sqlite3_file*, sqlite3_int64, int, void**) {
  ASSERT_FATAL();
}

int ReadAheadUnfetch(sqlite3_file*, sqlite3_int64, void*) {
  ASSERT_FATAL();
}

const sqlite3_io_methods kWholeFileMethods = {
    3,
    MemClose,
    WholeFileRead,
    MemWrite,
    MemTruncate,
    MemSync,
    WholeFileSize,
    MemLock,
    MemUnlock,
    MemCheckReservedLock,
    WholeFileControl,
    MemSectorSize,
    MemDeviceCharacteristics,
    MemShmMap,
    MemShmLock,
    MemShmBarrier,
    MemShmUnmap,
    WholeFileFetch,
    WholeFileUnfetch,
};

const sqlite3_io_methods kReadAheadMethods = {
    3,
    MemClose,
    SqliteReadAhead::Read,
    MemWrite,
    MemTruncate,
    MemSync,
    PassFileSize,
    MemLock,
    MemUnlock,
    MemCheckReservedLock,
    ReadAheadFileControl,
    MemSectorSize,
    MemDeviceCharacteristics,
    MemShmMap,
    MemShmLock,
    MemShmBarrier,
    MemShmUnmap,
    ReadAheadFetch,
    ReadAheadUnfetch,
};

// Reads the whole file into a fresh copy (none for an empty file).
int ReadWholeFile(sqlite3_file* baseFile, sqlite3_int64& size, uint8_t*& copy) {
  int code = baseFile->pMethods->xFileSize(baseFile, &size);
  if (code != SQLITE_OK) return code;
  copy = nullptr;
  if (size <= 0) return SQLITE_OK;
  copy = static_cast<uint8_t*>(malloc(size));
  if (copy == nullptr) return SQLITE_NOMEM;
  for (sqlite3_int64 done = 0; done < size;) {
    const sqlite3_int64 piece = std::min<sqlite3_int64>(size - done, kPreloadReadSize);
    code = baseFile->pMethods->xRead(baseFile, copy + done, static_cast<int>(piece), done);
    if (code != SQLITE_OK) {
      free(copy);
      copy = nullptr;
      return code;
    }
    done += piece;
  }
  return SQLITE_OK;
}

int WholeFileOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* outFlags) {
  file->pMethods = nullptr;
  sqlite3_file* baseFile = nullptr;
  int code = OpenBaseFile(vfs, name, flags, outFlags, &baseFile);
  if (code != SQLITE_OK) return code;
  sqlite3_int64 size = 0;
  uint8_t* copy = nullptr;
  code = ReadWholeFile(baseFile, size, copy);
  if (code != SQLITE_OK) {
    CloseBaseFile(baseFile);
    return code;
  }
  MemFile* mem = new (file) MemFile{};
  mem->file.pMethods = &kWholeFileMethods;
  mem->baseFile = baseFile;
  mem->copySize = size;
  mem->copyData = copy;
  mem->preloaded = true;
  return SQLITE_OK;
}

// The methods of the VFS itself all pass to the base VFS.
int VfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return BaseVfs(vfs)->xDelete(BaseVfs(vfs), name, syncDir);
}
int VfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return BaseVfs(vfs)->xAccess(BaseVfs(vfs), name, flags, result);
}
int VfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  // The base VFS would resolve the descriptor's link to the folder's path
  // and go by that name from then on.
  if (SQLiteVFS::IsDescriptorName(name)) {
    const size_t length = strlen(name);
    if (size < 0 || length >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
    memcpy(out, name, length + 1);
    return SQLITE_OK;
  }
  return BaseVfs(vfs)->xFullPathname(BaseVfs(vfs), name, size, out);
}
void* VfsDlOpen(sqlite3_vfs* vfs, const char* name) {
  return BaseVfs(vfs)->xDlOpen(BaseVfs(vfs), name);
}
void VfsDlError(sqlite3_vfs* vfs, int size, char* message) {
  BaseVfs(vfs)->xDlError(BaseVfs(vfs), size, message);
}
void (*VfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return BaseVfs(vfs)->xDlSym(BaseVfs(vfs), handle, symbol);
}
void VfsDlClose(sqlite3_vfs* vfs, void* handle) {
  BaseVfs(vfs)->xDlClose(BaseVfs(vfs), handle);
}
int VfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return BaseVfs(vfs)->xRandomness(BaseVfs(vfs), size, out);
}
int VfsSleep(sqlite3_vfs* vfs, int microseconds) {
  return BaseVfs(vfs)->xSleep(BaseVfs(vfs), microseconds);
}
int VfsCurrentTime(sqlite3_vfs* vfs, double* now) {
  return BaseVfs(vfs)->xCurrentTime(BaseVfs(vfs), now);
}
int VfsGetLastError(sqlite3_vfs* vfs, int size, char* message) {
  return BaseVfs(vfs)->xGetLastError(BaseVfs(vfs), size, message);
}
int VfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return BaseVfs(vfs)->xCurrentTimeInt64(BaseVfs(vfs), now);
}
int VfsSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return BaseVfs(vfs)->xSetSystemCall(BaseVfs(vfs), name, call);
}
sqlite3_syscall_ptr VfsGetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return BaseVfs(vfs)->xGetSystemCall(BaseVfs(vfs), name);
}
const char* VfsNextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return BaseVfs(vfs)->xNextSystemCall(BaseVfs(vfs), name);
}

sqlite3_vfs MakeVfs(const char* name,
                    int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*)) {
  sqlite3_vfs vfs{};
  vfs.iVersion = 3;
  vfs.szOsFile = sizeof(MemFile);
  vfs.zName = name;
  vfs.xOpen = open;
  vfs.xDelete = VfsDelete;
  vfs.xAccess = VfsAccess;
  vfs.xFullPathname = VfsFullPathname;
  vfs.xDlOpen = VfsDlOpen;
  vfs.xDlError = VfsDlError;
  vfs.xDlSym = VfsDlSym;
  vfs.xDlClose = VfsDlClose;
  vfs.xRandomness = VfsRandomness;
  vfs.xSleep = VfsSleep;
  vfs.xCurrentTime = VfsCurrentTime;
  vfs.xGetLastError = VfsGetLastError;
  vfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
  vfs.xSetSystemCall = VfsSetSystemCall;
  vfs.xGetSystemCall = VfsGetSystemCall;
  vfs.xNextSystemCall = VfsNextSystemCall;
  return vfs;
}

// Every file of the connection (the database, its journal, -wal and the
// super-journal) is the base VFS's own; none may be a link left in the
// folder.
int BeneathOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  return BaseVfs(vfs)->xOpen(BaseVfs(vfs), name, file, flags | SQLITE_OPEN_NOFOLLOW, outFlags);
}

sqlite3_vfs wholeFileVfs = MakeVfs(SQLiteVFS::kWholeFileName, WholeFileOpen);
sqlite3_vfs readAheadVfs = MakeVfs(SQLiteVFS::kReadAheadName, SqliteReadAhead::Open);
sqlite3_vfs beneathVfs = MakeVfs(SQLiteVFS::kBeneathName, BeneathOpen);

int Register(sqlite3_vfs& vfs) {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return SQLITE_ERROR;
  // Registering one of ours as the default later must not make it its own base.
  if (base == &wholeFileVfs || base == &readAheadVfs || base == &beneathVfs) return SQLITE_MISUSE;
  vfs.pAppData = base;
  vfs.mxPathname = base->mxPathname;
  if (&vfs == &beneathVfs) vfs.szOsFile = base->szOsFile;
  return sqlite3_vfs_register(&vfs, 0);
}

// Serves what of the request lies in window's valid bytes, moving the request
// on past it.
void ServeFrom(const SqliteReadAhead::Buffer& window, uint8_t*& destination, int& amount,
               int64_t& offset) {
  if (offset < window.offset) return;
  const uint64_t into = static_cast<uint64_t>(offset - window.offset);
  if (into >= window.capacity || into >= window.valid) return;
  const uint64_t count = std::min<uint64_t>(amount, window.valid - into);
  memcpy(destination, window.data + into, count);
  destination += count;
  amount -= static_cast<int>(count);
  offset += static_cast<int64_t>(count);
}

bool Inside(const SqliteReadAhead::Buffer& window, int64_t offset) {
  return offset >= window.offset && static_cast<uint64_t>(offset - window.offset) < window.capacity;
}

// Starts the background read of chunk; the thread of the chunk before is
// joined first, so at most one runs and none outlives its buffer.
void QueueNextRead(MemFile* mem, SqliteReadAhead::Buffer chunk) {
  SqliteReadAhead::Reader* reader = mem->reader;
  JoinReader(reader);
  std::promise<SqliteReadAhead::Buffer> promise;
  reader->future = promise.get_future();
  sqlite3_file* baseFile = mem->baseFile;
  try {
    reader->thread = std::thread([baseFile, chunk, promise = std::move(promise)]() mutable {
      SqliteReadAhead::Buffer delivered{};
      if (baseFile->pMethods->xRead(baseFile, chunk.data, static_cast<int>(chunk.capacity),
                                    chunk.offset) == SQLITE_OK) {
        delivered = chunk;
        delivered.valid = chunk.capacity;
      }
      promise.set_value(delivered);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the read-ahead stops and reads go to the file.
    reader->future = {};
  }
}

// Takes the next chunk when the read reaches it and its read is done; the
// chunk it replaces becomes the next one and its read is queued.
void AdvanceChunks(MemFile* mem, int64_t offset) {
  if (!Inside(mem->nextChunk, offset) || !mem->reader->future.valid()) return;
  const SqliteReadAhead::Buffer delivered = mem->reader->future.get();
  // A failed or short chunk (the end of the file) stops the read-ahead.
  if (delivered.valid == 0) return;
  const SqliteReadAhead::Buffer released = mem->currentChunk;
  if (released.valid == released.capacity) {
    mem->nextChunk = {released.data, released.capacity,
                      delivered.offset + static_cast<int64_t>(released.capacity), 0};
    if (released.capacity != 0) QueueNextRead(mem, mem->nextChunk);
  } else {
    mem->nextChunk = {};
  }
  mem->currentChunk = delivered;
}

}  // namespace

namespace SQLiteVFS {

int Init() {
  int code = Register(wholeFileVfs);
  if (code != SQLITE_OK && code != SQLITE_OK_LOAD_PERMANENTLY) return code;
  code = Register(readAheadVfs);
  if (code != SQLITE_OK && code != SQLITE_OK_LOAD_PERMANENTLY) return code;
  code = Register(beneathVfs);
  if (code != SQLITE_OK && code != SQLITE_OK_LOAD_PERMANENTLY) return code;
  return SQLITE_OK_LOAD_PERMANENTLY;
}

int InitOnce() {
  static const int result = Init();
  return result;
}

bool IsDescriptorName(const char* name) {
  return name != nullptr && strncmp(name, kDescriptorPrefix, strlen(kDescriptorPrefix)) == 0;
}

}  // namespace SQLiteVFS

namespace SqliteReadAhead {

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  file->pMethods = nullptr;
  sqlite3_file* baseFile = nullptr;
  const int code = OpenBaseFile(vfs, name, flags, outFlags, &baseFile);
  if (code != SQLITE_OK) return code;
  auto* block = static_cast<uint8_t*>(malloc(kBlockSize));
  auto* reader = new (std::nothrow) Reader;
  if (block == nullptr || reader == nullptr) {
    free(block);
    delete reader;
    CloseBaseFile(baseFile);
    return SQLITE_NOMEM;
  }
  MemFile* mem = new (file) MemFile{};
  mem->file.pMethods = &kReadAheadMethods;
  mem->baseFile = baseFile;
  mem->copyData = block;
  mem->preloaded = true;
  mem->reader = reader;
  // A window before the file that no read falls into, marked whole so that
  // the first chunk takes its place.
  mem->currentChunk = {block, kChunkSize, -static_cast<int64_t>(kChunkSize), kChunkSize};
  mem->nextChunk = {block + kChunkSize, kChunkSize, 0, 0};
  QueueNextRead(mem, mem->nextChunk);
  mem->smallWindow = {block + 2 * kChunkSize, kWindowSize, 0, 0};
  return SQLITE_OK;
}

int Read(sqlite3_file* file, void* destination, int amount, sqlite3_int64 offset) {
  MemFile* mem = AsMemFile(file);
  if (!mem->preloaded) {
    return mem->baseFile->pMethods->xRead(mem->baseFile, destination, amount, offset);
  }
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  auto* out = static_cast<uint8_t*>(destination);
  int64_t at = offset;

  ServeFrom(mem->currentChunk, out, amount, at);
  if (amount == 0) return SQLITE_OK;

  AdvanceChunks(mem, at);
  ServeFrom(mem->currentChunk, out, amount, at);
  if (amount == 0) return SQLITE_OK;

  Buffer& window = mem->smallWindow;
  if (Inside(window, at)) ServeFrom(window, out, amount, at);
  if (amount == 0) return SQLITE_OK;
  if (!Inside(window, at)) {
    window.offset = at;
    window.valid = 0;
    if (mem->baseFile->pMethods->xRead(mem->baseFile, window.data, static_cast<int>(kWindowSize),
                                       at) == SQLITE_OK) {
      window.valid = kWindowSize;
      ServeFrom(window, out, amount, at);
      if (amount == 0) return SQLITE_OK;
    }
  }
  return mem->baseFile->pMethods->xRead(mem->baseFile, out, amount, at);
}

}  // namespace SqliteReadAhead

/*
 * Tests the two VFSes that preload a database, one serving reads from a copy of the whole file and
 * the other reading ahead in large chunks on a thread of its own. Some tests let SQLite open a
 * database through them, while most call the file methods directly on a file of patterned bytes.
 * For the read-ahead tests a recording VFS is slipped in beneath, so they can check which reads
 * reached the disk, in what order, of what size and into which buffer. The background thread
 * records there too, which is why the list of reads has a lock and one test waits for an entry to
 * appear.
 */
#include "fs/storage/SQLiteVFS.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/LogGlobal.h"
#include "support/RunSqlite3.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// A file of size bytes in which every byte tells its own offset, so a byte
// served from the wrong place shows.
std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone repeats after 256 bytes, so the i / 251 term shifts the pattern as it goes on.
  // Offset 0 holds 0 and offset 4096 holds 16: 28672 + 16, of which the low byte is 16. Two
  // neighbouring pages thus differ.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Stands in as the result of a read that has started but not returned. SQLite's result codes are
// not negative, so it cannot be confused with one.
constexpr int kInFlight = -1;

// The destination is kept for its address alone, to tell which buffer a chunk went into. It is
// compared and not read through, as the buffer may be gone by then.
struct BaseRead {
  int64_t offset;
  int amount;
  const void* destination;
  int result;
};

// A VFS over the default one that records every read of its files, from
// whichever thread makes it.
class CountingVfs {
 public:
  // Starts as a copy of the default VFS, so entries other than the open keep their default
  // functions. It is not registered with SQLite and is reached only through the pointer from
  // Vfs(), hence no next entry. The file size covers just the wrapper, because the default's own
  // file is allocated separately on open.
  CountingVfs() {
    default_ = sqlite3_vfs_find(nullptr);
    vfs_ = *default_;
    vfs_.zName = "counting";
    vfs_.szOsFile = sizeof(File);
    vfs_.pAppData = this;
    vfs_.pNext = nullptr;
    vfs_.xOpen = OpenFile;
  }

  sqlite3_vfs* Vfs() { return &vfs_; }

  // Returns a copy made under the lock, as the read-ahead thread may add an entry while a test
  // walks the list.
  std::vector<BaseRead> Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  // Reads of amount bytes.
  std::vector<BaseRead> ReadsOf(int amount) {
    // The amount tells the kinds of read apart: a chunk, a window refill, or a direct read of the
    // size the test asked for.
    std::vector<BaseRead> matching;
    for (const BaseRead& read : Reads()) {
      if (read.amount == amount) matching.push_back(read);
    }
    return matching;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.clear();
  }

 private:
  // SQLite's struct has to come first: callers hold a pointer to it, and Of() casts that same
  // address back to the whole wrapper.
  struct File {
    sqlite3_file file;
    sqlite3_file* real;
    CountingVfs* owner;
  };

  static File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* Real(sqlite3_file* file) { return Of(file)->real; }

  static int OpenFile(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                      int* outFlags) {
    auto* self = static_cast<CountingVfs*>(vfs->pAppData);
    File* counting = Of(file);
    // Null methods tell the caller that there is nothing to close. They are set only once the real
    // open has succeeded, so a failed open ends with the real file freed and this still null.
    counting->file.pMethods = nullptr;
    counting->owner = self;
    counting->real = static_cast<sqlite3_file*>(calloc(1, self->default_->szOsFile));
    // Passes the default VFS and not the one received, whose application data points to this
    // object; the default's open must find its own data there.
    const int code = self->default_->xOpen(self->default_, name, counting->real, flags, outFlags);
    if (code != SQLITE_OK) {
      free(counting->real);
      return code;
    }
    counting->file.pMethods = &kMethods;
    return SQLITE_OK;
  }
  static int Close(sqlite3_file* file) {
    const int code = Real(file)->pMethods->xClose(Real(file));
    // Only the inner file was allocated here. The wrapper's memory belongs to whoever called the
    // open.
    free(Real(file));
    return code;
  }
  static int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    // Recorded as it starts, so a test sees a background read in flight.
    CountingVfs* owner = Of(file)->owner;
    size_t index = 0;
    {
      // The lock covers the entry and not the read itself. Held across the read, it would block
      // Reads() until the chunk had arrived, and a test could not see one in flight.
      std::lock_guard<std::mutex> lock(owner->mutex_);
      index = owner->reads_.size();
      owner->reads_.push_back({offset, amount, out, kInFlight});
    }
    const int code = Real(file)->pMethods->xRead(Real(file), out, amount, offset);
    std::lock_guard<std::mutex> lock(owner->mutex_);
    // Found again by index, since reads on another thread may have grown the vector and moved its
    // entries in the meantime.
    owner->reads_[index].result = code;
    return code;
  }
  static int Write(sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
    return Real(file)->pMethods->xWrite(Real(file), in, amount, offset);
  }
  static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    return Real(file)->pMethods->xTruncate(Real(file), size);
  }
  static int Sync(sqlite3_file* file, int flags) {
    return Real(file)->pMethods->xSync(Real(file), flags);
  }
  static int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return Real(file)->pMethods->xFileSize(Real(file), size);
  }
  static int Lock(sqlite3_file* file, int level) {
    return Real(file)->pMethods->xLock(Real(file), level);
  }
  static int Unlock(sqlite3_file* file, int level) {
    return Real(file)->pMethods->xUnlock(Real(file), level);
  }
  static int CheckReservedLock(sqlite3_file* file, int* out) {
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
  }
  static int FileControl(sqlite3_file* file, int op, void* argument) {
    return Real(file)->pMethods->xFileControl(Real(file), op, argument);
  }
  static int SectorSize(sqlite3_file* file) {
    return Real(file)->pMethods->xSectorSize(Real(file));
  }
  static int DeviceCharacteristics(sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
  }

  // The leading 1 is the interface version. It tells callers that the shared memory and mapping
  // entries do not exist, which is why the last six may stay null. The functions must keep the
  // order of SQLite's struct, as they are matched by position.
  static constexpr sqlite3_io_methods kMethods = {1,
                                                  Close,
                                                  Read,
                                                  Write,
                                                  Truncate,
                                                  Sync,
                                                  FileSize,
                                                  Lock,
                                                  Unlock,
                                                  CheckReservedLock,
                                                  FileControl,
                                                  SectorSize,
                                                  DeviceCharacteristics,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr};

  // Borrowed from SQLite's list of VFSes and not freed here.
  sqlite3_vfs* default_;
  sqlite3_vfs vfs_;
  std::mutex mutex_;
  std::vector<BaseRead> reads_;
};

// One file opened directly through one of the agent's VFSes, optionally over
// a counting base instead of the default VFS.
class OpenedFile {
 public:
  // Works on a copy of the registered VFS, whose application data is the VFS beneath it. Replacing
  // that in the copy puts the counting base under this one file and leaves the registration as it
  // was. The copy is a member because the open receives its address, and a counting base must
  // outlive this object, so tests declare it first.
  OpenedFile(const char* vfsName, const std::string& path, CountingVfs* base = nullptr) {
    EXPECT_EQ(SQLiteVFS::Init(), SQLITE_OK_LOAD_PERMANENTLY);
    sqlite3_vfs* registered = sqlite3_vfs_find(vfsName);
    EXPECT_NE(registered, nullptr);
    vfs_ = *registered;
    if (base != nullptr) vfs_.pAppData = base->Vfs();
    file_ = static_cast<sqlite3_file*>(calloc(1, vfs_.szOsFile));
    int outFlags = 0;
    code_ = vfs_.xOpen(&vfs_, path.c_str(), file_, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB,
                       &outFlags);
  }
  ~OpenedFile() {
    // After a failed open the methods are null and there is nothing to close, but the block
    // allocated for the file is freed either way.
    if (file_->pMethods != nullptr) {
      EXPECT_EQ(file_->pMethods->xClose(file_), SQLITE_OK);
    }
    free(file_);
  }
  int OpenCode() const { return code_; }
  sqlite3_file* File() { return file_; }
  // Valid only after a successful open, as the methods are null otherwise. Tests assert OpenCode()
  // before they come here.
  const sqlite3_io_methods& Methods() { return *file_->pMethods; }

  // Reads amount bytes at offset; the result code in code.
  std::string Read(int64_t offset, int amount, int& code) {
    // Filled with 0x55 and not zeros, so a short read that forgets to clear the rest of the buffer
    // differs from the zeros the tests expect.
    std::string bytes(amount, '\x55');
    code = file_->pMethods->xRead(file_, bytes.data(), amount, offset);
    return bytes;
  }

 private:
  sqlite3_vfs vfs_;
  sqlite3_file* file_;
  int code_;
};

TEST(SQLiteVFSTest, InitRegistersBothBesideTheUnchangedDefault) {
  sqlite3_vfs* before = sqlite3_vfs_find(nullptr);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(SQLiteVFS::Init(), SQLITE_OK_LOAD_PERMANENTLY);
  EXPECT_EQ(SQLiteVFS::Init(),
            SQLITE_OK_LOAD_PERMANENTLY);  // again, as after a restart of a folder
  EXPECT_EQ(sqlite3_vfs_find(nullptr), before);
  for (const char* name : {SQLiteVFS::kWholeFileName, SQLiteVFS::kReadAheadName}) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(name);
    ASSERT_NE(vfs, nullptr) << name;
    EXPECT_EQ(vfs->iVersion, 3);
    // The application data names the VFS beneath, here the default. OpenedFile relies on this to
    // put another one in its place.
    EXPECT_EQ(vfs->pAppData, before);
    EXPECT_EQ(vfs->mxPathname, before->mxPathname);
    EXPECT_EQ(vfs->szOsFile, static_cast<int>(sizeof(MemFile)));
  }
  // An open that names no VFS still gets the default one.
  TempFolder folder;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "plain.db").c_str(), &db), SQLITE_OK);
  sqlite3_vfs* used = nullptr;
  // Asks the open connection which VFS serves its main database, which shows more than the list of
  // registered ones can.
  EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &used), SQLITE_OK);
  EXPECT_EQ(used, before);
  sqlite3_close(db);
}

// The whole path a folder's load takes: SQLite itself reads a database
// through each VFS, read-only and immutable, and a write is refused.
TEST(SQLiteVFSTest, SqliteReadsADatabaseThroughEitherVfs) {
  TempFolder folder;
  const std::string path = folder / "f.files2.db";
  // 3000 rows of 3000 bytes make 9,000,000 bytes of data, more than two chunks of 4,194,304, so
  // the read-ahead has to move on past its first two buffers.
  RunSqlite3(path,
             "PRAGMA journal_mode=WAL; CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data "
             "BLOB NOT NULL) WITHOUT ROWID; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
             "FROM n WHERE i < 3000) INSERT INTO files SELECT 'p' || i, randomblob(3000) FROM n;");
  const std::string expected = RunSqlite3(path, "SELECT count(*), sum(length(data)) FROM files;");
  ASSERT_EQ(SQLiteVFS::Init(), SQLITE_OK_LOAD_PERMANENTLY);
  // With immutable=1 SQLite takes no locks and does not look for changes. It also keeps this WAL
  // database away from the shared memory methods, which end the process in these VFSes.
  const std::string uri = "file:" + path + "?immutable=1";
  for (const char* name : {SQLiteVFS::kWholeFileName, SQLiteVFS::kReadAheadName}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, name),
              SQLITE_OK)
        << name;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), sum(length(data)) FROM files", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const std::string got = std::to_string(sqlite3_column_int64(statement, 0)) + "|" +
                            std::to_string(sqlite3_column_int64(statement, 1)) + "\n";
    EXPECT_EQ(got, expected) << name;
    // A statement still alive would make sqlite3_close below return SQLITE_BUSY.
    sqlite3_finalize(statement);
    EXPECT_NE(sqlite3_exec(db, "DELETE FROM files", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  }
  // The refused DELETE must have left the file on disk as it was.
  EXPECT_EQ(RunSqlite3(path, "SELECT count(*), sum(length(data)) FROM files;"), expected);
}

TEST(SQLiteVFSTest, PreloadedFilesRefuseWritesAndSkipLocks) {
  TempFolder folder;
  const std::string bytes = PatternBytes(10000);
  const std::string path = folder.Write("f.db", bytes);
  for (const char* name : {SQLiteVFS::kWholeFileName, SQLiteVFS::kReadAheadName}) {
    OpenedFile file(name, path);
    ASSERT_EQ(file.OpenCode(), SQLITE_OK) << name;
    const char data[4] = {1, 2, 3, 4};
    // Writing and truncating fail with SQLITE_FULL, while syncing and locking report success
    // without having anything to do for a file that cannot change.
    EXPECT_EQ(file.Methods().xWrite(file.File(), data, 4, 0), SQLITE_FULL) << name;
    EXPECT_EQ(file.Methods().xTruncate(file.File(), 0), SQLITE_FULL) << name;
    EXPECT_EQ(file.Methods().xSync(file.File(), SQLITE_SYNC_NORMAL), SQLITE_OK) << name;
    EXPECT_EQ(file.Methods().xLock(file.File(), SQLITE_LOCK_EXCLUSIVE), SQLITE_OK) << name;
    // Starts at -1 so that the 0 below has to come from the call: success alone would not prove
    // that the output was set.
    int reserved = -1;
    EXPECT_EQ(file.Methods().xCheckReservedLock(file.File(), &reserved), SQLITE_OK) << name;
    EXPECT_EQ(reserved, 0) << name;
    EXPECT_EQ(file.Methods().xUnlock(file.File(), SQLITE_LOCK_NONE), SQLITE_OK) << name;
    sqlite3_int64 size = 0;
    EXPECT_EQ(file.Methods().xFileSize(file.File(), &size), SQLITE_OK);
    EXPECT_EQ(size, 10000) << name;
  }
  EXPECT_EQ(ReadFileText(path), bytes);
}

TEST(SQLiteVFSTest, WholeFileReadsFromItsCopy) {
  TempFolder folder;
  const std::string bytes = PatternBytes(10000);
  const std::string path = folder.Write("f.db", bytes);
  OpenedFile file(SQLiteVFS::kWholeFileName, path);
  ASSERT_EQ(file.OpenCode(), SQLITE_OK);
  // The file changing on disk after the open shows the copy is what is read.
  ASSERT_TRUE(WriteFileText(path, std::string(10000, 'x')));

  struct Case {
    int64_t offset;
    int amount;
    int code;
    std::string expected;
  };
  // The 20 bytes at 9990 cross the end of the 10,000: ten are real, ten are zeros, and the code
  // says the read was short. At the end and far beyond it the result is zeros only. SQLite counts
  // on this filling after a short read.
  for (const Case& c : {
           Case{0, 10000, SQLITE_OK, bytes},
           Case{4096, 100, SQLITE_OK, bytes.substr(4096, 100)},
           Case{9990, 20, SQLITE_IOERR_SHORT_READ, bytes.substr(9990) + std::string(10, '\0')},
           Case{10000, 8, SQLITE_IOERR_SHORT_READ, std::string(8, '\0')},
           Case{20000, 8, SQLITE_IOERR_SHORT_READ, std::string(8, '\0')},
       }) {
    int code = 0;
    EXPECT_EQ(file.Read(c.offset, c.amount, code), c.expected) << c.offset;
    EXPECT_EQ(code, c.code) << c.offset;
  }

  void* address = nullptr;
  // A range inside the copy is handed out as a direct pointer. The next one would end at 10,010,
  // past the copy, and gets success with a null address, which tells SQLite to use an ordinary
  // read.
  EXPECT_EQ(file.Methods().xFetch(file.File(), 100, 50, &address), SQLITE_OK);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(address), 50), bytes.substr(100, 50));
  EXPECT_EQ(file.Methods().xFetch(file.File(), 9990, 20, &address), SQLITE_OK);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(file.Methods().xUnfetch(file.File(), 0, nullptr), SQLITE_OK);

  // Dropping the copy hands every call to the file on disk.
  EXPECT_EQ(file.Methods().xFileControl(file.File(), SQLiteVFS::kDropCopyFileControl, nullptr),
            SQLITE_OK);
  int code = 0;
  // The x bytes were written to disk after the open, so seeing them now proves that the copy is no
  // longer used.
  EXPECT_EQ(file.Read(0, 4, code), "xxxx");
  EXPECT_EQ(code, SQLITE_OK);
}

TEST(SQLiteVFSTest, WholeFileOfAnEmptyFileReadsZeros) {
  TempFolder folder;
  OpenedFile file(SQLiteVFS::kWholeFileName, folder.Write("empty.db", ""));
  ASSERT_EQ(file.OpenCode(), SQLITE_OK);
  int code = 0;
  // 100 bytes is the size of the database header, which SQLite reads first. An empty file has to
  // answer with a short read and not fail to open.
  EXPECT_EQ(file.Read(0, 100, code), std::string(100, '\0'));
  EXPECT_EQ(code, SQLITE_IOERR_SHORT_READ);
}

TEST(SQLiteVFSTest, OpenFailuresLeaveNoMethods) {
  TempFolder folder;
  for (const char* name : {SQLiteVFS::kWholeFileName, SQLiteVFS::kReadAheadName}) {
    OpenedFile file(name, folder / "missing.db");
    // Masked to the primary code, since the open may return an extended one.
    EXPECT_EQ(file.OpenCode() & 0xFF, SQLITE_CANTOPEN) << name;
    EXPECT_EQ(file.File()->pMethods, nullptr) << name;
  }
}

// The sizes the reader is expected to use, 4 MiB per chunk and 32 KiB per window. The tests sort
// the recorded reads by these amounts, so they have to follow if the reader's sizes change.
constexpr int64_t kChunk = 0x400000;
constexpr int kWindow = 0x8000;

TEST(SQLiteVFSTest, ReadAheadOfAFileUnderOneChunkUsesTheWindowAndDirectReads) {
  TempFolder folder;
  const std::string bytes = PatternBytes(100000);
  CountingVfs base;
  OpenedFile file(SQLiteVFS::kReadAheadName, folder.Write("f.db", bytes), &base);
  ASSERT_EQ(file.OpenCode(), SQLITE_OK);

  int code = 0;
  // The first read takes the short first chunk and, inside the empty window
  // at offset 0, reads directly.
  EXPECT_EQ(file.Read(0, 4096, code), bytes.substr(0, 4096));
  EXPECT_EQ(code, SQLITE_OK);
  // The chunk is requested at its full 4 MiB although the file has 100,000 bytes, so it comes back
  // short, and the 4096 bytes asked for are then read on their own.
  std::vector<BaseRead> chunks = base.ReadsOf(kChunk);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].offset, 0);
  EXPECT_EQ(chunks[0].result, SQLITE_IOERR_SHORT_READ);
  ASSERT_EQ(base.ReadsOf(4096).size(), 1u);
  // Outside the window it is refilled and serves the next reads.
  base.Clear();
  // The refill covers 40,000 up to 72,768. The second read ends at 48,192, still inside, and so
  // causes no read of its own.
  EXPECT_EQ(file.Read(40000, 4096, code), bytes.substr(40000, 4096));
  EXPECT_EQ(file.Read(44096, 4096, code), bytes.substr(44096, 4096));
  ASSERT_EQ(base.Reads().size(), 1u);
  EXPECT_EQ(base.Reads()[0].offset, 40000);
  EXPECT_EQ(base.Reads()[0].amount, kWindow);
  // A refill that comes up short at the end leaves the rest to a direct
  // read, whose result is the read's.
  base.Clear();
  // From 99,000 only 1000 bytes are left. The refill cannot supply the 2000 asked for, so a direct
  // read of the full amount follows and provides both the zeros and the short-read code.
  EXPECT_EQ(file.Read(99000, 2000, code), bytes.substr(99000) + std::string(1000, '\0'));
  EXPECT_EQ(code, SQLITE_IOERR_SHORT_READ);
  ASSERT_EQ(base.Reads().size(), 2u);
  EXPECT_EQ(base.Reads()[0].amount, kWindow);
  EXPECT_EQ(base.Reads()[1].amount, 2000);
  EXPECT_EQ(base.ReadsOf(kChunk).size(), 0u);  // read-ahead stopped for good
}

// Reads of a size that divides the chunk, and of one whose reads straddle the
// chunk borders (served partly from each chunk).
TEST(SQLiteVFSTest, ReadAheadFollowsASequentialScanChunkByChunk) {
  TempFolder folder;
  // Comes to 11,535,570 bytes: two whole chunks and a third that ends early.
  const int64_t size = 2 * kChunk + 3 * kChunk / 4 + 1234;
  const std::string bytes = PatternBytes(size);
  const std::string path = folder.Write("f.db", bytes);
  // 65,536 goes into a chunk exactly 64 times. With 100,000 the 42nd read runs from 4,100,000 to
  // 4,200,000 and crosses the border at 4,194,304, so its bytes come from two buffers.
  for (const int64_t readSize : {int64_t{65536}, int64_t{100000}}) {
    CountingVfs base;
    {
      // Closed at the end of this scope, before the chunk results are checked, so that no
      // background read is still under way when they are.
      OpenedFile file(SQLiteVFS::kReadAheadName, path, &base);
      ASSERT_EQ(file.OpenCode(), SQLITE_OK);
      std::string scanned;
      bool crossed = false;
      for (int64_t offset = 0; offset < size; offset += readSize) {
        int code = 0;
        // The last read is cut to what is left of the file, so even that one must return SQLITE_OK
        // and not a short read.
        const int amount = static_cast<int>(std::min<int64_t>(readSize, size - offset));
        scanned += file.Read(offset, amount, code);
        ASSERT_EQ(code, SQLITE_OK) << offset;
        // Crossing into a chunk queues the read of the one after it, which
        // its thread starts in its own time.
        if (!crossed && offset + amount > kChunk) {
          crossed = true;
          ASSERT_TRUE(WaitFor([&] { return base.ReadsOf(kChunk).size() == 3; })) << readSize;
          EXPECT_EQ(base.ReadsOf(kChunk)[2].offset, 2 * kChunk);
        }
      }
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 11 MB.
      EXPECT_TRUE(scanned == bytes) << readSize;
    }
    const std::vector<BaseRead> chunks = base.ReadsOf(kChunk);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].offset, 0);
    EXPECT_EQ(chunks[1].offset, kChunk);
    EXPECT_EQ(chunks[2].offset, 2 * kChunk);
    EXPECT_EQ(chunks[2].result, SQLITE_IOERR_SHORT_READ);
    // The two buffers change roles: the third chunk goes where the first was.
    EXPECT_EQ(chunks[2].destination, chunks[0].destination);
    EXPECT_NE(chunks[1].destination, chunks[0].destination);
    // Only the tail past the last whole chunk is read otherwise.
    for (const BaseRead& read : base.Reads()) {
      if (read.amount != kChunk) {
        EXPECT_GE(read.offset, 2 * kChunk) << readSize;
      }
    }
  }
}

TEST(SQLiteVFSTest, ReadAheadReadsOutsideBothChunksThroughTheWindow) {
  TempFolder folder;
  const std::string bytes = PatternBytes(4 * kChunk);
  CountingVfs base;
  OpenedFile file(SQLiteVFS::kReadAheadName, folder.Write("f.db", bytes), &base);
  ASSERT_EQ(file.OpenCode(), SQLITE_OK);
  // Offset 12,582,912, the start of the fourth chunk, is well beyond the first two that the reader
  // begins with.
  const int64_t far = 3 * kChunk;

  // 100,000 bytes: a fresh window serves the first 32,768, one direct read
  // the rest.
  int code = 0;
  EXPECT_TRUE(file.Read(far, 100000, code) == bytes.substr(far, 100000));
  EXPECT_EQ(code, SQLITE_OK);
  std::vector<BaseRead> reads;
  // Chunk reads are left out, as the background thread makes them at times this test does not
  // control.
  for (const BaseRead& read : base.Reads()) {
    if (read.amount != kChunk) reads.push_back(read);
  }
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].offset, far);
  EXPECT_EQ(reads[0].amount, kWindow);
  // The rest begins at 12,615,680 and is 67,232 bytes long, more than a window, and is read in one
  // go instead of by further refills.
  EXPECT_EQ(reads[1].offset, far + kWindow);
  EXPECT_EQ(reads[1].amount, 100000 - kWindow);

  // 4,096-byte reads: one refill per eight, at the first offset past the
  // window, and nothing read directly.
  base.Clear();
  // Far enough on to lie outside the window left by the read above. 64 reads of 4096 make 262,144
  // bytes, which is eight windows of 32,768.
  const int64_t start = 3 * kChunk + 1000000;
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(file.Read(start + i * 4096, 4096, code), bytes.substr(start + i * 4096, 4096));
  }
  std::vector<BaseRead> refills = base.ReadsOf(kWindow);
  ASSERT_EQ(refills.size(), 8u);
  for (size_t i = 0; i < refills.size(); ++i) EXPECT_EQ(refills[i].offset, start + i * kWindow);
  EXPECT_EQ(base.ReadsOf(4096).size(), 0u);
}

// Dropping the preload of a read-ahead file while its first chunk may still be
// read: the block stays until close (the sanitizer would see a thread writing
// into freed memory), and reads from then on go to the file.
TEST(SQLiteVFSTest, ReadAheadDropWaitsForTheReaderAndPassesReads) {
  TempFolder folder;
  const std::string bytes = PatternBytes(6 * kChunk);
  CountingVfs base;
  OpenedFile file(SQLiteVFS::kReadAheadName, folder.Write("f.db", bytes), &base);
  ASSERT_EQ(file.OpenCode(), SQLITE_OK);
  EXPECT_EQ(file.Methods().xFileControl(file.File(), SQLiteVFS::kDropCopyFileControl, nullptr),
            SQLITE_OK);
  base.Clear();
  int code = 0;
  EXPECT_EQ(file.Read(4096, 4096, code), bytes.substr(4096, 4096));
  EXPECT_EQ(code, SQLITE_OK);
  // Exactly the 4096 bytes asked for: neither a window nor a chunk is filled once the preload has
  // been dropped.
  ASSERT_EQ(base.Reads().size(), 1u);
  EXPECT_EQ(base.Reads()[0].amount, 4096);
  const char data[4] = {1, 2, 3, 4};
  // Before the drop a write is refused with SQLITE_FULL. Now it reaches the real file, which was
  // opened read-only, and fails there with an I/O error.
  EXPECT_EQ(file.Methods().xWrite(file.File(), data, 4, 0) & 0xFF, SQLITE_IOERR);  // read-only
}

// What a preloaded file never offers (shared memory; memory mapping of a
// read-ahead file) ends the process when reached: nothing could be served.
TEST(SQLiteVFSDeathTest, UnreachableMethodsAreFatal) {
  // This style starts the test program afresh for the child instead of only forking it, which
  // matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder folder;
  const std::string path = folder.Write("f.db", PatternBytes(10000));
  using Call = void (*)(sqlite3_file*);
  // The functions capture nothing, so they convert to the plain pointers of Call and can be run in
  // the child on a file opened there.
  const Call shared[] = {
      [](sqlite3_file* f) {
        void volatile* address = nullptr;
        f->pMethods->xShmMap(f, 0, 32768, 0, &address);
      },
      [](sqlite3_file* f) { f->pMethods->xShmLock(f, 0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED); },
      [](sqlite3_file* f) { f->pMethods->xShmBarrier(f); },
      [](sqlite3_file* f) { f->pMethods->xShmUnmap(f, 0); },
  };
  // Kept apart because the whole-file VFS does serve these two, from its copy, so only the
  // read-ahead one is expected to die on them.
  const Call mapped[] = {
      [](sqlite3_file* f) {
        void* address = nullptr;
        f->pMethods->xFetch(f, 0, 4096, &address);
      },
      [](sqlite3_file* f) { f->pMethods->xUnfetch(f, 0, nullptr); },
  };
  auto dies = [&](const char* vfs, Call call) {
    // The block runs in the child process. Logging and the debug options are started there first,
    // then the file is opened, so that the failed assertion can put out the message that the
    // pattern is matched against on standard error.
    EXPECT_DEATH(
        {
          LogStartEarly();
          DebugOptions::Create();
          OpenedFile file(vfs, path);
          call(file.File());
        },
        "assert failed .*SQLiteVFS")
        << vfs;
  };
  for (const Call call : shared) {
    dies(SQLiteVFS::kWholeFileName, call);
    dies(SQLiteVFS::kReadAheadName, call);
  }
  for (const Call call : mapped) dies(SQLiteVFS::kReadAheadName, call);
}

}  // namespace

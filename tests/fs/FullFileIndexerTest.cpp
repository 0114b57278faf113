/*
 * Checks piece-size arithmetic and status values of a file indexer, then whole runs on real files.
 * The fixture builds the manager, worker pool, disk service and message thread that a run needs. A
 * test hands the indexer a handle, a size and callbacks, waits on the completion count, then looks
 * at status, digests and log lines. Expected digests come from split and sha1sum, so the indexer
 * is not compared with itself. The counters outlive a single run: they must be reset between
 * independent runs, but not between a pause and its resume.
 */
#include "fs/FSProbes.h"
#include "fs/FullFileIndexer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/DiskLoadController.h"
#include "fs/FSBridge.h"
#include "fs/IndexingBufferPool.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/util/AsyncFileHandle.h"
#include "fs/util/Handle.h"
#include "support/DirectIo.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/ScopedStore.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/Sanitizers.h"
#include "util/string/HexText.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
// The shifted one is already 64 bits wide; shifting a plain int by 40 would be undefined.
constexpr uint64_t kTiB = uint64_t{1} << 40;

// A run context with the agent's defaults, the given integer settings set on
// its own level.
std::shared_ptr<RunContext> ContextWith(
    std::initializer_list<std::pair<uint64_t, const char*>> values) {
  // A fresh context for each call keeps one table row's settings from reaching the next.
  auto context = std::make_shared<RunContext>();
  for (const auto& [index, text] : values) {
    // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function that
    // returns void. The index and text are printed so that a rejected setting is not mistaken for
    // wrong arithmetic later on.
    EXPECT_TRUE(context->settings->SetValueFromText(index, text)) << index << " = " << text;
  }
  return context;
}

// Just the policy is set here, so the default bounds of 32768 and 2097152 apply.
TEST(FullFileIndexerPieceSize, FromTheSettingsUnderBothPolicies) {
  struct Case {
    const char* policy;
    uint64_t size;
    uint64_t pieceSize;
    uint64_t pieceCount;
  };
  // The policy 0 rows fit a target of 1024 pieces, rounded to a power of two and held within the
  // bounds. 104857600 / 1024 is 102400, which becomes 131072 and gives 800 pieces. 1 TiB would
  // want 1 GiB pieces, is held at 2097152 and so needs 524288 of them. Under policy 1 the root of
  // 1 GiB is 32768 and half of that is 16384, which may go below the default minimum, though 1000
  // bytes still get 1024.
  const Case cases[] = {
      {"0", 1, 32768, 1},           {"0", 10240, 32768, 1},
      {"0", 10485760, 32768, 320},  {"0", 104857600, 131072, 800},
      {"0", kGiB, 1048576, 1024},   {"0", kGiB + 1, 1048576, 1025},
      {"0", kTiB, 2097152, 524288}, {"1", kGiB, 16384, 65536},
      {"1", 1000, 1024, 1},         {"1", kTiB, 524288, 2097152},  // half the square root caps it
      {"7", kGiB, 1048576, 1024},  // any policy other than 1 counts pieces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "policy " << c.policy << ", " << c.size << " bytes");
    const auto context = ContextWith({{TransferSettings::kTorrentPieceSizePolicy, c.policy}});
    const uint64_t pieceSize = FullFileIndexer::CalcPieceSizeFromSettings(*context, c.size);
    EXPECT_EQ(pieceSize, c.pieceSize);
    // The count rounds up, so a trailing part counts as a piece: one byte over 1 GiB gives 1025
    // pieces of 1 MiB.
    EXPECT_EQ(FullFileIndexer::CalcPieceCount(c.size, pieceSize), c.pieceCount);
  }
}

TEST(FullFileIndexerPieceSize, BoundsAreRoundedAndTheMaximumIsRaisedToTheMinimum) {
  struct Case {
    const char* minimum;
    const char* maximum;
    uint64_t size;
    uint64_t pieceSize;
  };
  // Bounds become powers of two before they are applied: 1000 turns into 1024, 5000 into 8192 and
  // 3000000 into 4194304. The minimum of 0 in the last row still yields 1024, the smallest piece
  // size there is.
  const Case cases[] = {
      {"1024", "2097152", 3000, 1024},
      {"1000", "2097152", 3000, 1024},     // the minimum rounds up to a power of two
      {"5000", "2097152", 3000, 8192},     // the minimum wins over a small file
      {"65536", "4096", kGiB, 65536},      // a maximum below the minimum is raised
      {"1024", "3000000", kTiB, 4194304},  // a maximum off a power of two is exceeded
      {"0", "2097152", 10240, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minimum << ".." << c.maximum << ", " << c.size);
    const auto context = ContextWith({{TransferSettings::kTorrentMinPieceSize, c.minimum},
                                      {TransferSettings::kTorrentMaxPieceSize, c.maximum}});
    EXPECT_EQ(FullFileIndexer::CalcPieceSizeFromSettings(*context, c.size), c.pieceSize);
  }
  // Here the bounds arrive as arguments instead of through settings. With the default settings 1
  // GiB gets pieces of 1048576 bytes, so 32768 shows that the bounds passed in decided the result.
  EXPECT_EQ(FullFileIndexer::CalcPieceSizeByPolicy(32768, 1024, 0, kGiB), 32768u)
      << "explicit values: the maximum is taken as given";
}

// Checks the opposite direction: a piece count is given, and the piece size has to be derived from
// it.
TEST(FullFileIndexerPieceSize, StoredPieceCounts) {
  struct Case {
    uint64_t size;
    uint64_t count;
    uint64_t pieceSize;
    bool valid;
  };
  // The size is divided by the count and rounded up to a power of two, and the count is valid only
  // if that size leads back to it. 5000 in 3 is 1667, so 2048, which again makes 3 pieces. 5000 in
  // 4 is 1250, also 2048, but that makes 3 pieces and not 4, so it is refused. A count that fits
  // can still fail on size, as one piece of 1 TiB does.
  const Case cases[] = {
      {1000, 1, 1024, true},       {5000, 1, 8192, true},         {5000, 2, 4096, true},
      {5000, 3, 2048, true},       {5000, 4, 2048, false},        {kGiB, 32, 33554432, true},
      {kGiB, 31, 67108864, false},  // would need 64 MiB pieces
      {kTiB, 1, kTiB, false},      {kTiB, 524288, 2097152, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in " << c.count);
    EXPECT_EQ(FullFileIndexer::CalcPieceSize(c.size, c.count), c.pieceSize);
    EXPECT_EQ(FullFileIndexer::IsValidPieceCount(c.size, c.count), c.valid);
  }
  // The limits of the rounding: 0 is lifted to the smallest piece size, and a value whose next
  // power of two would be 2^64 stays at 2^63, the largest one that 64 bits hold.
  EXPECT_EQ(FullFileIndexer::RoundUpPieceSize(0), 1024u);
  EXPECT_EQ(FullFileIndexer::RoundUpPieceSize(1025), 2048u);
  EXPECT_EQ(FullFileIndexer::RoundUpPieceSize(UINT64_MAX), uint64_t{1} << 63) << "no wrap to 0";
}

TEST(FullFileIndexerPieceSize, ReadBufferSize) {
  struct Case {
    const char* requested;
    const char* maximum;
    uint64_t bufferSize;
  };
  // The request is rounded up to whole 4096-byte pages and raised to the largest piece size if it
  // is smaller. 3000000 / 4096 is 732.4, hence 733 pages or 3002368 bytes; with a maximum of
  // 4194304 the maximum wins. 4097 needs two pages, 8192.
  const Case cases[] = {
      {"2097152", "2097152", 2097152},
      {"100000", "2097152", 2097152},  // never below the
                                       // largest piece
      {"3000000", "2097152", 733 * 4096},
      {"3000000", "4194304", 4194304},
      {"4097", "1024", 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requested << ", maximum " << c.maximum);
    // The minimum is lowered to 1024 so that no row has a maximum below its minimum, which would
    // bring in the raising rule tested above.
    const auto context = ContextWith({{TransferSettings::kFsIndexingReadBufferSize, c.requested},
                                      {TransferSettings::kTorrentMinPieceSize, "1024"},
                                      {TransferSettings::kTorrentMaxPieceSize, c.maximum}});
    EXPECT_EQ(FullFileIndexer::CalcBufferSize(*context), c.bufferSize);
  }
}

using Status = FullFileIndexer::Status;

ErrorInfo SystemError(int error) {
  return ErrorInfo::FromSystemError(error);
}

// Builds an error that carries no system error number. It shows that a status can be an error
// although its text prints "file: 0".
ErrorInfo HttpStatus(int32_t status) {
  ErrorInfo info;
  info.http_code = status;
  return info;
}

TEST(FullFileIndexerStatus, TextsAndTests) {
  struct Case {
    int32_t code;
    ErrorInfo fileError;
    ErrorInfo oplockError;
    bool ok;
    const char* text;
  };
  // A code with the top bit set is a failure, and others count as OK unless one of the two errors
  // is set. A success code with an error therefore prints "failure" beside code 0x0. An unlisted
  // code prints "unknown" whether it is OK, like 5, or not, like kFailure | 9. The file error is
  // printed in decimal and the oplock error in hexadecimal, so 35 appears as 0x23.
  const Case cases[] = {
      {Status::kReadFailed,
       SystemError(5),
       {},
       false,
       "error: 0x80000004 (file: 5, oplock: 0x0): failed to read file"},
      {Status::kSuccess, {}, {}, true, "success"},
      {Status::kPaused, {}, {}, true, "indexing paused"},
      {Status::kSuccess, {}, SystemError(35), false, "error: 0x0 (file: 0, oplock: 0x23): failure"},
      {Status::kSuccess, HttpStatus(404), {}, false, "error: 0x0 (file: 0, oplock: 0x0): failure"},
      {Status::kFailure, {}, {}, false, "error: 0x80000000 (file: 0, oplock: 0x0): failure"},
      {Status::kCancelled,
       {},
       {},
       false,
       "error: 0x80000001 (file: 0, oplock: 0x0): indexing cancelled"},
      {Status::kFinalizeFailed,
       {},
       {},
       false,
       "error: 0x80000007 (file: 0, oplock: 0x0): failed to finalize file hash and metadata"},
      {Status::kFailure | 9, {}, {}, false, "error: 0x80000009 (file: 0, oplock: 0x0): unknown"},
      {5, {}, {}, true, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Status status(c.code, c.fileError, c.oplockError);
    EXPECT_EQ(status.IsOk(), c.ok);
    EXPECT_EQ(status.IsError(), !c.ok);
    EXPECT_EQ(status.GetOkFlag(), c.ok) << "construction caches the test";
    EXPECT_EQ(status.ToString(), c.text);
    // A copy has to carry the cached flag along with the code and the errors.
    const Status copy = status;
    EXPECT_EQ(copy.ToString(), c.text);
    EXPECT_EQ(copy.GetOkFlag(), c.ok);
  }
  // The index is the code without its failure bit: 0x80000005 gives 5.
  EXPECT_EQ(Status(Status::kSizeChanged, {}, {}).GetErrorIndex(), 5u);
  EXPECT_TRUE(Status(Status::kCancelled, {}, {}).IsCancelled());
  EXPECT_TRUE(Status(Status::kPaused, {}, {}).IsPaused());
  EXPECT_FALSE(Status().IsOk()) << "a run not started";
}

// IsOk works from the code and the errors, while the OK flag is stored separately and can disagree
// with it. Callers that need the real outcome after Assign have to ask IsOk.
TEST(FullFileIndexerStatus, ResetAndAssignSetTheOkFlagRegardlessOfTheTest) {
  // Starts with both errors set, so that the checks below can tell that Reset clears them and does
  // not just replace the code.
  Status status(Status::kReadFailed, SystemError(EIO), SystemError(EAGAIN));
  status.Reset(Status::kPaused);
  EXPECT_TRUE(status.GetOkFlag());
  EXPECT_TRUE(status.IsOk());
  EXPECT_FALSE(status.GetFileError().IsError());
  EXPECT_FALSE(status.GetOplockError().IsError());

  status.Assign(Status::kSuccess, {}, {});
  EXPECT_TRUE(status.IsNotOkFlag()) << "Assign clears the flag even for an OK value";
  EXPECT_TRUE(status.IsOk());

  status.Assign(Status::kOplockBroken, {}, SystemError(EAGAIN));
  EXPECT_EQ(status.GetCode(), Status::kOplockBroken);
  EXPECT_EQ(status.GetOplockError().system_error, EAGAIN);
  // The target starts with its flag set, because construction from a success code caches true. The
  // check after the assignment thus proves that the flag is copied and not worked out again.
  Status copy(Status::kSuccess, {}, {});
  copy = status;
  EXPECT_TRUE(copy.IsNotOkFlag());
  EXPECT_EQ(copy.ToString(), status.ToString());
}

// ---- Indexing real files

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr const char* kKeyText = "AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT";
// The key is created with this algorithm because the expected digests come from sha1sum; with
// another one the comparison would fail.
constexpr int32_t kSha1 = 1;
// The log mask that shows debug category 2 beside the default lines.
constexpr uint32_t kDebugMask = 0x80000002u;

// Selects which handle MakeHandle builds. With a synchronous handle the count of bytes hashed
// before a cancel is exact; with an asynchronous one it varies between runs.
enum class HandleKind { kSync, kAsync };

// The asynchronous handle's requests complete on threads that the C library
// starts out of ThreadSanitizer's sight, which cannot run code on them: that
// build indexes through synchronous handles only.
std::vector<HandleKind> HandleKinds() {
#if defined(QM_THREAD_SANITIZER)
  return {HandleKind::kSync};
#else
  return {HandleKind::kSync, HandleKind::kAsync};
#endif
}

const char* KindName(HandleKind kind) {
  return kind == HandleKind::kSync ? "synchronous" : "asynchronous";
}

// sha1sum prints lower-case digits, so the upper-case text has to be converted before the two can
// be compared.
std::string LowerHex(const uint8_t* bytes, size_t length) {
  std::string hex = UpperHex(bytes, length);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return std::tolower(c); });
  return hex;
}

// Writes size reproducible bytes that differ from piece to piece.
void WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // A fatal assertion leaves this helper but not the test that called it, and it is allowed here
  // because the function returns void.
  ASSERT_NE(file, nullptr);
  // The standard fixes this generator's sequence, so the same seed and size give the same bytes in
  // every run.
  std::mt19937_64 random(seed);
  std::vector<uint64_t> chunk(kMiB / 8);
  for (uint64_t written = 0; written < size;) {
    for (uint64_t& word : chunk) word = random();
    // The last chunk is cut to what is left: 2097153 bytes are written as 1 MiB, 1 MiB and 1 byte.
    // A size of 0 skips the loop and leaves an empty file.
    const uint64_t length = std::min<uint64_t>(kMiB, size - written);
    ASSERT_EQ(std::fwrite(chunk.data(), 1, length, file), length);
    written += length;
  }
  // Buffered bytes may reach the disk only at the close, so a full disk can show up here instead
  // of at fwrite.
  ASSERT_EQ(std::fclose(file), 0);
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t CountLines(const LogCapture& log, const std::string& text) {
  const std::vector<std::string> lines = log.Lines();
  return std::count_if(lines.begin(), lines.end(), [&text](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

// The bytes of the "pieces" string of a serialised info dictionary.
std::string PiecesOf(const ByteVector& infoDict) {
  // A bencoded string is its length, a colon and its raw bytes. For 320 SHA-1 digests of 20 bytes
  // the dictionary holds "6:pieces6400:" followed by 6400 bytes. The length has to be parsed,
  // because the digests are binary and may contain any byte, colons included.
  const std::string dict(infoDict.begin(), infoDict.end());
  const std::string key = "6:pieces";
  const size_t at = dict.find(key);
  // An empty dictionary, as a failed run leaves it, ends here with an empty string.
  if (at == std::string::npos) return std::string();
  const size_t colon = dict.find(':', at + key.size());
  // Takes the digits between the key and the colon. In the example the colon is 12 characters
  // after the start of the key, and 12 - 8 leaves the four of "6400".
  const size_t length = std::stoul(dict.substr(at + key.size(), colon - at - key.size()));
  return dict.substr(colon + 1, length);
}

// What the system's tools say of the file: the `sha1sum` of every piece that
// `split -b pieceSize` cuts, in order, and the `sha1sum` of those digests
// one after another.
struct ToolDigests {
  std::string pieces;    // lower-case hex of all piece digests
  std::string fileHash;  // lower-case hex
};

ToolDigests DigestsByTools(const std::string& path, uint64_t pieceSize) {
  const TempFolder work;
  // The numeric suffixes have a fixed width of five digits, so the shell expands piece.* in file
  // order; with varying widths piece 10 could come before piece 2. The width allows 100000 pieces.
  // Since the command changes folder first, path has to be absolute.
  const std::string piecesCommand = "cd '" + work.Path() + "' && split -a 5 -d -b " +
                                    std::to_string(pieceSize) + " '" + path +
                                    "' piece. && sha1sum piece.* && rm -f piece.*";
  std::string output;
  EXPECT_EQ(RunCommand(piecesCommand, &output), 0) << piecesCommand;
  ToolDigests digests;
  std::istringstream lines(output);
  std::string digest;
  std::string name;
  std::string binary;
  // sha1sum prints a digest and a file name on each line. The name is read just to move on to the
  // next digest.
  while (lines >> digest >> name) {
    digests.pieces += digest;
    for (size_t i = 0; i < digest.size(); i += 2) {
      // Turns two hex digits into one byte, so 40 digits become 20 bytes. The file hash is taken
      // over the binary digests, and hashing their hex text would give a different result.
      binary.push_back(static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16)));
    }
  }
  const std::string joined = work.Write("digests", binary);
  output.clear();
  EXPECT_EQ(RunCommand("sha1sum < '" + joined + "'", &output), 0);
  // The first 40 characters are the digest; the rest of the line stands for standard input.
  digests.fileHash = output.substr(0, 40);
  return digests;
}

// The indexer's world: a core manager with its disk load controller and
// indexing buffer pool, a worker pool and the disk I/O service whose
// completion queues the running core thread registered, a private drive of
// two disk threads, and a share on local storage.
class FullFileIndexerRun : public testing::Test {
 protected:
  // The order matters. The worker pool and the disk service are stored in the context before the
  // load controller and the message thread are created from it, and the drive is created once the
  // message thread is there.
  FullFileIndexerRun()
      : manager_(SyncManager::Create()),
        runContext_(std::make_shared<RunContext>()),
        workers_(std::make_shared<WorkerPool>("workers", 4)),
        diskIO_(std::make_shared<DiskIO>(runContext_)),
        share_(std::make_shared<ShareContext>()),
        key_(FolderKey::Create(kKeyText, kSha1)),
        monitor_(std::make_shared<JobActivityMonitor>(0, false)) {
    runContext_->workers = workers_;
    runContext_->diskIO = diskIO_;
    manager_->CreateDiskLoadController(runContext_);
    messageThread_ = std::make_unique<RunningMessageThread>(runContext_);
    driveId_ = diskIO_->CreateDriveId(2, false);
    share_->bridge = FSBridge::CreateDefault(0).Get();
  }
  // Takes things down from the users to what they use: first the message thread, then the workers,
  // then this reference to the disk service, and the manager last. A test's local indexers and
  // handles are already gone by then, because the test body has ended.
  ~FullFileIndexerRun() override {
    messageThread_.reset();
    workers_->Stop();
    diskIO_.reset();
    SyncManager::Destroy();
  }

  // Changes the context that Start hands to the indexer, so call it before Start.
  void Set(uint64_t index, const char* text) {
    ASSERT_TRUE(runContext_->settings->SetValueFromText(index, text)) << index << " = " << text;
  }

  std::shared_ptr<SyncHandle> MakeHandle(const std::string& path, HandleKind kind) {
    // The asynchronous handle gets a plain pointer to the disk service, so diskIO_ has to stay
    // alive as long as such a handle is in use.
    if (kind == HandleKind::kAsync) return std::make_shared<AsyncFileHandle>(path, diskIO_.get());
    return SyncHandle::CreateLocal(path, SyncHandle::kTypeFile);
  }

  // Starts indexer on the file at path, size bytes of it, and returns once
  // the completion came (or a minute passed); control may be empty.
  void Start(FullFileIndexer& indexer, const std::string& path, uint64_t size, HandleKind kind,
             FullFileIndexer::ControlCallback control = {}) {
    // Does no waiting of its own, so tests follow it with WaitForCompletions. The completion may
    // also come before this call returns, as it does when the first question is answered with a
    // pause. driveId_ is read at the moment of the call, which lets a test switch to another drive
    // for one run.
    indexer.Start(monitor_, runContext_, share_, diskIO_, driveId_, MakeHandle(path, kind), size,
                  key_, Completion(), std::move(control), Progress());
  }
  FullFileIndexer::CompletionCallback Completion() {
    // Atomic, because the completion can come on another thread than the one that waits for it.
    return [this](FullFileIndexer&) { completions_.fetch_add(1); };
  }
  FullFileIndexer::ProgressCallback Progress() {
    return [this](FullFileIndexer&, uint64_t bytes, bool whole) {
      // Hash jobs run on a pool of four workers, so reports can arrive at the same time and out of
      // file order.
      std::lock_guard lock(mutex_);
      hashJobs_.push_back(bytes);
      if (whole) ++wholeFlags_;
    };
  }
  bool WaitForCompletions(int count) {
    // Waits for at least count, so a surplus completion is not noticed here. Tests that care
    // compare completions_ with the exact number afterwards.
    return WaitFor([this, count] { return completions_.load() >= count; });
  }
  std::vector<uint64_t> HashJobs() {
    std::lock_guard lock(mutex_);
    // Copied under the lock and then sorted, because the order in which workers finish is not
    // fixed. It also puts the largest job last, where a test can read it with back().
    std::vector<uint64_t> sorted = hashJobs_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // Call this before a new independent run. Otherwise the old completion satisfies
  // WaitForCompletions(1) at once, and the test looks at an indexer that is still working.
  void ResetCounts() {
    completions_.store(0);
    std::lock_guard lock(mutex_);
    hashJobs_.clear();
    wholeFlags_ = 0;
  }

  // Both limits have everything back: no quota out or waiting, no buffer out
  // or waiting.
  void ExpectIdle() {
    // Meant for a point where no run is active, after a completion or during a pause. Quota or a
    // buffer kept by one run would be missing for the next one in the same test.
    EXPECT_TRUE(manager_->GetDiskLoadController()->IsIdle());
    EXPECT_TRUE(manager_->GetIndexingBufferPool().IsIdle());
  }

  // The finished indexer's digests and hash against the tools' on the same
  // file.
  void ExpectToolDigests(const FullFileIndexer& indexer, const std::string& path,
                         uint64_t pieceSize) {
    // Reads the file again, so it must still be there with the content that was indexed.
    const ToolDigests tools = DigestsByTools(path, pieceSize);
    const std::string pieces = PiecesOf(indexer.GetInfoDict());
    EXPECT_EQ(LowerHex(reinterpret_cast<const uint8_t*>(pieces.data()), pieces.size()),
              tools.pieces);
    EXPECT_EQ(LowerHex(indexer.GetHash().data(), indexer.GetHash().size()), tools.fileHash);
    const std::string dict(indexer.GetInfoDict().begin(), indexer.GetInfoDict().end());
    // In bencoding an integer stands between "i" and "e". Including the closing "e" keeps 32768
    // from matching a longer number that starts with the same digits.
    EXPECT_NE(dict.find("12:piece lengthi" + std::to_string(pieceSize) + "e"), std::string::npos)
        << dict.substr(0, 60);
  }

  // Not owned through this pointer: the destructor ends the manager's life with
  // SyncManager::Destroy.
  SyncManager* manager_;
  // Has to stay declared before diskIO_, since members are initialised in declaration order and
  // the disk service is constructed with this context.
  std::shared_ptr<RunContext> runContext_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<DiskIO> diskIO_;
  std::shared_ptr<ShareContext> share_;
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<JobActivityMonitor> monitor_;
  std::unique_ptr<RunningMessageThread> messageThread_;
  // Stays -1 until the constructor has created the drive. One test replaces it for a while with a
  // removed drive.
  int64_t driveId_ = -1;
  TempFolder folder_;
  std::atomic<int> completions_{0};
  // Protects hashJobs_ and wholeFlags_ while workers report progress.
  std::mutex mutex_;
  std::vector<uint64_t> hashJobs_;
  int wholeFlags_ = 0;
};

TEST_F(FullFileIndexerRun, EveryPieceDigestIsTheToolsDigestOfThatPiece) {
  struct Case {
    uint64_t size;
    uint64_t pieceSize;
    uint64_t reads;
  };
  // The sizes lie one below, on and one above the piece size and the 2 MiB read buffer, where a
  // wrong rounding would show. The reads are the size divided by 2097152, rounded up: 10485760
  // gives 5 and 100 MiB gives 50.
  const Case cases[] = {
      {1, 32768, 1},        {32767, 32768, 1},        {32768, 32768, 1},   {32769, 32768, 1},
      {2097151, 32768, 1},  {2097152, 32768, 1},      {2097153, 32768, 2},  // the second read holds
                                                                            // one byte
      {10485760, 32768, 5}, {100 * kMiB, 131072, 50},
  };
  for (const Case& c : cases) {
    const std::string path = folder_ / ("file" + std::to_string(c.size));
    // The size doubles as the seed, so the files also differ in content.
    WriteRandomFile(path, c.size, c.size);
    for (HandleKind kind : HandleKinds()) {
      SCOPED_TRACE(testing::Message() << c.size << " bytes, " << KindName(kind));
      ResetCounts();
      FullFileIndexer indexer;
      Start(indexer, path, c.size, kind);
      ASSERT_TRUE(WaitForCompletions(1));
      EXPECT_EQ(indexer.GetStatus().ToString(), "success");
      EXPECT_EQ(indexer.GetBytesIndexed(), c.size);
      // Rounds up without a remainder test: 32768 gives 32767 / 32768 + 1 = 1, and 32769 gives
      // 32768 / 32768 + 1 = 2.
      EXPECT_EQ(indexer.GetPieceCount(), (c.size - 1) / c.pieceSize + 1);
      EXPECT_EQ(indexer.IsAsync(), kind == HandleKind::kAsync);
      const std::vector<uint64_t> jobs = HashJobs();
      ASSERT_EQ(jobs.size(), c.reads);
      EXPECT_EQ(jobs.back(), std::min<uint64_t>(c.size, 2097152)) << "reads of the buffer size";
      EXPECT_GE(wholeFlags_, 1);
      ExpectToolDigests(indexer, path, c.pieceSize);
      EXPECT_FALSE(indexer.GetHandle()) << "the file is closed at the end";
      ExpectIdle();
    }
    ::unlink(path.c_str());
  }
}

TEST_F(FullFileIndexerRun, AReadBufferOffThePieceSizeIsCutToWholePieces) {
  // 3000000 rounds to 733 pages, which would start every later read inside
  // a 2 MiB piece.
  Set(TransferSettings::kFsIndexingReadBufferSize, "3000000");
  // Forces 2 MiB pieces. With the default minimum even a 100 MiB file gets pieces of just 131072
  // bytes.
  Set(TransferSettings::kTorrentMinPieceSize, "2097152");
  const uint64_t size = 20 * kMiB;
  const std::string path = folder_ / "twenty";
  WriteRandomFile(path, size, 20);
  for (HandleKind kind : HandleKinds()) {
    SCOPED_TRACE(KindName(kind));
    ResetCounts();
    LogCapture log(kDebugMask);
    FullFileIndexer indexer;
    Start(indexer, path, size, kind);
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_EQ(indexer.GetStatus().ToString(), "success");
    // 3002368 bytes hold one whole 2 MiB piece, so the buffer is cut to 2097152 and 20 MiB take
    // exactly ten reads.
    EXPECT_EQ(HashJobs(), std::vector<uint64_t>(10, 2097152));
    EXPECT_TRUE(log.Contains("buffer size: 2097152)"));
    ExpectToolDigests(indexer, path, 2097152);
    ExpectIdle();
  }
}

TEST_F(FullFileIndexerRun, StartAndCompleteLines) {
  const uint64_t size = 10485760;
  const std::string path = folder_ / "ten";
  WriteRandomFile(path, size, 10);
  {
    // The inner block ends this capture with its debug mask before the quiet one below begins.
    LogCapture log(kDebugMask);
    FullFileIndexer indexer;
    Start(indexer, path, size, HandleKind::kSync);
    ASSERT_TRUE(WaitForCompletions(1));

    char address[32];
    // The log's "%p": sixteen digits.
    std::snprintf(address, sizeof(address), "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&indexer)));
    const ByteVector& tag = key_->GetLogTag();
    // The prefix holds the address of this very indexer and the path, so a line from another
    // indexer cannot satisfy the checks.
    const std::string prefix = "FC[" + std::string(tag.begin(), tag.end()) + "] FullFileIndexer[" +
                               address + ", \"" + path + "\"]: ";
    char drive[32];
    std::snprintf(drive, sizeof(drive), "%llX", static_cast<unsigned long long>(driveId_));
    EXPECT_TRUE(log.Contains(prefix + "indexing started (disk ID: 0x" + drive +
                             ", file type: 1, size: 10485760, async I/O: false, max async I/O: 8, "
                             "buffer size: 2097152)"));
    EXPECT_TRUE(log.Contains(prefix + "indexing complete - success - duration: "));
    // The duration differs from run to run, so the text before and after it is matched separately.
    // The 320 pieces are 10485760 / 32768.
    EXPECT_TRUE(
        log.Contains(" ms, avg hash speed: <unknown>, file size: 10485760, hash piece size: "
                     "32768, hash pieces count: 320, hash: "));
    EXPECT_FALSE(log.Contains("abandoned"));
  }

  // Without the debug category a run that goes well writes nothing.
  LogCapture quiet;
  FullFileIndexer again;
  // Without this the first run's completion would still count, and the silence check could pass
  // before the second run has logged anything.
  ResetCounts();
  Start(again, path, size, HandleKind::kSync);
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_FALSE(quiet.Contains("FullFileIndexer"));
}

TEST_F(FullFileIndexerRun, TruncationDuringIndexingIsASizeChange) {
  const uint64_t size = 10485760;
  const std::string path = folder_ / "shrinks";
  for (HandleKind kind : HandleKinds()) {
    SCOPED_TRACE(KindName(kind));
    // Written anew for each handle kind, because the previous round left the file truncated.
    WriteRandomFile(path, size, 3);
    ResetCounts();
    LogCapture log(kDebugMask);
    FullFileIndexer indexer;
    // The first question comes before the first read, so the file is already 3145733 bytes long
    // when reading begins, while the indexer was told 10485760. The first 2 MiB can still be read
    // in full; the shortage appears in the second read. Later questions cut to the same length and
    // change nothing.
    Start(indexer, path, size, kind, [&path](FullFileIndexer&) {
      static_cast<void>(::truncate(path.c_str(), 3 * kMiB + 5));
      return FullFileIndexer::kGoOn;
    });
    ASSERT_TRUE(WaitForCompletions(1));
    const FullFileIndexer::Status status = indexer.GetStatus();
    EXPECT_EQ(status.GetCode(), FullFileIndexer::Status::kSizeChanged);
    EXPECT_TRUE(
        log.Contains("indexing complete - error: 0x80000005 (file: 0, oplock: 0x0): file "
                     "size changed during indexing"));
    // A failed run hands out no partial result, so neither hash nor dictionary may be filled.
    EXPECT_TRUE(indexer.GetHash().empty());
    EXPECT_TRUE(indexer.GetInfoDict().empty());
    ExpectIdle();
  }
}

TEST_F(FullFileIndexerRun, PauseAtTheFirstQuestionThenResumeFromTheStart) {
  const uint64_t size = 2097153;
  const std::string path = folder_ / "paused";
  WriteRandomFile(path, size, 7);
  for (HandleKind kind : HandleKinds()) {
    SCOPED_TRACE(KindName(kind));
    ResetCounts();
    LogCapture log(kDebugMask);
    FullFileIndexer indexer;
    Start(indexer, path, size, kind, [](FullFileIndexer&) { return FullFileIndexer::kPause; });
    // No wait is needed here. The first question is asked inside Start, and with nothing in flight
    // the pause completes right there.
    EXPECT_EQ(completions_.load(), 1) << "completed before Start returned";
    EXPECT_TRUE(indexer.GetStatus().IsPaused());
    EXPECT_TRUE(log.Contains("indexing paused - file size: 2097153, 0% indexed"));
    EXPECT_TRUE(HashJobs().empty()) << "nothing read";
    const std::shared_ptr<SyncHandle> handle = indexer.GetHandle();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->IsOpen()) << "the file stays open across the pause";
    // Remembered to prove that Resume goes on with this open file and does not open the path a
    // second time.
    const int64_t descriptor = handle->GetDescriptor();
    // A paused run keeps its file open but holds neither disk quota nor a buffer, so it does not
    // hold up other runs.
    ExpectIdle();

    int64_t descriptorWhileRunning = -1;
    // Resume takes its own set of callbacks, so the control that answered with a pause is not
    // asked again.
    indexer.Resume(
        Completion(),
        [&descriptorWhileRunning](FullFileIndexer& self) {
          descriptorWhileRunning = self.GetHandle()->GetDescriptor();
          return FullFileIndexer::kGoOn;
        },
        Progress());
    // Waits for two because the pause already counted as one completion and the counters were not
    // reset in between.
    ASSERT_TRUE(WaitForCompletions(2));
    EXPECT_TRUE(log.Contains("indexing resumed"));
    EXPECT_EQ(indexer.GetStatus().ToString(), "success");
    EXPECT_EQ(descriptorWhileRunning, descriptor) << "the same open file";
    EXPECT_EQ(HashJobs(), (std::vector<uint64_t>{1, 2097152})) << "read from offset 0";
    ExpectToolDigests(indexer, path, 32768);
    ExpectIdle();
  }
}

TEST_F(FullFileIndexerRun, ACancelCompletesOnceAfterTheWorkInFlight) {
  const uint64_t size = 10485760;
  const std::string path = folder_ / "cancelled";
  WriteRandomFile(path, size, 11);
  for (HandleKind kind : HandleKinds()) {
    SCOPED_TRACE(KindName(kind));
    ResetCounts();
    LogCapture log(kDebugMask);
    // Declared before the indexer, so it is destroyed after it and the callback's reference stays
    // valid for the indexer's whole life.
    std::atomic<int> questions{0};
    FullFileIndexer indexer;
    // The third question comes after two reads, whose hash jobs are queued.
    Start(indexer, path, size, kind, [&questions](FullFileIndexer&) {
      // fetch_add returns the value before the addition: the questions see 0, 1 and 2, and the
      // third is the first to cancel.
      return questions.fetch_add(1) < 2 ? FullFileIndexer::kGoOn : FullFileIndexer::kCancel;
    });
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(indexer.GetStatus().IsCancelled());
    EXPECT_EQ(questions.load(), 3) << "no question after the cancel";
    EXPECT_EQ(CountLines(log, "indexing cancelled"), 1u);
    if (kind == HandleKind::kSync) {
      // Both reads done before the cancel were hashed before the completion.
      EXPECT_EQ(indexer.GetBytesIndexed(), 2 * 2097152u);
    } else {
      // How many asynchronous reads are hashed before the cancel depends on timing, but the count
      // moves in whole reads of 2 MiB.
      EXPECT_EQ(indexer.GetBytesIndexed() % 2097152, 0u);
    }
    EXPECT_TRUE(indexer.GetHash().empty());
    EXPECT_FALSE(indexer.GetHandle());
    ExpectIdle();
    // Checked again after the limits are back, so that a second completion from work that ended
    // late would be seen.
    EXPECT_EQ(completions_.load(), 1);
  }
}

TEST_F(FullFileIndexerRun, DestroyingAPausedIndexerAbandonsItsRun) {
  const std::string path = folder_ / "left";
  WriteRandomFile(path, 5000, 5);
  LogCapture log(kDebugMask);
  // Lives outside the block so that the handle can still be examined once the indexer is gone.
  std::shared_ptr<SyncHandle> handle;
  {
    FullFileIndexer indexer;
    Start(indexer, path, 5000, HandleKind::kSync,
          [](FullFileIndexer&) { return FullFileIndexer::kPause; });
    handle = indexer.GetHandle();
    ASSERT_TRUE(handle && handle->IsOpen());
    EXPECT_FALSE(log.Contains("abandoned"));
  }
  EXPECT_TRUE(log.Contains(
      "indexing complete - indexing paused - indexing wasn't resumed and was abandoned"));
  // The test still holds a reference, so the file was not closed by the handle's own destruction
  // but by the indexer giving up the run.
  EXPECT_FALSE(handle->IsOpen()) << "the file was closed";
  ExpectIdle();
}

TEST_F(FullFileIndexerRun, ALockBreakClosesTheFileAndItsStatusStays) {
  const uint64_t size = 10485760;
  const std::string path = folder_ / "locked";
  WriteRandomFile(path, size, 13);
  LogCapture log(kDebugMask);
  std::atomic<int> questions{0};
  FullFileIndexer indexer;
  Start(indexer, path, size, HandleKind::kSync, [&questions, &path](FullFileIndexer& self) {
    // The break arrives at the second question, after a read has been allowed. The callback still
    // answers kGoOn, so it is the break and not the answer that ends the run, and the status it
    // set must survive until the completion.
    if (questions.fetch_add(1) == 1) self.OnOppLockBroken(path);
    return FullFileIndexer::kGoOn;
  });
  ASSERT_TRUE(WaitForCompletions(1));
  EXPECT_EQ(indexer.GetStatus().GetCode(), FullFileIndexer::Status::kOplockBroken);
  EXPECT_EQ(questions.load(), 2) << "no read after the break";
  EXPECT_EQ(CountLines(log, "indexing interrupted - error: 0x80000002"), 1u);
  EXPECT_TRUE(
      log.Contains("indexing complete - error: 0x80000002 (file: 0, oplock: 0x0): oplock "
                   "broken"));
  ExpectIdle();
}

TEST_F(FullFileIndexerRun, RunsThatCannotStartOrReadFail) {
  const std::string present = folder_.Write("present", std::string(5000, 'x'));
  struct Case {
    const char* name;
    std::string path;
    uint64_t size;
    bool missingDrive;
    int32_t code;
    int fileError;
    const char* line;
  };
  // The rows fail at different stages: at opening, at computing the piece size, and at the first
  // read. The second one reports kOpenFailed without a system error, because the file exists and
  // the given size of 0 is what stops it. In the third the read covers 8192 bytes for a file of
  // 5000, two whole pages of 4096.
  const Case cases[] = {
      // An asynchronous handle gets its own lock: its reads end on other threads.
      {"missing file", folder_ / "missing", 10, false, FullFileIndexer::Status::kOpenFailed, ENOENT,
       "oplock: sync) - error: 0x80000003 (file: 2, oplock: 0x0): failed to open file for "
       "indexing"},
      {"empty file", present, 0, false, FullFileIndexer::Status::kOpenFailed, 0,
       "initialize hasher (file size: 0, min piece size: 32768, max piece size: 2097152, policy: "
       "0) - error: piece size calculation failed"},
      // The drive's pool is gone: the read that was never queued fails the run.
      {"drive without a pool", present, 5000, true, FullFileIndexer::Status::kReadFailed, ECANCELED,
       "read file (offset: 0, size: 8192) - error: 0x80000004 (file: 125, oplock: 0x0): failed to "
       "read file"},
  };
  for (const Case& c : cases) {
    for (HandleKind kind : HandleKinds()) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << KindName(kind));
      ResetCounts();
      // Captures without the debug mask, since failure lines have to appear with default logging.
      LogCapture log;
      const int64_t drive = driveId_;
      if (c.missingDrive) {
        // Creating a drive and removing it at once gives an identifier that was valid but has no
        // threads behind it any more.
        driveId_ = diskIO_->CreateDriveId(1, false);
        diskIO_->RemoveDrive(driveId_);
      }
      FullFileIndexer indexer;
      Start(indexer, c.path, c.size, kind);
      // Put back before the next row, which needs a working drive.
      driveId_ = drive;
      // ENOENT singles out the missing file, the one row in which opening the file is what fails.
      if (c.fileError == ENOENT) {
        EXPECT_TRUE(log.Contains(std::string("open file (unbufferd I/O: false, thread-safe: ") +
                                 (kind == HandleKind::kAsync ? "true" : "false")));
      }
      ASSERT_TRUE(WaitForCompletions(1));
      EXPECT_EQ(completions_.load(), 1);
      const FullFileIndexer::Status status = indexer.GetStatus();
      EXPECT_EQ(status.GetCode(), c.code);
      EXPECT_EQ(status.GetFileError().system_error, c.fileError);
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
      EXPECT_FALSE(indexer.GetHandle());
      ExpectIdle();
    }
  }
}

TEST_F(FullFileIndexerRun, ABufferThePoolCannotAllocateFailsTheRead) {
  // A maximum piece size of -1 reads as the largest number: the buffer is
  // the whole file, more than the shared buffer pool hands out.
  Set(TransferSettings::kTorrentMaxPieceSize, "-1");
  const uint64_t size = uint64_t{5} << 30;
  const std::string path = folder_ / "sparse";
  std::string output;
  // truncate makes a sparse file, so 5 GiB of size take almost no disk space. The content does not
  // matter, because the run fails before it reads anything.
  ASSERT_EQ(RunCommand("truncate -s " + std::to_string(size) + " '" + path + "'", &output), 0);
  for (HandleKind kind : HandleKinds()) {
    SCOPED_TRACE(KindName(kind));
    ResetCounts();
    LogCapture log;
    FullFileIndexer indexer;
    Start(indexer, path, size, kind);
    ASSERT_TRUE(WaitForCompletions(1));
    const FullFileIndexer::Status status = indexer.GetStatus();
    EXPECT_EQ(status.GetCode(), FullFileIndexer::Status::kReadFailed);
    EXPECT_EQ(status.GetFileError().system_error, ENOMEM);
    EXPECT_TRUE(log.Contains("read file (offset: 0, size: " + std::to_string(size) +
                             ") - error: 0x80000004 (file: 12, oplock: 0x0): failed to read file"));
    // The failure has to come before any data was hashed, and the idle check then shows that the
    // refused buffer left no quota behind.
    EXPECT_TRUE(HashJobs().empty());
    ExpectIdle();
  }
}

TEST_F(FullFileIndexerRun, UnbufferedReadsBypassTheCache) {
  // Switches the process-wide setting on for this test and restores the old value at the end of
  // the scope, even if an assertion leaves early.
  const ScopedStore<bool> unbuffered(CoreSettings().unbuffered_io, true);
  // A file system without direct I/O reads through the cache.
  const bool direct = ProbeDirectIo(folder_.Path()).opens;
  share_->probes = std::make_shared<FSProbesController>();
  share_->probes->Set(FSProbesController::kUnbufferedIo, 1);
  const std::string path = folder_ / "direct";
  // None of the sizes is a multiple of 4096, while direct reads work in whole blocks. The last
  // read therefore always asks for more than the file holds, and the surplus must not get into the
  // digests.
  for (uint64_t size : {uint64_t{1}, uint64_t{32769}, uint64_t{2097153}}) {
    WriteRandomFile(path, size, size);
    for (HandleKind kind : HandleKinds()) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << KindName(kind));
      ResetCounts();
      std::string flags;
      FullFileIndexer indexer;
      Start(indexer, path, size, kind, [&flags](FullFileIndexer& self) {
        const std::string info =
            "/proc/self/fdinfo/" + std::to_string(self.GetHandle()->GetDescriptor());
        // The flags must be read while the run is on, since the indexer gives up its handle at the
        // end. The first question is early enough, and later ones leave the text alone.
        if (flags.empty()) flags = ReadFileText(info);
        return FullFileIndexer::kGoOn;
      });
      ASSERT_TRUE(WaitForCompletions(1));
      EXPECT_EQ(indexer.GetStatus().ToString(), "success");
      // fdinfo prints the open flags in octal; O_DIRECT is 040000.
      const size_t at = flags.find("flags:");
      // Has to be fatal: without the label the position would be npos and the substring below
      // would start at a meaningless place.
      ASSERT_NE(at, std::string::npos) << flags;
      const unsigned long openFlags = std::stoul(flags.substr(at + 6), nullptr, 8);
      // Compares with what the probe found and not simply with true, so the test also holds on a
      // file system that refuses direct I/O.
      EXPECT_EQ((openFlags & O_DIRECT) != 0, direct) << flags;
      ExpectToolDigests(indexer, path, 32768);
      ExpectIdle();
    }
  }
}

}  // namespace

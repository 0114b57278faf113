/*
 * Streams real files through the piece-reading job and checks both what its callback receives and
 * what the storage was asked for. SetUp replaces the share's bridge with one whose handles note
 * opens and read lengths before passing the call on. Stream queues a job, gathers its callbacks
 * until one answers false, and returns a copy of the list once the controller is idle. The list
 * and the finished flag are touched on the core thread, while the log has its own mutex.
 */
#include "fs/jobs/LocalCopyReadJob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/Handle.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// What the storage saw of the reads: opens and the lengths asked for.
struct PieceReadLog {
  // Held for every write to the two fields below and while the tests compare them.
  std::mutex mutex;
  int opens = 0;
  // Lengths as requested, in bytes, not as returned, so an entry can be larger than what was left
  // in the file.
  std::vector<uint32_t> asked;
};

// Differs from the real bridge only in the handles it creates. They all share one log, so opens
// adds up over every handle of a test.
class PieceReadBridge final : public FSBridgeImpl {
 public:
  class LoggingHandle final : public FileHandle {
   public:
    LoggingHandle(std::string path, std::shared_ptr<PieceReadLog> log)
        : FileHandle(std::move(path)), log_(std::move(log)) {}
    using FileHandle::Read;
    bool Open(int32_t openMode, bool unbuffered, int32_t extraOpenFlags, uint32_t attributes,
              bool executable) override {
      {
        // The lock covers just the counter and is released before the real open. Counting first
        // means that a failed open is counted too.
        std::lock_guard<std::mutex> lock(log_->mutex);
        ++log_->opens;
      }
      return FileHandle::Open(openMode, unbuffered, extraOpenFlags, attributes, executable);
    }
    uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override {
      {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->asked.push_back(length);
      }
      return FileHandle::ReadAsync(buffer, length, offset, result);
    }

   private:
    std::shared_ptr<PieceReadLog> log_;
  };

  PieceReadBridge(const std::string& root, std::shared_ptr<PieceReadLog> log)
      : FSBridgeImpl(root), log_(std::move(log)) {}
  // The requested type is ignored: whatever is asked for, the caller gets a logging file handle.
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t /*type*/) const override {
    return std::make_shared<LoggingHandle>(path, log_);
  }

 private:
  std::shared_ptr<PieceReadLog> log_;
};

// One callback as the requester saw it.
struct PieceSeen {
  uint64_t offset;
  bool hasBuffer;
  // 0 when the callback came without a buffer.
  uint64_t length;
  std::string hashHex;
  int systemError;
};

// Writes the high four bits of each byte first, so 0x0a becomes "0a"; a length of 0 gives an empty
// string.
std::string PieceTestHex(const uint8_t* data, size_t length) {
  static const char* kDigits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

// The fixture's key hashes with SHA-256.
std::string Sha256Hex(const std::string& bytes) {
  const std::unique_ptr<BaseHash> digest = CreateSha2();
  digest->Update(bytes.data(), bytes.size());
  uint8_t out[32];
  EXPECT_TRUE(digest->Final(out, sizeof(out)));
  return PieceTestHex(out, sizeof(out));
}

class ReadFilePieceJobTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.OnCore([&](SyncFilesController& c) {
      // The expected digests come from Sha256Hex, so a fixture key with this other algorithm stops
      // the test here instead of showing up as digest mismatches.
      ASSERT_NE(c.GetShare().key->GetHashingAlgo(), 1);
      c.GetShare().bridge = std::make_shared<PieceReadBridge>(fixture_.Root(), log_);
    });
  }
  // Runs a stream over path in pieces of 4096 bytes; onPiece runs in each
  // callback (core thread) and answers whether to go on.
  std::vector<PieceSeen> Stream(const std::string& path,
                                const std::function<bool(const PieceSeen&)>& onPiece,
                                ReadFilePieceJob::Context** context = nullptr) {
    // The callback holds its own references to the list and the flag, so they live as long as the
    // job does, whatever Stream is doing.
    auto seen = std::make_shared<std::vector<PieceSeen>>();
    auto done = std::make_shared<bool>(false);
    fixture_.OnCore([&](SyncFilesController& c) {
      auto job = std::make_unique<ReadFilePieceJob>(
          path, 4096,
          [seen, done, onPiece](uint64_t offset, std::shared_ptr<DiskBuffer> piece,
                                const ByteVector& hash, const ErrorInfo& error) {
            PieceSeen one{offset, piece != nullptr, piece != nullptr ? piece->Size() : 0,
                          PieceTestHex(hash.data(), hash.size()), error.system_error};
            seen->push_back(one);
            const bool more = onPiece(one);
            if (!more) *done = true;
            return more;
          },
          &c);
      // Taken before the move below empties the pointer, and before the job is queued, so the
      // caller's first callback can already use it.
      if (context != nullptr) *context = job->GetContext();
      c.QueueEntryJob(std::move(job));
    });
    EXPECT_TRUE(WaitFor([&] {
      bool finished = false;
      // The flag is a plain bool, which works because it is both set and read on the core thread.
      fixture_.OnCore([&](SyncFilesController&) { finished = *done; });
      return finished;
    }));
    // The flag is set from inside the callback, while the job is still running. Waiting for idle
    // lets the job end, so a callback after the refusal would still appear in the returned list.
    EXPECT_TRUE(fixture_.WaitIdle());
    std::vector<PieceSeen> copy;
    fixture_.OnCore([&](SyncFilesController&) { copy = *seen; });
    return copy;
  }

  ScanFolderFixture fixture_;
  std::shared_ptr<PieceReadLog> log_ = std::make_shared<PieceReadLog>();
};

// A file of two and a half pieces: each piece with its digest, the last
// shorter with a read of whole pages asked for; the file stays open.
TEST_F(ReadFilePieceJobTest, ReadsEachPieceWithItsDigest) {
  std::string bytes;
  // 4096 is not a multiple of 23, so the pieces differ: they start with 'a', 'c' and 'e', and a
  // piece read from the wrong offset gets another digest.
  for (int i = 0; i < 10000; ++i) bytes += static_cast<char>('a' + i % 23);
  const std::string path = fixture_.Path("copy.bin");
  ASSERT_TRUE(WriteFileText(path, bytes));
  // Offsets 0 and 4096 go on because 4096 and 8192 are below 10000; at 8192 the sum is 12288 and
  // the stream stops.
  const std::vector<PieceSeen> seen =
      Stream(path, [](const PieceSeen& piece) { return piece.offset + 4096 < 10000; });
  ASSERT_EQ(seen.size(), 3u);
  const uint64_t lengths[] = {4096, 4096, 1808};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].offset, i * 4096);
    EXPECT_TRUE(seen[i].hasBuffer);
    EXPECT_EQ(seen[i].length, lengths[i]);
    EXPECT_EQ(seen[i].hashHex, Sha256Hex(bytes.substr(i * 4096, lengths[i])));
    EXPECT_EQ(seen[i].systemError, 0);
  }
  std::lock_guard<std::mutex> lock(log_->mutex);
  EXPECT_EQ(log_->opens, 1);
  EXPECT_EQ(log_->asked, (std::vector<uint32_t>{4096, 4096, 4096}));
}

// Each way a stream fails still reaches the requester: a file cut short
// meanwhile (error 2, no buffer), one that cannot be opened (one callback
// with its error), and a job dropped unrun (offset 0, nothing else).
TEST_F(ReadFilePieceJobTest, EveryFailureReachesTheCallback) {
  const std::string path = fixture_.Path("short.bin");
  ASSERT_TRUE(WriteFileText(path, std::string(10000, 'x')));
  // The file is cut while the first piece is being delivered. Of the second piece's 4096 bytes
  // only 5000 - 4096 = 904 remain, and it is reported as an error, which ends the stream.
  std::vector<PieceSeen> seen = Stream(path, [&](const PieceSeen& piece) {
    if (piece.offset == 0) {
      EXPECT_EQ(truncate(path.c_str(), 5000), 0);
    }
    return piece.systemError == 0;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].hasBuffer);
  EXPECT_FALSE(seen[1].hasBuffer);
  EXPECT_EQ(seen[1].systemError, ENOENT);
  EXPECT_EQ(seen[1].hashHex, "");

  seen = Stream(fixture_.Path("missing.bin"), [](const PieceSeen&) { return false; });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hasBuffer);
  EXPECT_EQ(seen[0].systemError, ENOENT);

  int calls = 0;
  PieceSeen dropped{};
  fixture_.OnCore([&](SyncFilesController& c) {
    // Built on the stack and never queued, so the callback comes when the job is destroyed at the
    // end of the lambda. The captured counters are declared outside and outlive it.
    ReadFilePieceJob job(
        path, 4096,
        [&](uint64_t offset, std::shared_ptr<DiskBuffer> piece, const ByteVector& hash,
            const ErrorInfo& error) {
          ++calls;
          // The hash is converted with length 0, so the record says nothing about it; the check on
          // the next line looks at the hash itself.
          dropped = {offset, piece != nullptr, 0, PieceTestHex(hash.data(), 0), error.system_error};
          EXPECT_TRUE(hash.empty());
          EXPECT_FALSE(error.IsError());
          return true;
        },
        &c);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped.offset, 0u);
  EXPECT_FALSE(dropped.hasBuffer);
}

// A broken lock closes the file; the next piece opens it again and reads on.
TEST_F(ReadFilePieceJobTest, ABrokenLockReopensTheFile) {
  const std::string path = fixture_.Path("locked.bin");
  ASSERT_TRUE(WriteFileText(path, std::string(8192, 'y')));
  ReadFilePieceJob::Context* context = nullptr;
  const std::vector<PieceSeen> seen = Stream(
      path,
      [&](const PieceSeen& piece) {
        // Breaks the lock from within the first callback, between the two pieces of the 8192-byte
        // file. Answering true only at offset 0 lets the second piece be read and then ends the
        // stream.
        if (piece.offset == 0) context->OnOppLockBroken(path);
        return piece.offset == 0;
      },
      &context);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].hasBuffer);
  EXPECT_EQ(seen[1].hashHex, Sha256Hex(std::string(4096, 'y')));
  std::lock_guard<std::mutex> lock(log_->mutex);
  // One open for the first piece and one for the piece after the break.
  EXPECT_EQ(log_->opens, 2);
}

}  // namespace

#include "fs/FullFileIndexer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "core/RunContext.h"
#include "core/TransferSettings.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

// A run context with the agent's defaults, the given integer settings set on
// its own level.
std::shared_ptr<RunContext> ContextWith(
    std::initializer_list<std::pair<uint64_t, const char*>> values) {
  auto context = std::make_shared<RunContext>();
  for (const auto& [index, text] : values) {
    EXPECT_TRUE(context->settings->SetValueFromText(index, text)) << index << " = " << text;
  }
  return context;
}

TEST(FullFileIndexerPieceSize, FromTheSettingsUnderBothPolicies) {
  struct Case {
    const char* policy;
    uint64_t size;
    uint64_t pieceSize;
    uint64_t pieceCount;
  };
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
  EXPECT_EQ(FullFileIndexer::CalcPieceSizeByPolicy(32768, 1024, 0, kGiB), 32768u)
      << "explicit values: the maximum is taken as given";
}

TEST(FullFileIndexerPieceSize, StoredPieceCounts) {
  struct Case {
    uint64_t size;
    uint64_t count;
    uint64_t pieceSize;
    bool valid;
  };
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
  const Case cases[] = {
      {"2097152", "2097152", 2097152},    {"100000", "2097152", 2097152},  // never below the
                                                                           // largest piece
      {"3000000", "2097152", 733 * 4096}, {"3000000", "4194304", 4194304}, {"4097", "1024", 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requested << ", maximum " << c.maximum);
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
    const Status copy = status;
    EXPECT_EQ(copy.ToString(), c.text);
    EXPECT_EQ(copy.GetOkFlag(), c.ok);
  }
  EXPECT_EQ(Status(Status::kSizeChanged, {}, {}).GetErrorIndex(), 5u);
  EXPECT_TRUE(Status(Status::kCancelled, {}, {}).IsCancelled());
  EXPECT_TRUE(Status(Status::kPaused, {}, {}).IsPaused());
  EXPECT_FALSE(Status().IsOk()) << "a run not started";
}

TEST(FullFileIndexerStatus, ResetAndAssignSetTheOkFlagRegardlessOfTheTest) {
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
  Status copy(Status::kSuccess, {}, {});
  copy = status;
  EXPECT_TRUE(copy.IsNotOkFlag());
  EXPECT_EQ(copy.ToString(), status.ToString());
}

}  // namespace

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "util/StringSerializable.h"

class RunContext;

// How a file is cut into pieces for hashing and transfer, and the outcome of
// one indexing run. The piece-size rules are pure functions of their
// arguments and the settings they read; any thread.
class FullFileIndexer {
 public:
  // The outcome of one indexing run: a status code (negative codes are
  // failures), the error of opening or reading the file and the error of its
  // opportunistic lock. A value; its owner copies it under its own lock.
  class Status : public StringSerializable {
   public:
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kPaused = 1;
    static constexpr int32_t kFailure = INT32_MIN;
    static constexpr int32_t kCancelled = kFailure | 1;
    static constexpr int32_t kOplockBroken = kFailure | 2;
    static constexpr int32_t kOpenFailed = kFailure | 3;
    static constexpr int32_t kReadFailed = kFailure | 4;
    static constexpr int32_t kSizeChanged = kFailure | 5;
    static constexpr int32_t kHashFailed = kFailure | 6;
    static constexpr int32_t kFinalizeFailed = kFailure | 7;

    // A run not started yet.
    Status() : Status(kFailure, {}, {}) {}
    Status(int32_t code, const ErrorInfo& fileError, const ErrorInfo& oplockError);

    // An OK state without errors, the ok flag set.
    void Reset(int32_t code);
    // Stores the three; the ok flag goes false whatever they are.
    void Assign(int32_t code, const ErrorInfo& fileError, const ErrorInfo& oplockError);

    // The code is not negative and neither error carries an error; the ok
    // flag is not looked at.
    bool IsOk() const;
    bool IsError() const { return !IsOk(); }
    // The OK test cached at construction or Reset, which the indexer reads
    // without its lock to decide quickly whether to go on.
    bool GetOkFlag() const { return okFlag_; }
    bool IsNotOkFlag() const { return !okFlag_; }
    int32_t GetCode() const { return code_; }
    uint32_t GetErrorIndex() const { return static_cast<uint32_t>(code_) & 0x7FFFFFFF; }
    bool IsCancelled() const { return code_ == kCancelled; }
    bool IsPaused() const { return code_ == kPaused; }
    const ErrorInfo& GetFileError() const { return fileError_; }
    const ErrorInfo& GetOplockError() const { return oplockError_; }

    // "success" or "indexing paused" when OK; else
    // "error: 0x%X (file: %u, oplock: 0x%X): <failure name>".
    std::string ToString() const override;

   private:
    bool okFlag_;
    int32_t code_;
    ErrorInfo fileError_;
    ErrorInfo oplockError_;
  };

  // The largest piece a stored piece count may imply.
  static constexpr uint64_t kMaxValidPieceSize = 33554432;

  // The piece size for indexing a file of size bytes under the run context's
  // torrent_min_piece_size, torrent_max_piece_size and
  // torrent_piece_size_policy.
  static uint64_t CalcPieceSizeFromSettings(const RunContext& runContext, uint64_t size);
  // The same rule with explicit values: policy 1 takes the square-root rule,
  // any other the count rule (about 1024 pieces at most). The result is a
  // power of two of at least 1024; a maximum that is not a power of two is
  // exceeded up to the next one.
  static uint64_t CalcPieceSizeByPolicy(uint64_t minimum, uint64_t maximum, int32_t policy,
                                        uint64_t size);
  // The piece size of a file of size bytes in count pieces (0 counts as 1):
  // the smallest power of two of at least 1024 that is not below size / count
  // rounded up.
  static uint64_t CalcPieceSize(uint64_t size, uint64_t count);
  // Whether count is the number of pieces a file of size bytes has: count
  // pieces of CalcPieceSize cover it exactly that many times, and that piece
  // size is not above maxPieceSize.
  static bool IsValidPieceCount(uint64_t size, uint64_t count,
                                uint64_t maxPieceSize = kMaxValidPieceSize);
  // The pieces of pieceSize bytes that a file of size bytes (at least 1) has.
  static uint64_t CalcPieceCount(uint64_t size, uint64_t pieceSize);
  // The smallest power of two of at least 1024 and at least bytes.
  static uint64_t RoundUpPieceSize(uint64_t bytes);
  // The size of one read buffer of the indexer: fs_indexing_read_buffer_size
  // rounded up to whole pages, but never below the largest piece the
  // settings allow.
  static uint64_t CalcBufferSize(const RunContext& runContext);
};

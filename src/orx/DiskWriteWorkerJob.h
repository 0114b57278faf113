#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "fs/Worker.h"
#include "orx/DiskWriteTestParams.h"

class DiskIO;
class DiskWriteTestStatus;
class JobWriteStats;
class TestFile;
class TestFileManager;
class TestFolder;
class TransferSettings;

// The block of random data a writer writes again and again; shared by the
// writer's steps, one step in flight at a time. The data is no secret: the
// generator only keeps storage layers from recognising repeated blocks.
class RandomBuf {
 public:
  // Unbuffered tests get a buffer aligned to 4096 bytes.
  static constexpr uint64_t kAlignment = 4096;

  RandomBuf(uint64_t size, bool aligned, uint64_t alignment = kAlignment);
  virtual ~RandomBuf();
  RandomBuf(const RandomBuf&) = delete;
  RandomBuf& operator=(const RandomBuf&) = delete;

  // Fills the block from an MT19937 seeded by the system's random device.
  void Fill();
  // The same with a given seed: little-endian 32-bit outputs, then the low
  // byte of one output for each remaining byte.
  void FillWithSeed(uint32_t seed);
  // Moves every byte one place to the front and appends (first + 0x61) mod
  // 256, so successive blocks differ. The block is not moved for it: it is a
  // window that slides one byte along the buffer, and only once every
  // kWindow rotations is it moved back to the buffer's start.
  void Rotate();

  // The block: at the aligned start when asked for, then one byte further on
  // with each rotation until the block is moved back.
  uint8_t* Data() const { return data_ == nullptr ? nullptr : data_ + offset_; }
  uint64_t Size() const { return size_; }

  // Rotations between two moves of the block.
  static constexpr uint64_t kWindow = 4096;

 private:
  // Writes the bytes after the block: the block's first tail_ bytes, each
  // plus 0x61, which is what the rotations append.
  void FillTail();

  uint8_t* data_ = nullptr;
  uint8_t* storage_ = nullptr;
  uint64_t size_;
  // The bytes after the block, as many as the window slides.
  uint64_t tail_;
  uint64_t offset_ = 0;
  bool aligned_;
  uint64_t alignment_;
};

// One step of a disk write test: the preparation (state 1, makes the test
// folder and checks free space) or one block of a writer (a chain of these
// steps, each queued by the completion of the one before). Execute runs on a
// disk thread of the test's drive, Complete on the core thread; a writer has
// at most one step in flight, so its fields need no lock.
class DiskWriteWorkerJob : public Worker::Job {
 public:
  enum State : int32_t {
    kPrepare = 1,
    kNextFile = 2,
    kWriting = 3,
    kCancelled = 5,
    kDone = 6,
    kMaxBytes = 7,
    kMaxTime = 8,
    kMaxFiles = 9,
  };
  // One write of a whole file (block size 0) is done in pieces of at most
  // this many bytes from a buffer of that size.
  static constexpr uint64_t kMaxWriteBytes = 64ULL << 20;

  DiskWriteWorkerJob(int32_t writerIndex, int32_t state, std::shared_ptr<RandomBuf> data,
                     std::shared_ptr<DiskWriteTestStatus> status,
                     std::shared_ptr<JobWriteStats> stats,
                     std::shared_ptr<TestFileManager> fileManager, std::shared_ptr<DiskIO> diskIO,
                     int64_t driveKey, std::shared_ptr<const TransferSettings> settings,
                     const DiskWriteTestParams& params, std::string requestedPath);
  // The successor step: the writer's whole state; the job part afresh.
  DiskWriteWorkerJob(const DiskWriteWorkerJob& other);
  ~DiskWriteWorkerJob() override;

  // The size of a writer's buffer for the parameters.
  static uint64_t BufferSize(const DiskWriteTestParams& params);

  // Whether a test of maxTestBytes fits in available bytes leaving reserve:
  // true, or true with a space-limit message and the allowed bytes set, or
  // false with the error message added.
  static bool CheckSpace(uint64_t total, uint64_t available, uint64_t reserve,
                         uint64_t maxTestBytes, const std::string& basePath, JobWriteStats& stats);

  // Makes a writer job in state 2 ready: true when it has a file to write
  // (state 3); false when it must not run (stopped, or no file left).
  bool OpenNextFile();

  bool Execute() override;
  bool Complete() override;
  const char* GetName() const override { return "DiskWriteWorkerJob"; }
  int32_t GetWorkKind() const override { return isPrepare_ ? 1 : 8; }

  int32_t GetState() const { return state_; }

 private:
  void Prepare();
  // False when the test cannot start (the error message added).
  bool CheckFreeSpace(int32_t bridgeKind, const std::string& basePath);
  // The preparation failed after making the test folder: it goes, and its
  // note with it.
  void RemoveFailedFolder(const std::string& folderPath, const std::string& note);
  void WriteStep();
  void CloseFile();

  int32_t writerIndex_;
  int32_t state_;
  std::shared_ptr<RandomBuf> data_;
  std::shared_ptr<DiskWriteTestStatus> status_;
  std::shared_ptr<JobWriteStats> stats_;
  std::shared_ptr<TestFileManager> fileManager_;
  std::shared_ptr<TestFolder> folder_;
  std::shared_ptr<TestFile> file_;
  std::shared_ptr<DiskIO> diskIO_;
  int64_t driveKey_;
  uint64_t stepBytes_ = 0;
  uint64_t stepWrites_ = 0;
  uint64_t filePos_ = 0;
  bool fileOpened_ = false;
  // The step found no bytes left to take: the test's limit or the reserve.
  bool bytesSpent_ = false;
  int64_t writeStart_;
  int64_t writeEnd_;
  bool isPrepare_;
  std::shared_ptr<const TransferSettings> settings_;
  DiskWriteTestParams params_;
  std::string requestedPath_;
};

// Whatever the settings say, a test leaves this share of its drive free, up
// to the bytes below.
constexpr uint64_t kDiskWriteLeastReservePercent = 5;
constexpr uint64_t kDiskWriteLeastReserveBytes = 256ULL << 20;

// The free space a test must leave: the largest of the percentage (clamped to
// 0 to 100; a text that is no number counts as 0) of the total, the
// gigabytes and the least reserve above.
uint64_t DiskWriteSpaceReserve(const std::string& percentText, int64_t gigabytes, uint64_t total);

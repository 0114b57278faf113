#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TestFile;

// The running figures and messages of one writer of a disk write test (or of
// its preparation step). Changed by the writer's completions and read by the
// holder, both on the core thread; messages and the allowed bytes a step
// writes on its disk thread are read only after that step was completed.
class JobWriteStats {
 public:
  static constexpr int32_t MSG_ERROR = 1;
  static constexpr int32_t MSG_NOTICE = 2;
  static constexpr int32_t MSG_SPACE_LIMIT = 3;

  struct Message {
    int32_t kind = 0;
    std::string text;
  };

  explicit JobWriteStats(int32_t index) : index_(index) {}
  virtual ~JobWriteStats() = default;

  void AddSample(uint64_t bytes, uint64_t writes, int64_t start, int64_t end);
  void AddOpenFile(std::shared_ptr<TestFile> file);
  // Frees closed files in the order they were opened.
  void ReleaseClosedFiles();
  bool HasNewData() const;
  void MarkSnapshot();
  const std::vector<std::pair<int64_t, int64_t>>& GetWriteTimes() const { return writeTimes_; }
  void AddMessage(int32_t kind, std::string text);
  // Kind 0 and an empty text outside the list.
  Message GetMessage(int32_t i) const;
  int32_t GetMessageCount() const { return static_cast<int32_t>(messages_.size()); }
  void SetAllowedBytes(uint64_t bytes) { allowedBytes_ = bytes; }
  uint64_t GetAllowedBytes() const { return allowedBytes_; }

  int32_t GetIndex() const { return index_; }
  uint64_t GetBytesWritten() const { return bytesWritten_; }
  uint64_t GetWriteCount() const { return writeCount_; }
  uint64_t GetSnapshotBytes() const { return snapshotBytes_; }
  uint64_t GetSnapshotWrites() const { return snapshotWrites_; }
  uint64_t GetFilesOpened() const { return filesOpened_; }
  size_t GetOpenFileCount() const { return openFiles_.size(); }
  int64_t GetLastWriteEnd() const { return lastWriteEnd_; }

 private:
  int32_t index_;
  uint64_t bytesWritten_ = 0;
  uint64_t writeCount_ = 0;
  uint64_t snapshotBytes_ = 0;
  uint64_t snapshotWrites_ = 0;
  std::deque<std::shared_ptr<TestFile>> openFiles_;
  uint64_t filesOpened_ = 0;
  int64_t lastWriteEnd_ = std::numeric_limits<int64_t>::min();
  std::vector<std::pair<int64_t, int64_t>> writeTimes_;
  std::vector<Message> messages_;
  uint64_t allowedBytes_ = 0;
};

// One row of totals and rates from which the test's report is built.
struct WriteStatsData {
  WriteStatsData(int32_t index, uint64_t bytes, uint64_t writes, double bytesPerSecond,
                 double writesPerSecond, uint64_t files, double seconds);
  // The record's totals, with its rates since its last snapshot over seconds.
  WriteStatsData(const JobWriteStats& stats, double seconds);
  virtual ~WriteStatsData() = default;

  int32_t index;
  uint64_t bytes;
  uint64_t writes;
  double bytesPerSecond;
  double writesPerSecond;
  uint64_t files;
  double seconds;
};

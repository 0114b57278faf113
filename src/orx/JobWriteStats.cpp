#include "orx/JobWriteStats.h"

#include "orx/TestFile.h"

void JobWriteStats::AddSample(uint64_t bytes, uint64_t writes, int64_t start, int64_t end) {
  bytesWritten_ += bytes;
  writeCount_ += writes;
  if (end > lastWriteEnd_) lastWriteEnd_ = end;
  writeTimes_.emplace_back(start, end);
}

void JobWriteStats::AddOpenFile(std::shared_ptr<TestFile> file) {
  ++filesOpened_;
  openFiles_.push_back(std::move(file));
}

void JobWriteStats::ReleaseClosedFiles() {
  while (!openFiles_.empty() && !openFiles_.front()->isOpen()) openFiles_.pop_front();
}

bool JobWriteStats::HasNewData() const {
  return lastWriteEnd_ != std::numeric_limits<int64_t>::min() && snapshotBytes_ < bytesWritten_;
}

void JobWriteStats::MarkSnapshot() {
  snapshotBytes_ = bytesWritten_;
  snapshotWrites_ = writeCount_;
  lastWriteEnd_ = std::numeric_limits<int64_t>::min();
  writeTimes_.clear();
}

void JobWriteStats::AddMessage(int32_t kind, std::string text) {
  messages_.push_back({kind, std::move(text)});
}

JobWriteStats::Message JobWriteStats::GetMessage(int32_t i) const {
  if (i < 0 || i >= GetMessageCount()) return {};
  return messages_[static_cast<size_t>(i)];
}

WriteStatsData::WriteStatsData(int32_t index, uint64_t bytes, uint64_t writes,
                               double bytesPerSecond, double writesPerSecond, uint64_t files,
                               double seconds)
    : index(index),
      bytes(bytes),
      writes(writes),
      bytesPerSecond(bytesPerSecond),
      writesPerSecond(writesPerSecond),
      files(files),
      seconds(seconds) {}

WriteStatsData::WriteStatsData(const JobWriteStats& stats, double seconds)
    : WriteStatsData(
          stats.GetIndex(), stats.GetBytesWritten(), stats.GetWriteCount(),
          static_cast<double>(stats.GetBytesWritten() - stats.GetSnapshotBytes()) / seconds,
          static_cast<double>(stats.GetWriteCount() - stats.GetSnapshotWrites()) / seconds,
          stats.GetFilesOpened(), seconds) {}

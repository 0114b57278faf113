#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/BinarySemaphore.h"
#include "core/ProfilerMessage.h"
#include "util/AlertableThread.h"

class SyncHandle;

// Timed samples of selected operations, written as text lines to
// "profiler.dat" in the storage folder while profiler_enabled is on. Any
// thread takes samples (BeginSample, EndSample); one writer thread collects
// them every 2 seconds and writes them in blocks of 2 MiB, starting a new
// file (the previous one kept as "profiler.dat.old") every 10 minutes.
//
// Threads: samples on any thread, the pending list under mutex_; Start and
// Stop on the core manager's thread; everything else on the writer thread.
// One per process, never destroyed; once stopped it does not run again.
class Profiler final : public AlertableThread {
 public:
  using Sample = std::shared_ptr<ProfilerMessage>;

  static constexpr uint64_t kFlushSize = 2097152;
  // Room above the flush mark for the longest plain line.
  static constexpr uint64_t kBufferSize = kFlushSize + 10240;
  static constexpr int64_t kRotationSeconds = 600;
  static constexpr int64_t kWaitMs = 2000;
  static constexpr const char* kFileName = "profiler.dat";
  static constexpr const char* kOldFileName = "profiler.dat.old";

  // An empty holder unless profiler_enabled is on.
  static Sample BeginSample(int32_t kind);
  static Sample BeginSample(int32_t kind, const void* text, uint64_t length);
  // Ends the sample with value and queues it for the writer. Nothing happens
  // for an empty holder, with profiler_enabled off, or while the writer
  // thread does not run (nothing would ever drain the queue).
  static void EndSample(const Sample& sample, uint64_t value);

  // Starts the writer thread on the handle with the workers' affinity.
  // Stop (the base's) writes what is buffered and ends it; it does nothing
  // when the handle runs no thread.
  bool Start(PosixThread& thread);
  static Profiler& Instance();
  // Samples queued and not yet taken by the writer.
  size_t PendingCount();

  void Run() override;
  void Alert() override { wakeUp_.Post(); }

 private:
  Profiler();

  void Queue(Sample sample);
  void OpenFile();
  // Opens the file anew, empty; the handle stays closed when that fails.
  void OpenEmptyFile();
  void WriteBatch(const std::vector<Sample>& batch);
  // Writes the used part of the buffer when the file is open, then empties
  // the buffer either way.
  void Flush();
  void PutTimeLine();
  void Rotate();

  const std::string path_;
  const std::string oldPath_;
  std::shared_ptr<SyncHandle> file_;
  std::recursive_mutex mutex_;
  BinarySemaphore wakeUp_;
  std::unique_ptr<char[]> buffer_;
  uint64_t fill_ = 0;
  int64_t lastRotation_;
  std::atomic<bool> writerRunning_{false};
  std::vector<Sample> pending_;
};

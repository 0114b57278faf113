#include "core/Profiler.h"

#include <cstring>
#include <utility>

#include "core/CoreClock.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "fs/util/Handle.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/posix/ThreadAffinity.h"

namespace {

bool IsEnabled() {
  return CoreSettings().profiler_enabled.load(std::memory_order_relaxed);
}

}  // namespace

Profiler::Profiler()
    : path_(Settings::GetStorageFileRealPath(kFileName)),
      oldPath_(Settings::GetStorageFileRealPath(kOldFileName)),
      lastRotation_(GetCreationTime()) {}

Profiler& Profiler::Instance() {
  static Profiler* profiler = new Profiler;
  return *profiler;
}

Profiler::Sample Profiler::BeginSample(int32_t kind) {
  if (!IsEnabled()) return nullptr;
  return std::make_shared<ProfilerMessage>(kind);
}

Profiler::Sample Profiler::BeginSample(int32_t kind, const void* text, uint64_t length) {
  if (!IsEnabled()) return nullptr;
  return std::make_shared<ProfilerMessage>(kind, text, length);
}

void Profiler::EndSample(const Sample& sample, uint64_t value) {
  if (!sample || !IsEnabled()) return;
  sample->SetValue(value);
  sample->SetEnd();
  Instance().Queue(sample);
}

void Profiler::Queue(Sample sample) {
  if (!writerRunning_.load()) return;
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(sample));
}

size_t Profiler::PendingCount() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool Profiler::Start(PosixThread& thread) {
  // Set before the thread runs, so that no sample ended after the start is
  // dropped.
  writerRunning_.store(true);
  return AlertableThread::Start(thread, GetThreadAffinityMask(kWorkerThreadKind));
}

void Profiler::Run() {
  OpenFile();
  while (!IsStopping()) {
    wakeUp_.TimedWait(kWaitMs);
    std::vector<Sample> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(pending_);
    }
    WriteBatch(batch);
  }
  writerRunning_.store(false);
  Flush();
  file_->Close();
}

void Profiler::OpenFile() {
  file_ = SyncHandle::CreateLocal(path_, SyncHandle::kTypeFile);
  OpenEmptyFile();
  if (!buffer_) buffer_.reset(new (std::nothrow) char[kBufferSize]);
  if (!buffer_) ASSERT_FAILED();
  PutTimeLine();
}

void Profiler::OpenEmptyFile() {
  // Made private before the handle opens it: a handle creates files with the
  // user's mask, and the storage folder's files are the agent's alone.
  int descriptor = OsFile::OpenPrivate(path_.c_str(), 2);
  if (descriptor < 0) return;
  OsFile::Close(&descriptor);
  file_->Open(5);
}

void Profiler::PutTimeLine() {
  if (!buffer_) return;
  fill_ += FormatToBuffer(buffer_.get() + fill_, kBufferSize - fill_, "%Lu\r\n",
                          static_cast<uint64_t>(CachedMonotonicSeconds()));
}

void Profiler::WriteBatch(const std::vector<Sample>& batch) {
  // Without its buffer the writer only drains the queue.
  if (!buffer_) return;
  for (const Sample& sample : batch) {
    fill_ += sample->Format(buffer_.get() + fill_, kBufferSize - fill_);
    if (fill_ > kFlushSize) Flush();
  }
  if (CachedMonotonicSeconds() - lastRotation_ > kRotationSeconds) Rotate();
}

void Profiler::Flush() {
  if (!buffer_) return;
  if (file_->IsOpen()) file_->Write(buffer_.get(), static_cast<uint32_t>(fill_));
  // Kept bytes would outgrow the buffer while the file cannot be written.
  memset(buffer_.get(), 0, kBufferSize);
  fill_ = 0;
}

void Profiler::Rotate() {
  Flush();
  PutTimeLine();
  if (file_->IsOpen()) {
    file_->Close();
    OsFile::MoveFileReplace(path_.c_str(), oldPath_.c_str());
    OpenEmptyFile();
  }
  lastRotation_ = CachedMonotonicSeconds();
}

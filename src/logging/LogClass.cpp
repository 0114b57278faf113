#include "logging/LogClass.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/CoreClock.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "logging/LogLineArena.h"
#include "logging/LogSecrets.h"
#include "logging/OldLogFile.h"
#include "logging/OldLogFiles.h"
#include "util/Version.h"
#include "util/posix/FullTransfer.h"
#include "util/posix/OSInfo.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/Timestamp.h"

namespace {

constexpr uint64_t kTextCapacity = LogClass::kLineBufferSize - LogClass::kPrefixLength;
// Lines gathered into one write; two pieces each (text and line feed) within
// the system's limit of 1024.
constexpr size_t kGroupLines = 512;
constexpr int64_t kStandardErrorOutput = 2;
constexpr mode_t kPrivateFileMode = 0600;
constexpr int64_t kNeverReported = std::numeric_limits<int64_t>::min() / 2;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr char kLineFeed[] = "\n";

// The log whose writer runs on this thread.
thread_local const LogClass* tWriterOf = nullptr;
// The log whose control mutex this thread holds: a fatal assertion while the
// writer starts stops the log from within Init.
thread_local const LogClass* tControlHolder = nullptr;
// The log whose file mutex this thread holds: lines it logs meanwhile (an
// assertion inside the log's own file work) cannot be queued, because the
// queue mutex comes first in the lock order.
thread_local const LogClass* tFileLockHolder = nullptr;

// Every log, for the fork handlers.
struct LogRegistry {
  std::mutex mutex;
  std::vector<LogClass*> logs;
};

LogRegistry& Registry() {
  static LogRegistry* registry = new LogRegistry();
  return *registry;
}

std::string SystemErrorText(int code) {
  char buffer[256];
  return strerror_r(code, buffer, sizeof(buffer));
}

// Keeps the log file off descriptors 0 to 2, whose values mean "no output"
// and "standard error" to the log (a daemon may start with them closed).
int AboveStandardDescriptors(int descriptor) {
  if (descriptor > 2) return descriptor;
  const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  close(descriptor);
  errno = error;
  return moved;
}

// The same version the agent writes into its state files and reports.
std::string VersionText() {
  return Version::Current().ToString(4);
}

std::string PlatformText() {
  const OSInfo& info = GetOSInfo();
  return info.System() + " " + info.Release() + " " + info.Version() + " " + info.Machine();
}

}  // namespace

// Holds the control mutex and marks the thread as its holder.
class LogClass::ControlLock {
 public:
  explicit ControlLock(LogClass& log) : log_(log) {
    log_.controlMutex_.lock();
    tControlHolder = &log_;
  }
  ~ControlLock() {
    tControlHolder = nullptr;
    log_.controlMutex_.unlock();
  }
  ControlLock(const ControlLock&) = delete;
  ControlLock& operator=(const ControlLock&) = delete;

 private:
  LogClass& log_;
};

// Holds the file mutex and marks the thread as its holder.
class LogClass::FileLock {
 public:
  explicit FileLock(LogClass& log) : log_(log), previous_(tFileLockHolder) {
    log_.fileMutex_.lock();
    tFileLockHolder = &log_;
  }
  ~FileLock() {
    tFileLockHolder = previous_;
    log_.fileMutex_.unlock();
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  LogClass& log_;
  const LogClass* previous_;
};

LogClass& LogClass::Instance() {
  static LogClass* instance = [] {
    LogClass* log = new LogClass();
    std::atexit([] { Instance().Shutdown(); });
    return log;
  }();
  return *instance;
}

namespace {
// The process's log is made before main: a fork while another thread made it
// on first use would leave the child waiting on that forever.
[[maybe_unused]] const LogClass& gProcessLog = LogClass::Instance();
}  // namespace

LogClass::LogClass() : ring_(kRecentLines), lastErrorTime_(kNeverReported) {
  static std::once_flag forkHandlers;
  std::call_once(forkHandlers,
                 [] { pthread_atfork(PrepareFork, AfterForkInParent, AfterForkInChild); });
  LogRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.logs.push_back(this);
}

LogClass::~LogClass() {
  {
    LogRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::erase(registry.logs, this);
  }
  Shutdown();
}

void LogClass::Shutdown() {
  Stop();
  {
    FileLock fileLock(*this);
    CloseFile();
  }
  DeliverErrors();
}

// ---- Making lines

LogLine LogClass::AllocLine() {
  LogLine line;
  LogLineArena* arena = LogLineArena::ForThisThread();
  if (arena == nullptr) return line;
  line.span = arena->Allocate(kLineBufferSize);
  if (line.span.empty()) return line;
  line.text = reinterpret_cast<char*>(line.span.data()) + kPrefixLength;
  line.capacity = kTextCapacity;
  return line;
}

void LogClass::AddTimePrefix(LogLine& line) {
  if (line.capacity == 0 || line.Offset() < kPrefixLength) ASSERT_FATAL();
  line.text -= kPrefixLength;
  line.capacity += kPrefixLength;
  Timestamp::WriteLogPrefix(GetTimeOfDay(), line.text);
  ASSERT_OR_REPORT(line.Offset() == 0);
}

void LogClass::CommitLine(LogLine& line, size_t length) {
  if (line.empty()) return;
  if (length >= line.capacity) length = line.capacity - 1;
  length = LogSecrets::Instance().Mask(line.text, length);
  line.text[length] = '\0';
  AddTimePrefix(line);
  // The rest of the buffer serves the thread's next line.
  if (LogLineArena* arena = LogLineArena::ForThisThread()) {
    arena->ShrinkLast(line.span.data(), line.Offset() + line.capacity, kPrefixLength + length + 1);
  }
  PushLine(line);
  line.Release();
}

void LogClass::AddText(LogLine& line, const char* text, size_t length) {
  LogLineArena* arena = LogLineArena::ForThisThread();
  if (!line.empty()) {
    if (arena != nullptr) arena->ShrinkLast(line.span.data(), line.Offset() + line.capacity, 0);
    line.Release();
  }
  if (arena == nullptr || length > std::numeric_limits<uint64_t>::max() - kPrefixLength - 1) return;
  const uint64_t size = length + kPrefixLength + 1;
  line.span = arena->Allocate(size);
  if (line.span.empty()) return;
  line.text = reinterpret_cast<char*>(line.span.data()) + kPrefixLength;
  line.capacity = size - kPrefixLength;
  memcpy(line.text, text, length);
  length = LogSecrets::Instance().Mask(line.text, length);
  line.text[length] = '\0';
  AddTimePrefix(line);
  PushLine(line);
  line.Release();
}

void LogClass::WriteRaw(const char* text) {
  if (text == nullptr) return;
  LogLine line;
  AddText(line, text, strlen(text));
}

void LogClass::WriteRawString(const std::string& text) {
  LogLine line;
  AddText(line, text.c_str(), text.size());
}

void LogClass::PushLine(LogLine& line) {
  if (line.empty()) return;
  if (tFileLockHolder == this) {
    WriteLineDirect(line);
    return;
  }
  // Taken and given back outside the lock, which every logging thread wants.
  LogLine copy = line.Copy();
  LogLine displaced;
  bool wasEmpty = false;
  {
    std::unique_lock<AdaptiveMutex> lock(queueMutex_);
    if (!copy.empty()) {
      if (ring_.full()) displaced = std::move(ring_.front());
      ring_.push_back(std::move(copy));
      if (unread_ < kRecentLines) ++unread_;
    }
    if (sink_) sink_(std::string_view(line.text));
    if (front_ == nullptr) return;
    while (front_->count == LogLineBatch::kCapacity) {
      if (forkedChild_.load() || tWriterOf == this) {
        // Nobody else would make room: no writer in a forked child, and the
        // writer itself logging (from its error handler) cannot wait for
        // itself.
        FileLock fileLock(*this);
        WriteQueuedLocked();
        continue;
      }
      lock.unlock();
      sched_yield();
      lock.lock();
      if (front_ == nullptr) return;
    }
    wasEmpty = front_->count == 0;
    front_->lines[front_->count++] = std::move(line);
  }
  if (wasEmpty) WakeWriter();
}

// ---- Control

bool LogClass::Init(const std::string& folder) {
  ControlLock control(*this);
  if (writerStarted_) return false;
  {
    std::lock_guard<AdaptiveMutex> lock(queueMutex_);
    if (front_ == nullptr) front_ = back_ == &batchA_ ? &batchB_ : &batchA_;
    stopped_.store(false);
    // A writer started in a forked child is that process's own.
    forkedChild_.store(false);
  }
  SetFolder(folder);
  {
    FileLock fileLock(*this);
    headerValues_["version"] = VersionText();
    headerValues_["platform"] = PlatformText();
  }
  writerStarted_ = true;
  writer_.StartRaw(RunWriter, this, nullptr, CpuMask{});
  return true;
}

bool LogClass::HasWriter() {
  ControlLock control(*this);
  return writerStarted_;
}

void LogClass::WakeWriter() {
  queueWakeups_.fetch_add(1);
  queueWakeups_.notify_one();
}

void LogClass::WakeWriterFromSignal() {
  WakeWriter();
}

void* LogClass::RunWriter(void* log) {
  static_cast<LogClass*>(log)->WriterLoop();
  return nullptr;
}

void LogClass::WriterLoop() {
  tWriterOf = this;
  std::unique_lock<AdaptiveMutex> lock(queueMutex_);
  while (!stopped_.load()) {
    while (front_->count == 0 && !stopped_.load()) {
      // Read under the lock: a line queued after it changes the count.
      const uint32_t wakeups = queueWakeups_.load();
      lock.unlock();
      queueWakeups_.wait(wakeups);
      lock.lock();
    }
    std::swap(front_, back_);
    {
      FileLock fileLock(*this);
      lock.unlock();
      WriteBatch(*back_);
    }
    DeliverErrors();
    lock.lock();
  }
  {
    FileLock fileLock(*this);
    WriteQueuedLocked();
  }
  front_ = nullptr;
  lock.unlock();
  DeliverErrors();
  tWriterOf = nullptr;
}

void LogClass::Flush() {
  if (tFileLockHolder == this) return;
  {
    std::lock_guard<AdaptiveMutex> lock(queueMutex_);
    FileLock fileLock(*this);
    WriteQueuedLocked();
  }
  DeliverErrors();
}

void LogClass::Stop() {
  // A fatal assertion inside the log's file work: its caller aborts next, and
  // the lines it logged went straight to the output.
  if (tFileLockHolder == this) return;
  // A forked child has no writer: the lines queued in it (and those the
  // parent had not written at the fork) are written here, and it goes on
  // accepting lines.
  // The writer's own thread (its error handler) cannot join itself, nor can a
  // fatal assertion while Init starts the writer wait for Init: they write
  // what is queued; the writer's loop ends once it is back there.
  const bool forkedChild = forkedChild_.load();
  if (forkedChild || tWriterOf == this || tControlHolder == this) {
    {
      std::lock_guard<AdaptiveMutex> lock(queueMutex_);
      if (!forkedChild) stopped_.store(true);
      FileLock fileLock(*this);
      WriteQueuedLocked();
    }
    DeliverErrors();
    return;
  }
  ControlLock control(*this);
  {
    std::lock_guard<AdaptiveMutex> lock(queueMutex_);
    stopped_.store(true);
  }
  WakeWriter();
  if (writerStarted_) {
    writer_.Join();
    writerStarted_ = false;
  }
  StopArchive();
  JoinStoppedArchives();
  DeliverErrors();
}

// ---- Writing

void LogClass::WriteQueuedLocked() {
  if (forkedChild_.load()) {
    WriteBatchDirect(*back_);
    if (front_ == nullptr) return;
    std::swap(front_, back_);
    WriteBatchDirect(*back_);
    return;
  }
  WriteBatch(*back_);
  if (front_ == nullptr) return;
  std::swap(front_, back_);
  WriteBatch(*back_);
}

void LogClass::WriteBatch(LogLineBatch& batch) {
  for (size_t index = 0; index < batch.count;) index = WriteGroup(batch, index);
  ReleaseLogLines(batch.lines.data(), batch.count);
  batch.count = 0;
}

size_t LogClass::WriteGroup(LogLineBatch& batch, size_t first) {
  const int64_t descriptor = output_.load();
  if (descriptor == 0) {
    for (size_t i = first; i < batch.count; ++i) OnLineWritten(batch.lines[i]);
    return batch.count;
  }
  const uint64_t limitMb = OutputIsFile() ? MaxLogSizeMb() : 0;
  const uint64_t limit = limitMb > (std::numeric_limits<uint64_t>::max() >> 20)
                             ? std::numeric_limits<uint64_t>::max()
                             : limitMb << 20;
  iovec pieces[kGroupLines * 2];
  uint64_t size = fileSize_.load();
  bool rotate = false;
  size_t end = first;
  while (end < batch.count && end - first < kGroupLines && !rotate) {
    char* text = batch.lines[end].text;
    const size_t length = strlen(text);
    pieces[2 * (end - first)] = iovec{text, length};
    pieces[2 * (end - first) + 1] = iovec{const_cast<char*>(kLineFeed), 1};
    // Counted whether or not it reaches the file, so that a full disk still
    // leads to a rotation.
    size += length + 1;
    rotate = limitMb != 0 && size > limit;
    ++end;
  }
  if (!WriteVectorFully(static_cast<int>(descriptor), pieces,
                        static_cast<int>(2 * (end - first)))) {
    ReportSystemError("Failed writing to log file, ");
  }
  fileSize_.store(size);
  for (size_t i = first; i < end; ++i) OnLineWritten(batch.lines[i]);
  if (rotate) Rotate();
  return end;
}

void LogClass::WriteLineDirect(const LogLine& line) const {
  const int64_t descriptor = output_.load();
  if (descriptor == 0) return;
  iovec pieces[2] = {iovec{line.text, strlen(line.text)}, iovec{const_cast<char*>(kLineFeed), 1}};
  WriteVectorFully(static_cast<int>(descriptor), pieces, 2);
}

void LogClass::WriteBatchDirect(LogLineBatch& batch) {
  for (size_t i = 0; i < batch.count; ++i) {
    WriteLineDirect(batch.lines[i]);
    OnLineWritten(batch.lines[i]);
  }
  // Released, so that a second direct write does not repeat the lines.
  ReleaseLogLines(batch.lines.data(), batch.count);
  batch.count = 0;
}

// ---- Output

bool LogClass::Open(const LogOptions& options) {
  if (tFileLockHolder == this) return false;
  bool opened;
  {
    std::lock_guard<AdaptiveMutex> lock(queueMutex_);
    FileLock fileLock(*this);
    WriteQueuedLocked();
    opened = OpenFile(options);
  }
  JoinStoppedArchives();
  DeliverErrors();
  return opened;
}

bool LogClass::OpenFile(const LogOptions& options) {
  if (options.mode == LogOptions::kNoOutput) {
    {
      std::lock_guard<std::mutex> lock(nameMutex_);
      fileName_.clear();
    }
    CloseFile();
    return true;
  }
  if (options.mode == LogOptions::kStandardError) {
    CloseFile();
    output_.store(kStandardErrorOutput);
    return true;
  }
  const std::string folder = options.folder.empty() ? GetFolder() : options.folder;
  if (folder.empty()) ASSERT_FATAL();
  const std::string path = folder + "/" + options.fileName;
  // The log is private to the agent's user.
  CreateDirectories((folder + "/").c_str(), 0700);
  int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (descriptor >= 0) descriptor = AboveStandardDescriptors(descriptor);
  if (descriptor < 0) {
    if (output_.load() != 0) ReportSystemError("Can't open log file '" + path + "': ");
    return false;
  }
  if (!options.folder.empty()) {
    StopArchive();
    SetFolder(options.folder);
  }
  {
    std::lock_guard<std::mutex> lock(nameMutex_);
    fileName_ = options.fileName;
  }
  const off_t end = lseek(descriptor, 0, SEEK_END);
  fileSize_.store(end > 0 ? static_cast<uint64_t>(end) : 0);
  // A file left by an earlier version or made by hand is narrowed too.
  fchmod(descriptor, kPrivateFileMode);
  CloseFile();
  output_.store(descriptor);
  if (redirect_) {
    dup2(descriptor, STDOUT_FILENO);
    dup2(descriptor, STDERR_FILENO);
  }
  if (end == 0) WriteHeader(descriptor);
  return true;
}

void LogClass::WriteHeader(int descriptor) {
  std::string header = kByteOrderMark;
  for (const auto& [name, value] : headerValues_) header += name + ": " + value + "\n";
  iovec piece{header.data(), header.size()};
  if (!WriteVectorFully(descriptor, &piece, 1)) ReportSystemError("Failed writing to log file, ");
}

void LogClass::CloseFile() {
  const int64_t descriptor = output_.exchange(0);
  if (descriptor == 0 || descriptor == kStandardErrorOutput) return;
  if (close(static_cast<int>(descriptor)) != 0) ReportSystemError("Failed closing log file, ");
}

void LogClass::Close() {
  {
    FileLock fileLock(*this);
    CloseFile();
  }
  DeliverErrors();
}

bool LogClass::WritesToStandardError() const {
  return output_.load() == kStandardErrorOutput;
}

bool LogClass::OutputIsFile() const {
  const int64_t descriptor = output_.load();
  return descriptor != 0 && descriptor != kStandardErrorOutput;
}

void LogClass::RedirectStdio() {
  // What stdio still buffers was written for the descriptors as they are
  // now; flushed after the move, it would land in the log out of order.
  fflush(stdout);
  fflush(stderr);
  FileLock fileLock(*this);
  redirect_ = true;
  if (!OutputIsFile()) return;
  const int descriptor = static_cast<int>(output_.load());
  dup2(descriptor, STDOUT_FILENO);
  dup2(descriptor, STDERR_FILENO);
}

void LogClass::SetHeaderValue(const std::string& name, const std::string& value) {
  FileLock fileLock(*this);
  headerValues_[name] = value;
}

int64_t LogClass::Rotate() {
  CloseFile();
  int64_t time = CachedWallClockSeconds();
  if (std::shared_ptr<OldLogFiles> archive = GetArchive()) time = archive->Add(GetFileName());
  LogOptions options;
  options.mode = LogOptions::kFile;
  options.fileName = GetFileName();
  // OpenFile reports only while there is an output, which the close ended.
  if (!OpenFile(options))
    ReportSystemError("Can't open log file '" + MakePath(options.fileName) + "': ");
  return time;
}

int64_t LogClass::RotateNow(bool noWait) {
  if (tFileLockHolder == this || forkedChild_.load()) return 0;
  int64_t time = 0;
  bool rotated = false;
  {
    std::lock_guard<AdaptiveMutex> lock(queueMutex_);
    FileLock fileLock(*this);
    WriteQueuedLocked();
    if (OutputIsFile()) {
      time = Rotate();
      rotated = true;
    }
  }
  // Waited for without the log's locks, so that logging goes on meanwhile.
  if (rotated && !noWait) {
    if (std::shared_ptr<OldLogFiles> archive = GetArchive()) archive->WaitForCompressor();
  }
  DeliverErrors();
  return time;
}

bool LogClass::HasOutput() const {
  return output_.load() != 0 || hasSink_.load();
}

bool LogClass::HasFolder() const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  return !folder_.empty();
}

std::string LogClass::GetFolder() const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  return folder_;
}

void LogClass::SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(nameMutex_);
  folder_ = folder;
}

std::string LogClass::MakePath(const std::string& name) const {
  const std::string folder = GetFolder();
  if (folder.empty()) ASSERT_FATAL();
  return folder + "/" + name;
}

void LogClass::SetSettings(const LogSettings* settings) {
  settings_.store(settings);
}

uint32_t LogClass::MaxCompressedLogs() const {
  const LogSettings* settings = settings_.load();
  return settings != nullptr ? settings->MaxCompressedLogs()
                             : LogSettings::kDefaultMaxCompressedLogs;
}

uint32_t LogClass::LogTtlDays() const {
  const LogSettings* settings = settings_.load();
  return settings != nullptr ? settings->LogTtlDays() : LogSettings::kDefaultLogTtlDays;
}

uint64_t LogClass::MaxLogSizeMb() const {
  const LogSettings* settings = settings_.load();
  return settings != nullptr ? settings->LogSizeMb() : LogSettings::kDefaultLogSizeMb;
}

std::string LogClass::GetFileName() const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  return fileName_;
}

std::string LogClass::GetArchivePath() const {
  return MakePath(GetFileName()) + "." +
         std::to_string(static_cast<uint32_t>(CachedWallClockSeconds())) + ".zip";
}

void LogClass::OnLineWritten(const LogLine&) {}

// ---- Error channel

void LogClass::ReportError(int32_t code, const std::string& message) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  const int64_t now = CachedMonotonicSeconds();
  if (now - lastErrorTime_ <= kErrorIntervalSeconds) return;
  lastErrorCode_ = code;
  lastErrorMessage_ = message;
  lastErrorTime_ = now;
  if (errorHandler_) undeliveredErrors_.push_back(PendingError{code, message});
}

void LogClass::ReportSystemError(const std::string& message) {
  const int code = errno;
  ReportError(code, message + SystemErrorText(code));
}

void LogClass::SetErrorHandler(ErrorHandler handler) {
  int32_t code = 0;
  std::string message;
  std::shared_ptr<const ErrorHandler> previous;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (!errorHandler_) {
      code = lastErrorCode_;
      message = std::move(lastErrorMessage_);
      lastErrorCode_ = 0;
      lastErrorMessage_.clear();
    }
    previous = std::move(errorHandler_);
    if (handler) errorHandler_ = std::make_shared<const ErrorHandler>(std::move(handler));
  }
  if (code != 0 || !message.empty()) ReportError(code, message);
  DeliverErrors();
}

void LogClass::DeliverErrors() {
  std::vector<PendingError> errors;
  std::shared_ptr<const ErrorHandler> handler;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (undeliveredErrors_.empty()) return;
    errors.swap(undeliveredErrors_);
    handler = errorHandler_;
  }
  if (!handler) return;
  for (const PendingError& error : errors) (*handler)(error.code, error.message);
}

// ---- Archive

std::shared_ptr<OldLogFiles> LogClass::GetArchive() {
  if (forkedChild_.load()) return nullptr;
  {
    std::lock_guard<std::mutex> lock(archiveMutex_);
    if (archive_) return archive_;
  }
  const std::string folder = GetFolder();
  if (folder.empty()) return nullptr;
  std::vector<std::string> names;
  GetFileList(&names, folder.c_str(), true);
  std::vector<std::unique_ptr<OldLogFile>> entries;
  for (const std::string& name : names) {
    if (std::unique_ptr<OldLogFile> entry = OldLogFile::Parse(name)) {
      entries.push_back(std::move(entry));
    }
  }
  std::lock_guard<std::mutex> lock(archiveMutex_);
  // Another thread may have been first, or the log may have moved on to
  // another folder meanwhile.
  if (!archive_ && GetFolder() == folder) {
    archive_ = std::make_shared<OldLogFiles>(folder, std::move(entries), *this);
  }
  return archive_;
}

void LogClass::EnsureArchive() {
  GetArchive();
}

void LogClass::EnumerateArchives(const ArchiveFunction& function) {
  if (std::shared_ptr<OldLogFiles> archive = GetArchive()) archive->ForEach(function);
  DeliverErrors();
}

void LogClass::StopArchive() {
  if (forkedChild_.load()) return;
  std::lock_guard<std::mutex> lock(archiveMutex_);
  if (archive_) stoppingArchives_.push_back(std::move(archive_));
}

void LogClass::JoinStoppedArchives() {
  std::vector<std::shared_ptr<OldLogFiles>> stopping;
  {
    std::lock_guard<std::mutex> lock(archiveMutex_);
    stopping.swap(stoppingArchives_);
  }
  for (const std::shared_ptr<OldLogFiles>& archive : stopping) archive->Pause();
}

bool LogClass::DeleteFile(const std::string& path) {
  if (unlink(path.c_str()) == 0) return true;
  const int code = errno;
  if (OsFile::IsNotFound(path.c_str())) return true;
  ReportError(code, "Failed removing log file " + path + ": ");
  return false;
}

// ---- Recent lines

namespace {

// Delivers copied lines one by one, then the closing null; the number
// delivered. The copies left are released.
size_t DeliverLines(std::vector<LogLine>& copies, LogClass::LineFunction function, void* context) {
  size_t delivered = 0;
  while (delivered < copies.size()) {
    LogLine line = std::move(copies[delivered]);
    ++delivered;
    if (line.empty()) continue;
    const bool more = function(context, line.text);
    line.Release();
    if (!more) break;
  }
  ReleaseLogLines(copies.data() + delivered, copies.size() - delivered);
  function(context, nullptr);
  return delivered;
}

}  // namespace

uint64_t LogClass::GetLineCount() {
  std::lock_guard<AdaptiveMutex> lock(queueMutex_);
  return ring_.size();
}

void LogClass::EnumerateLines(LineFunction function, void* context) {
  std::vector<LogLine> copies;
  copies.reserve(kRecentLines);
  {
    std::lock_guard<AdaptiveMutex> lock(queueMutex_);
    for (const LogLine& line : ring_) copies.push_back(line.Copy());
  }
  DeliverLines(copies, function, context);
}

void LogClass::EnumerateNewLines(LineFunction function, void* context) {
  std::vector<LogLine> copies;
  copies.reserve(kRecentLines);
  {
    std::lock_guard<AdaptiveMutex> lock(queueMutex_);
    for (size_t i = ring_.size() - unread_; i < ring_.size(); ++i) {
      copies.push_back(ring_[i].Copy());
    }
    unread_ = 0;
  }
  const size_t copied = copies.size();
  const size_t delivered = DeliverLines(copies, function, context);
  if (delivered < copied) {
    std::lock_guard<AdaptiveMutex> lock(queueMutex_);
    // Capped by the ring too: it may have been cleared meanwhile.
    unread_ = std::min<uint64_t>({unread_ + (copied - delivered), kRecentLines, ring_.size()});
  }
}

void LogClass::ClearLines() {
  std::lock_guard<AdaptiveMutex> lock(queueMutex_);
  ring_.clear();
  unread_ = 0;
}

void LogClass::SetLineSink(LineSink sink) {
  std::lock_guard<AdaptiveMutex> lock(queueMutex_);
  sink_ = std::move(sink);
  hasSink_.store(static_cast<bool>(sink_));
}

// ---- Fork

// The child must not inherit a lock another thread held at the fork: every
// log's locks are taken before it and given back on both sides after it.
void LogClass::PrepareFork() {
  LogRegistry& registry = Registry();
  registry.mutex.lock();
  for (LogClass* log : registry.logs) {
    log->controlMutex_.lock();
    log->queueMutex_.lock();
    log->fileMutex_.lock();
    log->archiveMutex_.lock();
    log->errorMutex_.lock();
    log->nameMutex_.lock();
  }
}

void LogClass::AfterForkInParent() {
  LogRegistry& registry = Registry();
  for (auto it = registry.logs.rbegin(); it != registry.logs.rend(); ++it) {
    LogClass* log = *it;
    log->nameMutex_.unlock();
    log->errorMutex_.unlock();
    log->archiveMutex_.unlock();
    log->fileMutex_.unlock();
    log->queueMutex_.unlock();
    log->controlMutex_.unlock();
  }
  registry.mutex.unlock();
}

void LogClass::AfterForkInChild() {
  LogRegistry& registry = Registry();
  for (auto it = registry.logs.rbegin(); it != registry.logs.rend(); ++it) {
    LogClass* log = *it;
    // The writer and the compressor stayed in the parent.
    log->forkedChild_.store(true);
    log->writer_.Forget();
    log->writerStarted_ = false;
    log->nameMutex_.unlock();
    log->errorMutex_.unlock();
    log->archiveMutex_.unlock();
    log->fileMutex_.unlock();
    log->queueMutex_.unlock();
    log->controlMutex_.unlock();
  }
  registry.mutex.unlock();
}

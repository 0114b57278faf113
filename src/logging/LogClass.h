#pragma once

#include <atomic>
#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/LogLine.h"
#include "logging/LogOptions.h"
#include "logging/LogSettings.h"
#include "util/posix/AdaptiveMutex.h"
#include "util/posix/PosixThread.h"

class OldLogFiles;

// The agent's log. Any thread hands it finished lines and never waits for
// disk I/O: lines are built in the thread's own arena (LogLineArena), get the
// local-time prefix "[YYYY-MM-DD hh:mm:ss.mmm] " when committed, are copied
// into a ring of the last 512 lines and queued in the front one of two
// batches of 10,000 lines. The writer thread swaps the batches and writes the
// back one to the output (nothing, standard error or the log file), rotating
// the file into the archive (OldLogFiles) when it outgrows `log_size`.
// Failures of the log's own file work go to an error channel, never into the
// log itself.
//
// Threads: any thread makes lines, flushes and reads the ring; the writer
// thread (one per log, started by Init) writes batches; the archive's
// compressor thread deletes and compresses rotated files.
// Locks, always taken in this order: controlMutex_ (Init, Stop, shutdown),
// queueMutex_ (batch pointers, front batch, stopped flag, ring, line sink),
// fileMutex_ (output, header values, back batch), archiveMutex_ (archive_),
// then the archive's own mutex. errorMutex_ and nameMutex_ are leaves, never
// held while another lock is taken. No code from outside the log (error
// handler, ring readers) runs while the log holds any of them; the line sink
// is the one exception (it runs under queueMutex_ and must not log).
class LogClass {
 public:
  // Bytes of the time prefix in front of every line.
  static constexpr size_t kPrefixLength = 26;
  // Size of the buffer a line is formatted in, prefix included.
  static constexpr size_t kLineBufferSize = 1024;
  // Lines kept in memory for the UI.
  static constexpr size_t kRecentLines = 512;
  // Failures passed to the error handler are at least this far apart.
  static constexpr int64_t kErrorIntervalSeconds = 30;

  // Called with each line (time prefix included, no line end) as it is
  // queued, in queue order, under the queue mutex: a hook for tests.
  using LineSink = std::function<void(std::string_view line)>;
  using ErrorHandler = std::function<void(int32_t code, const std::string& message)>;
  // Called with each line's text, then once with null; false stops.
  using LineFunction = bool (*)(void* context, const char* text);
  // Called with each archive's time and path, oldest first; false stops.
  using ArchiveFunction = std::function<bool(int64_t time, const std::string& path)>;

  // The process-wide log: made on first use and never destroyed (threads may
  // log while the process exits); its writer is stopped and its file closed
  // at exit.
  static LogClass& Instance();

  LogClass();
  LogClass(const LogClass&) = delete;
  LogClass& operator=(const LogClass&) = delete;
  // Writes what is queued, stops the writer and the archive, closes the output.
  virtual ~LogClass();

  // ---- Making lines (any thread)

  // A 1024-byte buffer from the calling thread's arena, returned with text 26
  // bytes in and capacity 998 for the message; empty when no memory is had.
  LogLine AllocLine();
  // The message of length characters has been written at line.text: masks
  // the secrets it quotes (LogSecrets), adds the time prefix and queues the
  // line. A length beyond the buffer is cut to it. line is left empty.
  void CommitLine(LogLine& line, size_t length);
  // Queues a copy of length bytes at text (which must not lie in line's
  // buffer), its secrets masked, in memory of length + 27 bytes. line's buffer, if any, is
  // given back first and the record is reused; it is left empty.
  void AddText(LogLine& line, const char* text, size_t length);
  void WriteRaw(const char* text);
  void WriteRawString(const std::string& text);
  // Keeps a copy of a committed line in the ring and moves it into the queue
  // (while the writer runs; the front batch full, waits for the writer).
  void PushLine(LogLine& line);

  // Set by Stop; the log calls then return at once.
  bool IsStopped() const { return stopped_.load(std::memory_order_relaxed); }

  // ---- Control (any thread)

  // Sets the folder, starts the writer and records the "version" and
  // "platform" header values. False when the writer already runs.
  bool Init(const std::string& folder);
  // Init has started the writer and Stop has not joined it.
  bool HasWriter();
  // Writes every queued line now, on the calling thread.
  void Flush();
  // From a crash signal's handler: wakes the writer so that it writes what
  // is queued, without taking a lock or allocating (async-signal-safe). The
  // caller gives it time; a writer held up by a lock the crashed thread
  // holds simply does not write.
  void WakeWriterFromSignal();
  // Accepts no more lines, lets the writer write everything queued, joins it
  // and stops the archive. The output stays open. Init starts the log again.
  void Stop();

  // ---- Output (any thread)

  // Writes the queued lines, then opens the output the options describe.
  // False when the file cannot be opened; the previous output then stays.
  bool Open(const LogOptions& options);
  void Close();
  // Standard output and error follow the log file, now and after every later
  // opening.
  void RedirectStdio();
  // Stored under name (replacing an earlier value) for the header that every
  // new, empty log file begins with.
  void SetHeaderValue(const std::string& name, const std::string& value);
  // Writes the queued lines, hands the log file to the archive and opens a new
  // one; unless noWait, returns once the archive has compressed it. The time
  // stamp the archive gave the file; 0 when the output is not a file.
  int64_t RotateNow(bool noWait);
  // True while lines reach an output: a file, standard error or a line sink.
  bool HasOutput() const;
  // The output is standard error (the terminal of an agent in the
  // foreground without a log file).
  bool WritesToStandardError() const;
  bool HasFolder() const;
  // Installs the settings store's values; null restores the defaults. The
  // object must outlive its installation.
  void SetSettings(const LogSettings* settings);

  // ---- Error channel (any thread)

  // handler is called, on a thread that holds no lock of the log, with the
  // failures of the log's file work, at most one every 30 seconds. It may log;
  // it must not stop, reopen or rotate the log. An empty handler removes it.
  void SetErrorHandler(ErrorHandler handler);
  void ReportError(int32_t code, const std::string& message);
  // ReportError with errno and message followed by the system's text for it.
  void ReportSystemError(const std::string& message);

  // ---- Archive of rotated files (any thread)

  // The archive, made on first need; null while the log has no folder.
  std::shared_ptr<OldLogFiles> GetArchive();
  void EnsureArchive();
  void EnumerateArchives(const ArchiveFunction& function);
  // Deletes a file; a failure other than its absence is reported.
  bool DeleteFile(const std::string& path);

  // ---- Recent lines (any thread)

  uint64_t GetLineCount();
  // Calls function with each kept line, oldest first, without holding a lock.
  void EnumerateLines(LineFunction function, void* context);
  // The same for the lines no earlier call has delivered.
  void EnumerateNewLines(LineFunction function, void* context);
  void ClearLines();

  // Installs (or, empty, removes) the line sink.
  void SetLineSink(LineSink sink);

  // ---- Overridable reads and the per-line hook

  virtual uint32_t MaxCompressedLogs() const;
  virtual uint32_t LogTtlDays() const;
  virtual uint64_t MaxLogSizeMb() const;
  // A copy of the log file's name; empty when there is none.
  virtual std::string GetFileName() const;
  // The log file's path with "." the cached wall-clock time and ".zip".
  virtual std::string GetArchivePath() const;
  // Called on the writing thread, with the file mutex held, for every line
  // right after it was handled, whether or not there is an output. Must not
  // log.
  virtual void OnLineWritten(const LogLine& line);

 private:
  class ControlLock;
  class FileLock;
  struct PendingError {
    int32_t code;
    std::string message;
  };

  static void* RunWriter(void* log);
  void WakeWriter();
  void WriterLoop();
  // Queue and file mutexes held: writes the back batch, swaps, writes again.
  void WriteQueuedLocked();
  void WriteBatch(LogLineBatch& batch);
  size_t WriteGroup(LogLineBatch& batch, size_t first);
  // Without counting, rotating or reporting (forked child); releases the lines.
  void WriteBatchDirect(LogLineBatch& batch);
  void WriteLineDirect(const LogLine& line) const;
  void AddTimePrefix(LogLine& line);

  // File mutex held.
  bool OpenFile(const LogOptions& options);
  void CloseFile();
  int64_t Rotate();
  void WriteHeader(int descriptor);
  bool OutputIsFile() const;

  std::string MakePath(const std::string& name) const;
  std::string GetFolder() const;
  void SetFolder(const std::string& folder);

  // Moves the archive out; JoinStoppedArchives, called without any log lock,
  // then pauses it for good and drops it.
  void StopArchive();
  void JoinStoppedArchives();

  // Passes the failures reported so far to the handler; callers hold no lock.
  void DeliverErrors();
  // Whatever the destructor does, short of destroying the members.
  void Shutdown();

  static void PrepareFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  std::mutex controlMutex_;
  bool writerStarted_ = false;

  std::mutex archiveMutex_;
  std::shared_ptr<OldLogFiles> archive_;
  std::vector<std::shared_ptr<OldLogFiles>> stoppingArchives_;

  AdaptiveMutex queueMutex_;
  PosixThread writer_;
  // Counts the wake-ups of the writer, which waits on it while the front
  // batch is empty. A plain futex word keeps no lock a fork could catch held.
  std::atomic<uint32_t> queueWakeups_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> forkedChild_{false};
  bool redirect_ = false;
  LogLineBatch batchA_;
  LogLineBatch batchB_;
  // Written by whoever holds the file mutex; never null.
  LogLineBatch* back_ = &batchA_;
  // Filled by the logging threads; null while no writer runs.
  LogLineBatch* front_ = nullptr;
  boost::circular_buffer<LogLine> ring_;
  uint64_t unread_ = 0;
  LineSink sink_;
  std::atomic<bool> hasSink_{false};

  mutable std::mutex nameMutex_;
  std::string fileName_;
  std::string folder_;

  std::atomic<int64_t> output_{0};
  std::atomic<uint64_t> fileSize_{0};
  std::mutex fileMutex_;
  std::map<std::string, std::string> headerValues_;
  std::atomic<const LogSettings*> settings_{nullptr};

  std::mutex errorMutex_;
  std::shared_ptr<const ErrorHandler> errorHandler_;
  int32_t lastErrorCode_ = 0;
  std::string lastErrorMessage_;
  int64_t lastErrorTime_;
  std::vector<PendingError> undeliveredErrors_;

  friend class OldLogFiles;
};

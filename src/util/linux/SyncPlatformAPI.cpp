/*
 * Answers the agent's questions about the Linux machine, its user and its own process, and carries
 * out quit and restart. Figures come from the C library and the /proc readers, and a failed lookup
 * mostly shows as zero or an empty result instead of an error. A restart has two stages: an atomic
 * flag is claimed, an exit handler registered and a quit posted; during the normal exit the
 * handler then executes the program again with its own argument area. Desktop actions such as the
 * dialogs and the clipboard only assert.
 */
#include "util/linux/SyncPlatformAPI.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/MainLoopCommand.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "lang/SyncLocalization.h"
#include "logging/ConsolePrint.h"
#include "logging/Log.h"
#include "util/ExitStatus.h"
#include "util/FormatArgs.h"
#include "util/PathUtil.h"
#include "util/Version.h"
#include "util/linux/MountInfo.h"
#include "util/linux/ProcFiles.h"
#include "util/posix/PosixUtil.h"

namespace {

// Goes from false to true and is not reset, so one process restarts at most once.
std::atomic<bool> gRestartRequested{false};
std::atomic<bool> gCheckUpdate{false};

constexpr size_t kCpuModelMax = 127;
constexpr size_t kHostNameBuffer = 1024;
constexpr size_t kErrorTextBuffer = 1024;
// When the C library names no size for a password entry.
constexpr size_t kDefaultPasswordBuffer = 16384;
// An entry too large for this is not a user the agent runs as.
constexpr size_t kMaxPasswordBuffer = size_t{1} << 20;
// Flags of the update check run on request.
constexpr uintptr_t kCheckUpdateNowFlags = 2;

// For buffers that come from malloc; the default deleter would call delete on them.
struct FreeDeleter {
  void operator()(void* block) const { free(block); }
};

uint64_t TicksToMilliseconds(uint64_t ticks, uint64_t ticksPerSecond) {
  // Whole seconds and the rest are converted apart, so the full tick count is not multiplied by
  // 1000, which could overflow. At 100 ticks per second, 12345 ticks give 123 * 1000 + 45 * 1000 /
  // 100 = 123450.
  return ticks / ticksPerSecond * 1000 + ticks % ticksPerSecond * 1000 / ticksPerSecond;
}

// Arguments start after the previous one's zero byte; the last one may lack
// its own.
std::vector<std::string> SplitArgumentArea(const ByteVector& area) {
  std::vector<std::string> arguments;
  const char* const bytes = reinterpret_cast<const char*>(area.data());
  size_t start = 0;
  for (size_t i = 0; i < area.size(); ++i) {
    if (bytes[i] != '\0') continue;
    // Two zero bytes in a row yield an empty argument, which keeps the positions of those after
    // it.
    arguments.emplace_back(bytes + start, i - start);
    start = i + 1;
  }
  // When the area ends in a zero byte, start equals its size and no extra empty argument is added.
  if (start < area.size()) arguments.emplace_back(bytes + start, area.size() - start);
  return arguments;
}

// The new program must not inherit the agent's files (the pid file's lock,
// sockets, the log). They are marked close-on-exec rather than closed: when
// execv fails, the process still finishes its exit with them, and the log's
// own exit handler, which runs after this one, still writes to its file.
bool KeepDescriptorsFromNewProgram() {
  // Starts at 3, so standard input, output and error pass to the new program.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  // Kernels before 5.11 lack the flag.
  if (const int error = MarkListedDescriptorsCloseOnExec(); error != 0) {
    PrintToStdout("failed to list descriptors %d\n", error);
    return false;
  }
  return true;
}

// Registered with atexit by Restart: runs during the normal exit that the
// quit starts, once.
void ReExecuteAtExit() {
  const std::string exePath = SyncPlatformAPI::GetExePath();
  // An early return here or below lets the exit go on without a successor.
  if (exePath.empty()) return;
  const ByteVector commandLine = SyncPlatformAPI::GetOwnCommandLine();
  if (commandLine.empty()) return;
  if (!KeepDescriptorsFromNewProgram()) return;
  std::vector<std::string> arguments = SplitArgumentArea(commandLine);
  std::vector<char*> argv;
  // argv points into the strings of arguments, so that vector must stay unchanged until execv.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // What stdio still holds would be lost with the old image.
  fflush(stdout);
  // Returns only on failure. On success the exit handlers that were still to run, those registered
  // before this one, do not run.
  execv(exePath.c_str(), argv.data());
  PrintToStdout("execv() failed %d\n", errno);
}

}  // namespace

namespace SyncPlatformAPI {

std::string GetSystemUserName() {
  const long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = reported > 0 ? static_cast<size_t>(reported) : kDefaultPasswordBuffer;
  const uid_t uid = geteuid();
  for (;;) {
    // Scoped to one turn of the loop, so the smaller buffer is freed before a larger one is
    // allocated.
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(malloc(size)));
    if (buffer == nullptr) {
      constexpr const char* kMallocFailed = "SyncPlatformAPI::GetSystemUserName() malloc failed";
      perror(kMallocFailed);
      LogAlways("%s", kMallocFailed);
      ASSERT_FAILED();
      return std::string();
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error = getpwuid_r(uid, &entry, buffer.get(), size, &found);
    // The size the C library names is a hint: an entry with many fields
    // needs more.
    if (error == ERANGE && size < kMaxPasswordBuffer) {
      // From 16384 six doublings reach the limit of 1 MiB; ERANGE at that size falls through to
      // the failed lookup below.
      size *= 2;
      continue;
    }
    // Covers both an error and a lookup that succeeded without a match, which getpwuid_r reports
    // as 0 with a null result.
    if (found == nullptr) {
      LogAlways(
          "SyncPlatformAPI::GetSystemUserName() getpwuid failed to find an entry for uid=%d.  "
          "Returning the empty string",
          static_cast<int>(uid));
      return std::string();
    }
    // pw_name points into buffer, so the name is copied before the buffer is freed on return.
    return std::string(entry.pw_name);
  }
}

std::string GetHostName() {
  char buffer[kHostNameBuffer] = {};
  // The last byte stays zero: a cut name is not terminated.
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
  return std::string(buffer);
}

std::string GetOSName() {
  return "linux";
}

std::string GetPlatformName() {
  return "linux";
}

std::string GetSystemLanguage() {
  return GetSystemLanguageCode();
}

std::string GetVersionString() {
  return Version::Current().ToString(4);
}

std::string GetCpuModel() {
  return ReadCpuModel(kCpuModelMax);
}

uint64_t GetTotalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  // Both factors are widened first, since their product can exceed a 32-bit long.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint64_t GetFreeMemory() {
  struct sysinfo figures;
  if (sysinfo(&figures) != 0) return 0;
  // freeram counts units of mem_unit bytes and leaves out page cache that the kernel could
  // reclaim.
  return static_cast<uint64_t>(figures.freeram) * figures.mem_unit;
}

uint64_t GetProcessMemory() {
  return ReadProcessMemory().residentBytes;
}

// All three results are milliseconds. total and busy are summed over all processors, so two
// processors add about 2000 to total each second. The results are zeroed first, so whatever cannot
// be read stays zero.
void GetCpuTimes(uint64_t* total, uint64_t* busy, uint64_t* process) {
  *total = 0;
  *busy = 0;
  *process = 0;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  SystemCpuTicks ticks;
  if (ticksPerSecond <= 0 || !ReadSystemCpuTicks(&ticks)) return;
  const auto perSecond = static_cast<uint64_t>(ticksPerSecond);
  *busy = TicksToMilliseconds(ticks.busy, perSecond);
  *total = TicksToMilliseconds(ticks.busy + ticks.idle, perSecond);
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return;
  // User and kernel time are added before the division, so their fractions count together: 600 and
  // 600 microseconds make 1 millisecond, not 0.
  const uint64_t microseconds =
      static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
      static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  *process = microseconds / 1000;
}

std::string GetStorageVolumeId() {
  struct statvfs figures;
  if (statvfs(Settings::GetStoragePath().c_str(), &figures) != 0) return std::string();
  // Widened to 64 bits, so that the shift by 32 is defined even where f_fsid has only 32.
  const uint64_t id = figures.f_fsid;
  return FormatVolumeId(static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32));
}

std::string FormatVolumeId(uint32_t firstHalf, uint32_t secondHalf) {
  std::string text;
  // The second half is printed first and neither is padded: a firstHalf of 0xab and a secondHalf
  // of 0x1 give "1ab".
  FormatString(text, "%x%x", secondHalf, firstHalf);
  return text;
}

std::string ErrorToString(int error) {
  char buffer[kErrorTextBuffer] = {};
  // The GNU strerror_r may return a string of its own and leave buffer unused, so its result is
  // what gets copied.
  return std::string(strerror_r(error, buffer, sizeof(buffer)));
}

std::vector<std::string> GetMountPoints() {
  std::vector<MountEntry> entries;
  // A table that cannot be read looks to the caller like one without local disks.
  if (!ReadMountInfo(entries)) return {};
  return LocalMountPoints(entries);
}

ByteVector GetOwnCommandLine() {
  std::string area;
  if (const int error = ReadOwnCommandLine(area); error != 0) {
    PrintToStdout("failed to get cmdline %d\n", error);
    return ByteVector();
  }
  // Built from pointer and length, because the zero bytes between the arguments must survive.
  return ByteVector(area.data(), area.size());
}

std::string GetExePath() {
  std::string path = GetExecutablePath();
  if (path.empty()) PrintToStdout("failed to get exe path %d\n", errno);
  return path;
}

std::string GetExeDir() {
  return ExeDirOf(GetExePath());
}

std::string ExeDirOf(std::string_view exePath) {
  const size_t slash = exePath.rfind('/');
  // Without a slash the whole text comes back. "/opt/agent/bin" gives "/opt/agent", and "/bin"
  // gives an empty string.
  if (slash == std::string_view::npos) return std::string(exePath);
  return std::string(exePath.substr(0, slash));
}

std::string GetHomeDir() {
  return GetEnvString("HOME");
}

std::string GetTempDir() {
  const char* value = getenv("TMPDIR");
  // Only an unset TMPDIR yields /tmp; one that is set but empty is returned as it is.
  return value != nullptr ? std::string(value) : std::string("/tmp");
}

std::string GetDefaultFolderLocation() {
  const std::string name(SyncLocalization::kProductTitle);
  // The combined path is owned here and released with free; a null result becomes an empty string.
  std::unique_ptr<char, FreeDeleter> joined(PathCombineAlloc(GetHomeDir().c_str(), name.c_str()));
  return joined != nullptr ? std::string(joined.get()) : std::string();
}

std::string GetKnownFolderPath(int) {
  return std::string();
}

bool CanRestart() {
  if (gRestartRequested.load()) return false;
  // With this setting Restart registers no exit handler, so neither the path nor the arguments are
  // needed.
  if (TransferSettings::Global().GetBool(TransferSettings::kMgmtServerPeer)) return true;
  return !GetExePath().empty() && !GetOwnCommandLine().empty();
}

int Restart() {
  // Checked before the flag is claimed: a claim followed by a refusal would block every later
  // restart.
  if (!CanRestart()) return -1;
  // Two callers at once: only the first restarts.
  if (gRestartRequested.exchange(true)) return -1;
  if (!TransferSettings::Global().GetBool(TransferSettings::kMgmtServerPeer)) {
    ASSERT_OR_REPORT(atexit(ReExecuteAtExit) == 0);
  }
  // Posted last, because the handler must be registered before the exit begins.
  Quit(0, std::string(), true);
  return 0;
}

void Quit(int exitCode, const std::string& reason, bool flag) {
  PostQuitCommand(exitCode, reason, flag ? 1 : 0);
}

void CheckForUpdatesNow() {
  // The flags travel as the pointer value itself, so the receiver must not dereference or free it.
  PostMainLoopCommand(kMainLoopCheckUpdate, reinterpret_cast<void*>(kCheckUpdateNowFlags));
}

bool GetCheckUpdate() {
  return gCheckUpdate.load();
}

void SetCheckUpdate(bool enabled) {
  gCheckUpdate.store(enabled);
}

void ShowMessage(const std::string&, const std::string& text) {
  ConsolePrintLine(text.c_str());
}

void OpenPath(const std::string&, const std::vector<std::string>&) {
  ASSERT_FAILED();
}

void OpenUrl(const std::string&) {
  ASSERT_FAILED();
}

std::string ShowChooseFolderDialog(const std::string&) {
  ASSERT_FAILED();
  return std::string();
}

std::vector<std::string> ShowChooseFileDialog(const std::string&, bool) {
  ASSERT_FAILED();
  return {};
}

void CopyToClipboard(const std::string&) {
  ASSERT_FAILED();
}

int OpenSysPreferences(int) {
  ASSERT_FAILED();
  return 0;
}

// Unlike OpenPath, this accepts the call silently and does not assert.
void OpenFile(const std::string&) {}

int OpenWindow(const std::string&) {
  return 0;
}

int64_t GetUiBuildStamp() {
  return -1;
}

std::string GetAdditionalUiArchivePath() {
  return std::string();
}

// SetAutoStart discards its value, so the answer stays false whatever was set.
bool GetAutoStart() {
  return false;
}

void SetAutoStart(bool) {}

void SendUrlRequest(const std::string&) {
  ASSERT_FAILED();
}

int ActivateRunningInstance(pid_t) {
  return 0;
}

void ShowFileProgress(const std::string&, int, bool) {}

}  // namespace SyncPlatformAPI

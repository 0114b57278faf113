#include "util/linux/ProcFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "util/linux/ProcessHandle.h"
#include "util/posix/WholeFile.h"

namespace {

// The argument area is bounded by the stack limit; this is far above any
// command line the agent is given.
constexpr size_t kMaxCommandLine = size_t{64} << 20;

// The first line of /proc/stat and the first processor's block of
// /proc/cpuinfo fit in this; the whole files can be large on big machines.
constexpr size_t kHeadSize = 8192;

// The kernel keeps a process's environment within its argument area's bound.
constexpr size_t kMaxEnvironment = size_t{64} << 20;
// A process tree that forks faster than it is killed still ends: each pass
// kills what it found, and a pass that finds nothing ends the sweep.
constexpr int kMaxKillPasses = 16;

// Whether the environment block (entries each ended by a zero byte) holds
// entry whole.
bool HoldsEntry(const std::string& block, const std::string& entry) {
  for (size_t at = 0; at < block.size();) {
    const size_t end = block.find('\0', at);
    const size_t length = (end == std::string::npos ? block.size() : end) - at;
    if (length == entry.size() && block.compare(at, length, entry) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// One pass over /proc: the processes of this user, this one and those in
// signalled left out, that hold entry, each sent SIGKILL and added to
// signalled (a killed process holds its environment until it has exited).
// Each is held by a descriptor before its environment is read, so that the
// signal reaches the process that was read, or none when that one is gone
// and its id is another's.
int KillPass(const std::string& entry, std::set<long>& signalled) {
  DIR* folder = opendir("/proc");
  if (folder == nullptr) return 0;
  const pid_t self = getpid();
  const uid_t user = getuid();
  int killed = 0;
  while (const dirent* item = readdir(folder)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self || signalled.count(pid) != 0) continue;
    const std::string base = std::string("/proc/") + item->d_name;
    struct stat info {};
    if (stat(base.c_str(), &info) != 0 || info.st_uid != user) continue;
    const int handle = OpenProcessHandle(static_cast<pid_t>(pid));
    if (handle < 0) continue;
    std::string block;
    // A process that ended or is not readable holds nothing of ours.
    if (ReadWholeFile(base + "/environ", kMaxEnvironment, block) == 0 && HoldsEntry(block, entry) &&
        SignalProcessHandle(handle, SIGKILL) == 0) {
      signalled.insert(pid);
      ++killed;
    }
    close(handle);
  }
  closedir(folder);
  return killed;
}

// The next decimal number of text after blanks; false when there is none.
bool NextNumber(std::string_view& text, uint64_t* value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  uint64_t number = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    number = number * 10 + static_cast<uint64_t>(text.front() - '0');
    text.remove_prefix(1);
  }
  *value = number;
  return true;
}

std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

ssize_t ReadFileHead(const char* path, char* buffer, size_t size) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return -1;
  size_t length = 0;
  while (length < size - 1) {
    const ssize_t got = read(descriptor, buffer + length, size - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(descriptor);
  buffer[length] = '\0';
  return length > 0 ? static_cast<ssize_t>(length) : -1;
}

ProcessMemory ReadProcessMemory() {
  ProcessMemory figures;
  char text[128];
  if (ReadFileHead("/proc/self/statm", text, sizeof(text)) < 0) return figures;
  std::string_view rest(text);
  uint64_t pages = 0;
  uint64_t residentPages = 0;
  if (!NextNumber(rest, &pages) || !NextNumber(rest, &residentPages)) return figures;
  const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  figures.virtualBytes = pages * pageSize;
  figures.residentBytes = residentPages * pageSize;
  return figures;
}

bool ParseSystemCpuTicks(std::string_view statText, SystemCpuTicks* ticks) {
  std::string_view line = FirstLine(statText);
  constexpr std::string_view kLabel = "cpu ";
  if (line.substr(0, kLabel.size()) != kLabel) return false;
  line.remove_prefix(kLabel.size());
  // user nice system idle iowait irq softirq steal guest guest_nice
  uint64_t counters[8] = {};
  int count = 0;
  while (count < 8 && NextNumber(line, &counters[count])) ++count;
  if (count < 4) return false;
  const uint64_t& user = counters[0];
  const uint64_t& nice = counters[1];
  const uint64_t& system = counters[2];
  const uint64_t& idle = counters[3];
  const uint64_t& ioWait = counters[4];
  const uint64_t& irq = counters[5];
  const uint64_t& softIrq = counters[6];
  const uint64_t& steal = counters[7];
  ticks->busy = user + nice + system + irq + softIrq + steal;
  ticks->idle = idle + ioWait;
  return true;
}

bool ReadSystemCpuTicks(SystemCpuTicks* ticks) {
  char text[kHeadSize];
  if (ReadFileHead("/proc/stat", text, sizeof(text)) < 0) return false;
  return ParseSystemCpuTicks(text, ticks);
}

std::string ParseCpuModel(std::string_view cpuInfoText, size_t maxLength) {
  constexpr std::string_view kKey = "model name";
  for (std::string_view rest = cpuInfoText; !rest.empty();) {
    const std::string_view line = FirstLine(rest);
    rest.remove_prefix(line.size() < rest.size() ? line.size() + 1 : rest.size());
    if (line.substr(0, kKey.size()) != kKey) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value.substr(0, maxLength));
  }
  return std::string();
}

std::string ReadCpuModel(size_t maxLength) {
  char text[kHeadSize];
  if (ReadFileHead("/proc/cpuinfo", text, sizeof(text)) < 0) return std::string();
  return ParseCpuModel(text, maxLength);
}

int ReadOwnCommandLine(std::string& out) {
  return ReadWholeFile("/proc/self/cmdline", kMaxCommandLine, out);
}

int MarkListedDescriptorsCloseOnExec() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return errno;
  while (const dirent* entry = readdir(folder)) {
    char* end = nullptr;
    const long descriptor = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || descriptor < 3) continue;
    fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
  }
  closedir(folder);
  return 0;
}

int KillProcessesWithEnvironmentEntry(const std::string& entry) {
  int total = 0;
  std::set<long> signalled;
  for (int pass = 0; pass < kMaxKillPasses; ++pass) {
    const int killed = KillPass(entry, signalled);
    if (killed == 0) break;
    total += killed;
  }
  return total;
}

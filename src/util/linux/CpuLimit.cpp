#include "util/linux/CpuLimit.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/linux/ProcFiles.h"

namespace {

// The tighter of two limits, 0 standing for none.
unsigned Tighter(unsigned a, unsigned b) {
  return a == 0 ? b : (b == 0 ? a : std::min(a, b));
}

// A limit in whole CPUs, rounded up; 0 for none or for figures that make no
// sense.
unsigned CpusOf(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<long long>(cpus, 1, 1 << 20));
}

long long ReadNumber(const std::string& path, bool& present) {
  char text[64];
  present = ReadFileHead(path.c_str(), text, sizeof(text)) > 0;
  return present ? strtoll(text, nullptr, 10) : 0;
}

// cgroup v2: "max 100000" or "200000 100000".
unsigned V2Limit(const std::string& folder) {
  char text[64];
  if (ReadFileHead((folder + "/cpu.max").c_str(), text, sizeof(text)) <= 0) return 0;
  if (std::string_view(text).substr(0, 3) == "max") return 0;
  char* end = nullptr;
  const long long quota = strtoll(text, &end, 10);
  return CpusOf(quota, strtoll(end, nullptr, 10));
}

unsigned V1Limit(const std::string& folder) {
  bool present = false;
  const long long quota = ReadNumber(folder + "/cpu.cfs_quota_us", present);
  if (!present) return 0;
  return CpusOf(quota, ReadNumber(folder + "/cpu.cfs_period_us", present));
}

// The tightest limit of path and its ancestors under base.
template <class Limit>
unsigned TightestUpFrom(const std::string& base, std::string path, Limit limit) {
  unsigned tightest = 0;
  while (true) {
    tightest = Tighter(tightest, limit(base + path));
    if (path.empty() || path == "/") return tightest;
    const size_t slash = path.find_last_of('/');
    path.erase(slash == std::string::npos ? 0 : slash);
  }
}

// Whether a v1 line's controller list names the "cpu" controller.
bool NamesCpu(std::string_view controllers) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

unsigned CgroupCpuLimit(std::string_view procCgroup, const std::string& root) {
  unsigned tightest = 0;
  while (!procCgroup.empty()) {
    const size_t newline = procCgroup.find('\n');
    const std::string_view line = procCgroup.substr(0, newline);
    procCgroup.remove_prefix(newline == std::string_view::npos ? procCgroup.size() : newline + 1);
    // "<hierarchy>:<controllers>:<path>"
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (path.empty() || path.front() != '/') continue;
    if (path == "/") path.clear();
    if (line.substr(0, first) == "0" && controllers.empty()) {
      // The unified hierarchy: at the root itself, or beside the v1 ones.
      for (const char* mount : {"", "/unified"}) {
        tightest = Tighter(tightest, TightestUpFrom(root + mount, path, V2Limit));
      }
    } else if (NamesCpu(controllers)) {
      for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
        tightest = Tighter(tightest, TightestUpFrom(root + mount, path, V1Limit));
      }
    }
  }
  return tightest;
}

unsigned UsableCpuCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 0;
  auto usable = static_cast<unsigned>(CPU_COUNT(&cpus));
  char text[4096];
  if (ReadFileHead("/proc/self/cgroup", text, sizeof(text)) > 0) {
    usable = Tighter(usable, CgroupCpuLimit(text, "/sys/fs/cgroup"));
  }
  return usable;
}

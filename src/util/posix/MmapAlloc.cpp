#include "util/posix/MmapAlloc.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/linux/ProcFiles.h"

namespace {

// Bytes of the process's memory figures that go into the report.
constexpr size_t kMaxStatmBytes = 256;

constinit MmapAlloc gInstance;

void* MapAnonymous(size_t size) {
  return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Maps size bytes once more only to learn whether that can work now; the
// error number of the attempt, 0 when it worked.
int ProbeMapping(size_t size) {
  void* probe = MapAnonymous(size);
  if (probe == MAP_FAILED) return errno;
  munmap(probe, size);
  return 0;
}

// The report is built in a fixed buffer: the process is short of memory.
class Report {
 public:
  template <typename... Args>
  void Append(const char* format, Args... args) {
    length_ += FormatToBuffer(text_ + length_, sizeof(text_) - length_, format, args...);
  }
  // The process's memory figures, without the line break that ends them.
  void AppendProcessMemory() {
    char figures[kMaxStatmBytes + 1];
    if (ReadFileHead("/proc/self/statm", figures, sizeof(figures)) < 0) return;
    size_t end = strlen(figures);
    while (end > 0 && (figures[end - 1] == '\n' || figures[end - 1] == ' ')) figures[--end] = '\0';
    Append("%s", figures);
  }
  const char* Text() const { return text_; }

 private:
  char text_[512] = {};
  size_t length_ = 0;
};

uint64_t LimitValue(rlim_t value) {
  return static_cast<uint64_t>(value);
}

[[noreturn]] void ReportFailedMapping(size_t size, int error) {
  Report report;
  report.Append("failed to alloc %z bytes, err=%d ", static_cast<uint64_t>(size), error);
  struct rlimit addressSpace {};
  struct rlimit data {};
  getrlimit(RLIMIT_AS, &addressSpace);
  getrlimit(RLIMIT_DATA, &data);
  const int retryError = ProbeMapping(size);
  report.Append(" rlimit(as)=%z:%z rlimit(data)=%z:%z , mmap %z bytes, err=%d ",
                LimitValue(addressSpace.rlim_cur), LimitValue(addressSpace.rlim_max),
                LimitValue(data.rlim_cur), LimitValue(data.rlim_max), static_cast<uint64_t>(size),
                retryError);
  if (retryError != 0) {
    const size_t half = size >> 1;
    report.Append(", mmap %z bytes, err=%d ", static_cast<uint64_t>(half), ProbeMapping(half));
  }
  report.AppendProcessMemory();
  LogMessage(LogCategory::kStandard | LogCategory::kPeerDiscovery, "%s", report.Text());
  ASSERT_FATAL();
}

}  // namespace

void MmapAlloc::Free(void* pointer, size_t size) {
  munmap(pointer, size);
}

void* MmapAlloc::Alloc(size_t size) {
  void* pointer = MapAnonymous(size);
  if (pointer == MAP_FAILED) ReportFailedMapping(size, errno);
  return pointer;
}

void* MmapAlloc::TryAlloc(size_t size) {
  void* pointer = MapAnonymous(size);
  return pointer == MAP_FAILED ? nullptr : pointer;
}

MmapAlloc& MmapAlloc::Instance() {
  return gInstance;
}

#include "util/posix/MmapAlloc.h"

#include <fcntl.h>
#include <linux/mempolicy.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "logging/Log.h"

namespace {

constexpr int kMaxNumaNode = 63;

void* MapAnonymous(size_t size) {
  void* pointer = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pointer == MAP_FAILED ? nullptr : pointer;
}

// A preference only: where the kernel cannot honour it, the memory comes
// from wherever it would have.
void PreferNumaNode(void* pointer, size_t size, int node) {
  if (node < 0 || node > kMaxNumaNode) return;
  const unsigned long mask = 1UL << node;
  syscall(SYS_mbind, pointer, size, MPOL_PREFERRED, &mask, kMaxNumaNode + 2, 0);
}

struct ResourceLimit {
  uint64_t current = 0;
  uint64_t maximum = 0;
};

ResourceLimit GetResourceLimit(int resource) {
  struct rlimit limit {};
  if (getrlimit(resource, &limit) != 0) return {};
  return {static_cast<uint64_t>(limit.rlim_cur), static_cast<uint64_t>(limit.rlim_max)};
}

// Virtual size and resident size in bytes from /proc/self/statm; zeros when
// it cannot be read. Allocates nothing: the process is short of memory.
struct ProcessMemory {
  uint64_t virtualBytes = 0;
  uint64_t residentBytes = 0;
};

ProcessMemory GetProcessMemory() {
  ProcessMemory figures;
  const int descriptor = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return figures;
  char text[128];
  const ssize_t length = read(descriptor, text, sizeof(text) - 1);
  close(descriptor);
  if (length <= 0) return figures;
  text[length] = '\0';
  char* end = nullptr;
  const uint64_t pages = strtoull(text, &end, 10);
  const uint64_t residentPages = strtoull(end, nullptr, 10);
  const uint64_t pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  figures.virtualBytes = pages * pageSize;
  figures.residentBytes = residentPages * pageSize;
  return figures;
}

[[noreturn]] void ReportFailedMapping(size_t size, int error) {
  const ResourceLimit addressSpace = GetResourceLimit(RLIMIT_AS);
  const ResourceLimit data = GetResourceLimit(RLIMIT_DATA);
  const size_t half = size / 2;
  void* halfMapping = MapAnonymous(half);
  const int halfError = halfMapping == nullptr ? errno : 0;
  if (halfMapping != nullptr) munmap(halfMapping, half);
  const ProcessMemory process = GetProcessMemory();
  LogAlways(
      "failed to alloc %z bytes, err=%d RLIMIT_AS=%z/%z RLIMIT_DATA=%z/%z half %z bytes err=%d "
      "vsize=%z rss=%z",
      static_cast<uint64_t>(size), error, addressSpace.current, addressSpace.maximum, data.current,
      data.maximum, static_cast<uint64_t>(half), halfError, process.virtualBytes,
      process.residentBytes);
  ASSERT_FATAL();
}

}  // namespace

void MmapAlloc::Free(void* pointer, size_t size) {
  munmap(pointer, size);
}

void* MmapAlloc::Alloc(size_t size) {
  void* pointer = MapAnonymous(size);
  if (pointer == nullptr) ReportFailedMapping(size, errno);
  PreferNumaNode(pointer, size, numaNode_.load(std::memory_order_relaxed));
  return pointer;
}

void InstallMmapAlloc(int numaNode) {
  static MmapAlloc allocator(numaNode);
  allocator.SetNumaNode(numaNode);
  Memory::SetArenaMemAlloc(allocator);
}

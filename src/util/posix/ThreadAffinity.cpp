#include "util/posix/ThreadAffinity.h"

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "logging/Log.h"
#include "util/MemArena.h"
#include "util/posix/MmapAlloc.h"
#include "util/posix/WholeFile.h"

namespace {

// Fewer CPUs than this on the network socket leave nothing to spare for it.
constexpr size_t kMinNetworkSocketCpus = 4;
// A package id file holds a short decimal number.
constexpr size_t kMaxPackageIdFileSize = 64;

std::atomic<uint32_t> gNetworkSocket{0};

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

// The CPU number of a directory entry named "cpu<digits>"; -1 for any other.
long CpuNumber(const char* name) {
  if (strncmp(name, "cpu", 3) != 0 || name[3] < '0' || name[3] > '9') return -1;
  char* end = nullptr;
  const long number = strtol(name + 3, &end, 10);
  return *end == '\0' ? number : -1;
}

// The socket id of a CPU; -1 when it cannot be read.
long PackageId(const std::string& cpuFolder) {
  std::string text;
  if (ReadWholeFile(cpuFolder + "/topology/physical_package_id", kMaxPackageIdFileSize, text) !=
      0) {
    return -1;
  }
  char* end = nullptr;
  const long id = strtol(text.c_str(), &end, 10);
  return end != text.c_str() && (*end == '\0' || *end == '\n') ? id : -1;
}

}  // namespace

std::vector<CpuMask> ReadCpuSocketLayout(const std::string& sysRoot) {
  const std::string cpuRoot = sysRoot + "/devices/system/cpu";
  std::unique_ptr<DIR, DirectoryCloser> directory(opendir(cpuRoot.c_str()));
  if (directory == nullptr) return {};
  std::map<long, CpuMask> sockets;
  while (const dirent* entry = readdir(directory.get())) {
    const long cpu = CpuNumber(entry->d_name);
    if (cpu < 0 || static_cast<unsigned long>(cpu) >= CpuMask::kMaxCpus) continue;
    const long socket = PackageId(cpuRoot + '/' + entry->d_name);
    if (socket < 0) continue;
    sockets[socket].Set(static_cast<size_t>(cpu));
  }
  std::vector<CpuMask> layout;
  layout.reserve(sockets.size());
  for (const auto& [id, mask] : sockets) layout.push_back(mask);
  return layout;
}

std::vector<CpuMask> GetCpuSocketLayout() {
  return ReadCpuSocketLayout("/sys");
}

ThreadAffinityMasks ComputeThreadAffinityMasks(const std::vector<CpuMask>& layout,
                                               uint32_t& networkSocket) {
  ThreadAffinityMasks result;
  if (layout.size() <= 1) {
    LogDebug(LogCategory::kCore | LogCategory::kDetail30,
             "No need to change affinity, machine reports %z CPU sockets", uint64_t{1});
    return result;
  }
  if (networkSocket >= layout.size()) {
    LogDebug(LogCategory::kCore | LogCategory::kDetail30,
             "Network card marked as connected to CPU socket %z, but only %d sockets available",
             uint64_t{networkSocket}, static_cast<int>(layout.size()));
    networkSocket = 0;
  }
  const CpuMask& network = layout[networkSocket];
  const size_t networkCpus = network.Count();
  if (networkCpus < kMinNetworkSocketCpus) {
    LogDebug(LogCategory::kCore | LogCategory::kDetail30,
             "Too few cores=%z in socket=%z to change affinity, min %z required",
             uint64_t{networkCpus}, uint64_t{networkSocket}, uint64_t{kMinNetworkSocketCpus});
    return result;
  }
  CpuMask workers;
  for (size_t socket = 0; socket < layout.size(); ++socket) {
    if (socket != networkSocket) workers.Union(layout[socket]);
  }
  result.masks[kNetworkThreadKind] = network;
  result.masks[kWorkerThreadKind] = workers;
  result.masks[kMessageThreadKind] = workers;
  LogDebug(LogCategory::kCore | LogCategory::kDetail29,
           "Affinity masks: network=%04X workers=%04X messagethread=%04X", network.Low32(),
           workers.Low32(), workers.Low32());
  return result;
}

CpuMask GetThreadAffinityMask(int kind) {
  static std::once_flag computed;
  static ThreadAffinityMasks masks;
  std::call_once(computed, [] {
    uint32_t socket = gNetworkSocket.load();
    masks = ComputeThreadAffinityMasks(GetCpuSocketLayout(), socket);
    gNetworkSocket.store(socket);
  });
  if (kind < 0 || kind >= kThreadKindCount) {
    ASSERT_FAILED();
    return CpuMask{};
  }
  return masks.masks[kind];
}

void SetNetworkNumaNode(uint32_t socket) {
  gNetworkSocket.store(socket);
  Memory::SetArenaMemAlloc(MmapAlloc::Instance());
}

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// Readers of the kernel's /proc files: the figures of this process and of the
// machine that the platform layer reports. Any thread; no state.

// Up to size - 1 bytes from the start of the file at path, NUL-terminated;
// the length, or -1. Allocates nothing, so a process short of memory can
// still read its own figures.
ssize_t ReadFileHead(const char* path, char* buffer, size_t size);

// This process's virtual and resident size in bytes, from /proc/self/statm;
// zeros when it cannot be read. Allocates nothing: it also reports a process
// that is short of memory.
struct ProcessMemory {
  uint64_t virtualBytes = 0;
  uint64_t residentBytes = 0;
};
ProcessMemory ReadProcessMemory();

// Processor time since boot summed over all processors, in ticks of the
// kernel's user clock (sysconf(_SC_CLK_TCK)). Waiting for I/O counts as idle,
// time taken by the hypervisor (steal) as busy; guest time is already inside
// user time.
struct SystemCpuTicks {
  uint64_t busy = 0;
  uint64_t idle = 0;
};
// From the "cpu" line that opens /proc/stat; false when it is missing or
// holds fewer than the four counters every kernel writes.
bool ParseSystemCpuTicks(std::string_view statText, SystemCpuTicks* ticks);
bool ReadSystemCpuTicks(SystemCpuTicks* ticks);

// The value of the first "model name" line, at most maxLength bytes; empty
// when there is none (some architectures do not write one).
std::string ParseCpuModel(std::string_view cpuInfoText, size_t maxLength);
// The same from /proc/cpuinfo.
std::string ReadCpuModel(size_t maxLength);

// The argument area of this process as the kernel keeps it (/proc/self/cmdline):
// each argument followed by a zero byte. 0, or the system error number with
// out empty.
int ReadOwnCommandLine(std::string& out);

// Marks every open descriptor from 3 on close-on-exec, one by one as
// /proc/self/fd lists them (the descriptor limit may be a billion), where
// close_range cannot. 0, or the system error number.
int MarkListedDescriptorsCloseOnExec();

// Sends SIGKILL to every process of this user but this one whose environment,
// as it was at the process's start (/proc/<pid>/environ), holds entry
// ("NAME=value") whole; passes again while a pass found one, so that a child
// forked meanwhile goes too. The number of processes signalled, each once.
int KillProcessesWithEnvironmentEntry(const std::string& entry);

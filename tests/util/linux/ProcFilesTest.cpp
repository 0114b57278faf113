#include "util/linux/ProcFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(ProcFiles, CpuTicksCountWaitingAsIdleAndStealAsBusy) {
  struct Case {
    const char* text;
    bool parsed;
    uint64_t busy;
    uint64_t idle;
  };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n", true, 171, 450},
      {"cpu  1 2 3 4\n", true, 6, 4},  // the four counters every kernel writes
      {"cpu  1 2 3 4 5", true, 6, 9},
      {"cpu  1 2 3\n", false, 0, 0},
      {"cpu0 1 2 3 4\n", false, 0, 0},
      {"intr 1 2 3 4\ncpu  1 2 3 4\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SystemCpuTicks ticks;
    EXPECT_EQ(ParseSystemCpuTicks(c.text, &ticks), c.parsed) << c.text;
    if (!c.parsed) continue;
    EXPECT_EQ(ticks.busy, c.busy) << c.text;
    EXPECT_EQ(ticks.idle, c.idle) << c.text;
  }
}

TEST(ProcFiles, LiveCpuTicksGrow) {
  SystemCpuTicks first;
  ASSERT_TRUE(ReadSystemCpuTicks(&first));
  EXPECT_GT(first.busy + first.idle, 0u);
  SystemCpuTicks second;
  ASSERT_TRUE(ReadSystemCpuTicks(&second));
  EXPECT_GE(second.busy, first.busy);
  EXPECT_GE(second.idle, first.idle);
}

TEST(ProcFiles, CpuModelIsTheFirstProcessorsModelName) {
  constexpr const char* kCpuInfo =
      "processor\t: 0\n"
      "vendor_id\t: GenuineIntel\n"
      "model\t\t: 85\n"
      "model name\t: Intel(R) Xeon(R) CPU @ 2.00GHz\n"
      "\n"
      "processor\t: 1\n"
      "model name\t: Another\n";
  EXPECT_EQ(ParseCpuModel(kCpuInfo, 127), "Intel(R) Xeon(R) CPU @ 2.00GHz");
  EXPECT_EQ(ParseCpuModel(kCpuInfo, 5), "Intel");
  EXPECT_EQ(ParseCpuModel("processor\t: 0\nBogoMIPS\t: 50.00\n", 127), "");
  EXPECT_EQ(ParseCpuModel("model name", 127), "");
  EXPECT_EQ(ParseCpuModel("model name\t:", 127), "");
  EXPECT_LE(ReadCpuModel(127).size(), 127u);
}

TEST(ProcFiles, ResidentSizeFollowsTouchedMemory) {
  const ProcessMemory before = ReadProcessMemory();
  EXPECT_GT(before.residentBytes, 0u);
  EXPECT_GE(before.virtualBytes, before.residentBytes);
  constexpr size_t kSize = size_t{64} << 20;
  std::unique_ptr<char[]> block(new char[kSize]);
  memset(block.get(), 1, kSize);
  const ProcessMemory after = ReadProcessMemory();
  EXPECT_GE(after.residentBytes, before.residentBytes + kSize / 2);
  EXPECT_EQ(block[kSize - 1], 1);
}

TEST(ProcFiles, OwnCommandLineIsTheArgumentsEachEndedByAZeroByte) {
  std::string expected;
  for (const std::string& argument : testing::internal::GetArgvs()) {
    expected += argument;
    expected += '\0';
  }
  std::string area;
  ASSERT_EQ(ReadOwnCommandLine(area), 0);
  EXPECT_EQ(area, expected);
}

TEST(ProcFiles, ListedDescriptorsAboveStandardErrorBecomeCloseOnExec) {
  const int standardFlags = fcntl(STDIN_FILENO, F_GETFD);
  const int descriptors[] = {open("/dev/null", O_RDONLY), open("/dev/null", O_WRONLY)};
  for (const int descriptor : descriptors) {
    ASSERT_GE(descriptor, 3);
    ASSERT_EQ(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
  }
  ASSERT_EQ(MarkListedDescriptorsCloseOnExec(), 0);
  for (const int descriptor : descriptors) {
    EXPECT_EQ(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(descriptor);
  }
  EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), standardFlags);
}

// Every marked process is killed and counted once, however many passes it
// takes them to exit (a killed process keeps its environment until it has);
// a process whose entry only begins with the mark's is not marked.
TEST(ProcFiles, MarkedProcessesAreKilledAndCountedOnce) {
  const std::string entry = "QM_PROC_FILES_MARK=" + std::to_string(getpid());
  const std::string longer = entry + "0";
  constexpr int kMarked = 48;
  const auto spawn = [](const std::string& variable) {
    char* arguments[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
    char* environment[] = {const_cast<char*>(variable.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, arguments, environment), 0);
    return pid;
  };
  std::vector<pid_t> marked;
  for (int i = 0; i < kMarked; ++i) marked.push_back(spawn(entry));
  const pid_t other = spawn(longer);
  // Each child has exec'd once its environment is sleep's own.
  for (const pid_t pid : marked) {
    for (int tries = 0; tries < 2000; ++tries) {
      std::string text;
      FILE* file = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
      char name[32] = {};
      if (file != nullptr) {
        if (fgets(name, sizeof(name), file) != nullptr) text = name;
        fclose(file);
      }
      if (text == "sleep\n") break;
      usleep(1000);
    }
  }
  EXPECT_EQ(KillProcessesWithEnvironmentEntry(entry), kMarked);
  for (const pid_t pid : marked) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the longer entry's process was killed";
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
}

}  // namespace

#include "util/posix/PosixUtil.h"
#include "util/posix/WholeFile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/util/OsFile.h"
#include "support/CountedSignal.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/SystemCallFilter.h"
#include "support/TempFolder.h"
#include "support/ThreadState.h"
#include "support/WaitFor.h"
#include "util/TimeBase.h"

namespace {

TEST(IsAbsolutePath, SlashOrCloudPrefix) {
  struct Case {
    const char* path;
    bool absolute;
  };
  const Case cases[] = {
      {"/", true},    {"/a/b", true}, {"cloud:", true},   {"cloud:s3/b", true}, {"cloud", false},
      {"a/b", false}, {"", false},    {"Cloud:x", false}, {" /a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_EQ(IsAbsolutePathSized(strlen(c.path), c.path), c.absolute) << c.path;
  }
  EXPECT_FALSE(IsAbsolutePath(nullptr));
  EXPECT_FALSE(IsAbsolutePathSized(0, "/a"));
  EXPECT_FALSE(IsAbsolutePathSized(5, "cloud:x"));  // only "cloud" is looked at
  EXPECT_TRUE(IsAbsolutePathSized(1, "/a"));
}

TEST(GetCurrentDirectory, MatchesGetcwd) {
  char* current = GetCurrentDirectory();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(std::filesystem::path(current), std::filesystem::current_path());
  free(current);
}

class PosixPaths : public ::testing::Test {
 protected:
  TempFolder folder_;
  const std::string base_ = folder_.Path();
};

TEST_F(PosixPaths, CreateDirectoriesMakesOnlyTheParentsOfTheLastComponent) {
  EXPECT_TRUE(CreateDirectories((base_ + "/x/y/file").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(base_ + "/x/y"));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/x/y/file"));
  EXPECT_TRUE(CreateDirectories((base_ + "/x/y/z/").c_str()));  // existing ones are fine
  EXPECT_TRUE(std::filesystem::is_directory(base_ + "/x/y/z"));
  EXPECT_TRUE(CreateDirectories("cloud:s3/bucket/dir/"));
  EXPECT_FALSE(std::filesystem::exists("cloud:s3"));

  std::ofstream(base_ + "/file") << "x";
  errno = 0;
  EXPECT_FALSE(CreateDirectories((base_ + "/file/sub/").c_str()));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(PosixPaths, ResolveRealPathResolvesOrFallsBackToTheLexicalForm) {
  std::filesystem::create_directories(base_ + "/real");
  std::filesystem::create_directory_symlink(base_ + "/real", base_ + "/link");
  EXPECT_EQ(ResolveRealPath((base_ + "/link/.").c_str(), false), base_ + "/real");
  EXPECT_EQ(ResolveRealPath((base_ + "/link/../none/./x").c_str(), false),
            base_ + "/none/x");  // missing: lexical, so the link's ".." is not followed
  EXPECT_EQ(ResolveRealPath("link/x", true), "link/x");
  EXPECT_EQ(ResolveRealPath(nullptr, true), "");
  LogCapture capture;
  EXPECT_EQ(ResolveRealPath("", false), "");
  EXPECT_EQ(capture.Count(), 1u);
}

TEST_F(PosixPaths, RealPathJoinResolvesTheJoinedPath) {
  std::filesystem::create_directories(base_ + "/real/sub");
  std::ofstream(base_ + "/real/file") << "x";
  std::filesystem::create_directory_symlink(base_ + "/real", base_ + "/link");
  EXPECT_EQ(RealPath((base_ + "/link").c_str(), false), base_ + "/real");
  EXPECT_EQ(RealPath("link/../x", true), "link/../x");
  EXPECT_EQ(RealPathJoin(base_ + "/link", "file"), base_ + "/real/file");
  EXPECT_EQ(RealPathJoin(base_ + "/link/", "../link/sub"), base_ + "/real/sub");
  EXPECT_EQ(RealPathJoin(base_, ""), base_);
}

TEST_F(PosixPaths, ResolveCanonicalPathFollowsTheExistingPartAndAppendsTheRest) {
  std::filesystem::create_directories(base_ + "/real/sub");
  std::filesystem::create_directory_symlink(base_ + "/real/sub", base_ + "/link");
  struct Case {
    std::string path;
    std::string canonical;  // empty: refused
  };
  const Case cases[] = {
      {base_ + "/link", base_ + "/real/sub"},
      {base_ + "/link/", base_ + "/real/sub"},
      {base_ + "/link/..", base_ + "/real"},
      {base_ + "/link/new/", base_ + "/real/sub/new"},
      {base_ + "/link/../new/./a/../b", base_ + "/real/new/b"},
      {base_ + "/missing/../link/x", base_ + "/real/sub/x"},
      {"cloud:s3/b//c/../d/", "cloud:s3/b/d"},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string canonical = "unchanged";
    EXPECT_EQ(ResolveCanonicalPath(c.path, canonical), !c.canonical.empty()) << c.path;
    if (!c.canonical.empty()) {
      EXPECT_EQ(canonical, c.canonical) << c.path;
    }
  }
}

// A root-run agent resolves a link only where no other user could have put
// or replaced it, nor any name on the way to it; another user's link leaves
// the path unresolved (refused for access checks, its text kept by RealPath),
// so that the real path a root is then walked to is never one its link chose.
TEST_F(PosixPaths, OnlyLinksNoOtherUserCouldSwapAreResolved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links away";
  struct Case {
    const char* name;
    // The folder holding the link "l": its mode and owner, the link's owner.
    mode_t mode;
    uid_t folderOwner;
    uid_t linkOwner;
    // The target: absolute, relative through "..", or through another link
    // "m" in a folder of another user's.
    enum Target { kAbsolute, kRelative, kThroughAnothers } target;
    // Whether the link's folder lies in another user's folder.
    bool inAnothers;
    bool followed;
  };
  const Case cases[] = {
      {"own 0755 folder", 0755, 0, 0, Case::kAbsolute, false, true},
      {"own 0755 folder, relative target with ..", 0755, 0, 0, Case::kRelative, false, true},
      {"own sticky 1777 folder, own link", 01777, 0, 0, Case::kAbsolute, false, true},
      {"own sticky 1777 folder, another's link", 01777, 0, 65534, Case::kAbsolute, false, false},
      {"own group-writable folder", 0775, 0, 0, Case::kAbsolute, false, false},
      {"another user's folder", 0755, 65534, 0, Case::kAbsolute, false, false},
      {"own folder inside another user's folder", 0755, 0, 0, Case::kAbsolute, true, false},
      {"own link whose target passes another's link", 0755, 0, 0, Case::kThroughAnothers, false,
       false},
  };
  const std::string outside = base_ + "/outside";
  const std::string theirs = base_ + "/theirs";
  std::filesystem::create_directories(outside + "/t");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (theirs + "/m").c_str()), 0);
  ASSERT_EQ(lchown((theirs + "/m").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string holder = c.inAnothers ? theirs + "/holder" : base_ + "/holder";
    std::filesystem::remove_all(base_ + "/holder");
    std::filesystem::remove_all(theirs + "/holder");
    ASSERT_EQ(mkdir(holder.c_str(), 0755), 0);
    const std::string link = holder + "/l";
    const std::string target = c.target == Case::kRelative          ? "../outside"
                               : c.target == Case::kThroughAnothers ? theirs + "/m"
                                                                    : outside;
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    ASSERT_EQ(chown(holder.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(holder.c_str(), c.mode), 0);
    std::string canonical = "unchanged";
    errno = 0;
    EXPECT_EQ(ResolveCanonicalPath(link + "/t/new/../x", canonical), c.followed);
    if (c.followed) {
      EXPECT_EQ(canonical, outside + "/t/x");
    } else {
      EXPECT_EQ(errno, ELOOP);
      EXPECT_EQ(canonical, "unchanged");
    }
    EXPECT_EQ(RealPath((link + "/t").c_str(), false), c.followed ? outside + "/t" : link + "/t");
  }
  // A dangling link of one's own still resolves to nothing.
  std::filesystem::remove_all(base_ + "/holder");
  ASSERT_EQ(mkdir((base_ + "/holder").c_str(), 0755), 0);
  ASSERT_EQ(symlink((outside + "/none").c_str(), (base_ + "/holder/l").c_str()), 0);
  std::string canonical;
  EXPECT_FALSE(ResolveCanonicalPath(base_ + "/holder/l/x", canonical));
  EXPECT_EQ(RealPath((base_ + "/holder/l").c_str(), false), base_ + "/holder/l");
}

TEST(GetEnvironmentText, EmptyWhenUnsetOrSetToEmpty) {
  const char* name = "QM_TEST_ENVIRONMENT_TEXT";
  unsetenv(name);
  EXPECT_EQ(GetEnvironmentText(name), "");
  setenv(name, "", 1);
  EXPECT_EQ(GetEnvironmentText(name), "");
  setenv(name, "a value", 1);
  EXPECT_EQ(GetEnvironmentText(name), "a value");
  unsetenv(name);
}

TEST(GetEnvironmentEntries, ListsTheProcessEnvironment) {
  setenv("QM_TEST_ENTRY", "x=y", 1);
  const std::vector<std::string> entries = GetEnvironmentEntries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "QM_TEST_ENTRY=x=y"), 1);
  unsetenv("QM_TEST_ENTRY");
  const std::vector<std::string> after = GetEnvironmentEntries();
  EXPECT_EQ(std::count(after.begin(), after.end(), "QM_TEST_ENTRY=x=y"), 0);
}

// Only absolute folders are searched, in PATH's order, for an executable
// regular file.
TEST_F(PosixPaths, FindProgramInPathTakesTheFirstExecutableInAnAbsoluteFolder) {
  const std::string spaced = base_ + "/with space";
  const std::string second = base_ + "/second";
  for (const std::string& folder : {spaced, second, base_ + "/second/tool"}) {
    std::filesystem::create_directories(folder);
  }
  folder_.Write("with space/plain", "data");
  folder_.Write("second/plain", "#!/bin/sh\n");
  chmod((second + "/plain").c_str(), 0700);
  folder_.Write("with space/run", "#!/bin/sh\n");
  chmod((spaced + "/run").c_str(), 0700);
  folder_.Write("second/run", "#!/bin/sh\n");
  chmod((second + "/run").c_str(), 0700);
  const std::filesystem::path savedFolder = std::filesystem::current_path();
  std::filesystem::current_path(base_);

  struct Case {
    std::string path;
    const char* name;
    std::string found;
  };
  const Case cases[] = {
      {spaced + ":" + second, "run", spaced + "/run"},
      {second + "/:" + spaced, "run", second + "/run"},
      // Not executable, or a folder: the search goes on.
      {spaced + ":" + second, "plain", second + "/plain"},
      {second, "tool", ""},
      // Empty and relative entries would be the agent's current folder.
      {":with space:./second", "run", ""},
      {spaced, "with space/run", ""},
      {spaced, "", ""},
      {spaced, "missing", ""},
  };
  const std::string savedPath = GetEnvString("PATH");
  for (const Case& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(FindProgramInPath(c.name), c.found) << c.path << " " << c.name;
  }
  unsetenv("PATH");
  EXPECT_EQ(FindProgramInPath("sh"), "/usr/bin/sh");
  setenv("PATH", savedPath.c_str(), 1);
  std::filesystem::current_path(savedFolder);
}

TEST(GetExecutablePath, NamesThisProgram) {
  const std::string path = GetExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(std::filesystem::path(path).filename(), "util_posix_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(GetExecutablePath, FillsABufferAndCutsWhatDoesNotFit) {
  const std::string path = GetExecutablePath();
  char buffer[4096];
  EXPECT_EQ(GetExecutablePath(nullptr, buffer, sizeof(buffer)), path.size());
  EXPECT_EQ(std::string(buffer), path);

  char small[4] = {'x', 'x', 'x', 'x'};
  errno = 0;
  EXPECT_EQ(GetExecutablePath(nullptr, small, sizeof(small)), 3u);
  EXPECT_EQ(std::string(small), path.substr(0, 3));
  EXPECT_EQ(errno, ENAMETOOLONG);

  LogCapture capture;
  int process = 0;
  EXPECT_EQ(GetExecutablePath(&process, buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(SystemLanguage, IsEnglishOfTheUnitedStates) {
  EXPECT_STREQ(GetSystemLanguageCode(), "en");
  EXPECT_STREQ(GetSystemCountryCode(), "us");
  UpdateOfferHook();
}

TEST(SmallHelpers, TextsAndCounterDifferences) {
  EXPECT_EQ(TextFromCString(nullptr), "");
  EXPECT_EQ(TextFromCString("abc"), "abc");
  // Each counter on its own; one that wrapped still gives its growth.
  EXPECT_EQ(CounterPairDifference({100, 7}, {40, 7}), (CounterPair{60, 0}));
  EXPECT_EQ(CounterPairDifference({5, 1}, {UINT64_MAX - 4, 0}), (CounterPair{10, 1}));
}

void* ReturnArgument(void* argument) {
  return argument;
}

TEST(CreatePosixThread, StartsAJoinableThread) {
  pthread_t id;
  int marker = 0;
  ASSERT_EQ(CreatePosixThread(&id, ReturnArgument, &marker), 0);
  void* result = nullptr;
  EXPECT_EQ(pthread_join(id, &result), 0);
  EXPECT_EQ(result, &marker);
}

TEST(AlignedAlloc, GivesBlocksAtTheAlignment) {
  for (const size_t alignment : {sizeof(void*), size_t{64}, size_t{4096}}) {
    void* block = AlignedAlloc(100, alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment;
    memset(block, 0xAB, 100);
    AlignedFree(block);
  }
}

// Death-test child: the open-file limit after RaiseOpenFileLimit from each
// soft and hard limit, hard limits falling (they cannot be raised again).
[[noreturn]] void RaiseFromLimits() {
  struct rlimit start;
  if (getrlimit(RLIMIT_NOFILE, &start) != 0) _exit(2);
  struct Case {
    rlim_t soft;
    rlim_t hard;
    int64_t raised;
  };
  std::vector<Case> cases;
  if (start.rlim_max > 10000) cases.push_back({10000, start.rlim_max, 10000});  // kept
  if (start.rlim_max > 8192) {
    cases.push_back({1024, start.rlim_max, 8192});
    cases.push_back({8192, 8192, 8192});
  }
  cases.push_back({1024, 4096, 4096});
  cases.push_back({4096, 4096, 4096});
  int code = 10;
  for (const Case& c : cases) {
    const struct rlimit limit = {c.soft, c.hard};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    struct rlimit now;
    if (RaiseOpenFileLimit() != c.raised || getrlimit(RLIMIT_NOFILE, &now) != 0 ||
        now.rlim_cur != static_cast<rlim_t>(c.raised) || now.rlim_max != c.hard) {
      _exit(code);
    }
    ++code;
  }
  _exit(0);
}

// Death-test child: the soft limit as read after lowering it.
[[noreturn]] void ReadLoweredSoftLimit() {
  struct rlimit start;
  if (getrlimit(RLIMIT_NOFILE, &start) != 0) _exit(2);
  const struct rlimit lowered = {512, start.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(3);
  _exit(GetOpenFileLimit() == 512 ? 0 : 4);
}

TEST(GetOpenFileLimitDeathTest, ReadsTheSoftLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReadLoweredSoftLimit(), testing::ExitedWithCode(0), "");
}

TEST(RaiseOpenFileLimitDeathTest, RaisesTheSoftLimitToTheHardOneUpTo8192) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RaiseFromLimits(), testing::ExitedWithCode(0), "");
}

bool IsDevNull(int descriptor) {
  struct stat opened;
  struct stat devNull;
  return fstat(descriptor, &opened) == 0 && stat("/dev/null", &devNull) == 0 &&
         S_ISCHR(opened.st_mode) && opened.st_rdev == devNull.st_rdev;
}

// Death-test child: closed standard descriptors get /dev/null, open ones
// stay, and the next file opened lands above them.
[[noreturn]] void StartWithClosedStandardDescriptors() {
  const int output = dup(STDOUT_FILENO);
  close(STDIN_FILENO);
  close(STDERR_FILENO);
  OpenMissingStandardDescriptors();
  if (!IsDevNull(STDIN_FILENO) || !IsDevNull(STDERR_FILENO)) _exit(2);
  if (write(STDERR_FILENO, "x", 1) != 1) _exit(3);
  struct stat before;
  struct stat after;
  if (fstat(output, &before) != 0 || fstat(STDOUT_FILENO, &after) != 0 ||
      before.st_ino != after.st_ino || before.st_dev != after.st_dev) {
    _exit(4);
  }
  const int next = open("/dev/zero", O_RDONLY);
  _exit(next > STDERR_FILENO ? 0 : 5);
}

TEST(OpenMissingStandardDescriptorsDeathTest, FillsOnlyTheClosedOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithClosedStandardDescriptors(), testing::ExitedWithCode(0), "");
}

class PosixFiles : public ::testing::Test {
 protected:
  // A file of the given bytes, opened for reading.
  int OpenWith(const std::string& bytes) {
    const std::string path = folder_.Write("file", bytes);
    descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return descriptor_;
  }
  void TearDown() override {
    if (descriptor_ >= 0) close(descriptor_);
  }

  TempFolder folder_;
  int descriptor_ = -1;
};

TEST_F(PosixFiles, ReadExactTellsAShortFileFromAFailedRead) {
  char buffer[20];
  const int descriptor = OpenWith("0123456789");
  EXPECT_EQ(ReadExact(descriptor, buffer, 4), 0);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(ReadExact(descriptor, buffer, 20), 2);  // six bytes remained
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(ReadExact(descriptor, buffer, 0), 0);
  EXPECT_EQ(ReadExact(-1, buffer, 1), EBADF);
  const int folder = open(folder_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(ReadExact(folder, buffer, 1), EISDIR);
  close(folder);
}

// A pipe whose writer sends part and then nothing: the read ends at its
// deadline with ETIMEDOUT, not when the writer goes; with the whole sent in
// pieces it is 0, and a writer gone early is 2, as with ReadExact. What is
// there is read even once the deadline has passed, and a deadline as far as
// the clock goes waits no less.
TEST(ReadExactByTest, EndsAtItsDeadlineWithWhatCameOrTheWhole) {
  constexpr int64_t kFarthest = INT64_MAX;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool closeWriter;
    int64_t fromNowMs;
    int expected;
  };
  const Case cases[] = {
      {"part, then silence", {"ab"}, false, 200, ETIMEDOUT},
      {"nothing at all", {}, false, 200, ETIMEDOUT},
      {"the whole in pieces", {"ab", "cd", "e"}, false, 200, 0},
      {"part, then the writer gone", {"ab"}, true, 200, 2},
      {"nothing, then the writer gone", {}, true, 200, 2},
      {"the whole, the deadline past", {"abcde"}, false, -1000, 0},
      {"part, the deadline past", {"ab"}, false, -1000, ETIMEDOUT},
      {"the whole, the farthest deadline", {"ab", "cde"}, false, kFarthest, 0},
  };
  for (const Case& test : cases) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    for (const std::string& piece : test.pieces) {
      ASSERT_EQ(WriteAll(ends[1], piece.data(), piece.size()), 0);
    }
    if (test.closeWriter) close(ends[1]);
    char buffer[5];
    const int64_t deadline = test.fromNowMs == kFarthest
                                 ? kFarthest
                                 : GetMonotonicNanoseconds() + test.fromNowMs * 1000000;
    EXPECT_EQ(ReadExactBy(deadline, ends[0], buffer, sizeof(buffer)), test.expected) << test.name;
    if (test.expected == ETIMEDOUT) {
      EXPECT_GE(GetMonotonicNanoseconds(), deadline) << test.name;
    }
    if (test.expected == 0) {
      EXPECT_EQ(std::string(buffer, 5), "abcde") << test.name;
    }
    // Nothing asked for is nothing to wait for.
    EXPECT_EQ(ReadExactBy(GetMonotonicNanoseconds() + 10000 * 1000000LL, ends[0], buffer, 0), 0)
        << test.name;
    close(ends[0]);
    if (!test.closeWriter) close(ends[1]);
  }
}

// A handler installed without SA_RESTART interrupts the wait, before and
// after part has come: the read waits on for the rest.
TEST(ReadExactByTest, SignalsWhileItWaitsEndNothing) {
  const CountedSignal signal(SIGUSR1);
  ASSERT_TRUE(signal.Installed());
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  char buffer[5];
  std::atomic<pid_t> readerThread{0};
  std::atomic<bool> ended{false};
  int got = -1;
  std::thread reader([&] {
    readerThread = gettid();
    got =
        ReadExactBy(GetMonotonicNanoseconds() + 60000 * 1000000LL, ends[0], buffer, sizeof(buffer));
    ended = true;
  });
  EXPECT_TRUE(WaitFor([&] { return readerThread != 0; }));
  // Asleep, the reader can only be waiting in poll.
  const auto asleep = [&] { return ended || IsThreadSleeping(readerThread); };
  for (int i = 0; i < 4 && !ended; ++i) {
    if (i == 2) {
      EXPECT_EQ(WriteAll(ends[1], "ab", 2), 0);
    }
    EXPECT_TRUE(WaitFor(asleep));
    const int before = signal.Count();
    EXPECT_EQ(pthread_kill(reader.native_handle(), SIGUSR1), 0);
    EXPECT_TRUE(WaitFor([&] { return ended || signal.Count() > before; }));
  }
  EXPECT_TRUE(WaitFor(asleep));
  EXPECT_FALSE(ended) << "the read ended with " << got;
  EXPECT_EQ(WriteAll(ends[1], "cde", 3), 0);
  reader.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  close(ends[0]);
  close(ends[1]);
}

TEST_F(PosixFiles, WriteAllGivesTheErrorNumber) {
  EXPECT_EQ(WriteAll(-1, nullptr, 0), 0);  // nothing to write: not even a bad descriptor fails
  EXPECT_EQ(WriteAll(-1, "x", 1), EBADF);
  EXPECT_EQ(WriteAll(OpenWith("read only"), "x", 1), EBADF);
  LogCapture capture;
  EXPECT_EQ(WriteAll(descriptor_, nullptr, 5), EFAULT);
  EXPECT_EQ(capture.Count(), 1u);

  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  EXPECT_EQ(WriteAll(pipeEnds[1], "abc", 3), 0);
  char read3[3];
  EXPECT_EQ(ReadExact(pipeEnds[0], read3, 3), 0);
  EXPECT_EQ(std::string(read3, 3), "abc");
  close(pipeEnds[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(pipeEnds[1], "abc", 3), EPIPE);
  signal(SIGPIPE, SIG_DFL);
  close(pipeEnds[1]);
}

TEST_F(PosixFiles, GetFileSizeGivesALinksOwnSize) {
  const std::string file = folder_.Write("file", "0123456789");
  const std::string link = folder_ / "link";
  ASSERT_EQ(symlink("file", link.c_str()), 0);
  int64_t size = 0;
  EXPECT_TRUE(GetFileSize(file.c_str(), &size));
  EXPECT_EQ(size, 10);
  EXPECT_TRUE(GetFileSize(link.c_str(), &size));
  EXPECT_EQ(size, 4);  // "file"
  EXPECT_FALSE(GetFileSize((folder_ / "missing").c_str(), &size));
  EXPECT_EQ(size, -1);
}

TEST_F(PosixFiles, GetFileTimeGivesTheModificationSecondsOnly) {
  const int descriptor = OpenWith("x");
  const struct timespec times[2] = {{1600000000, 5}, {1700000000, 999999999}};
  ASSERT_EQ(futimens(descriptor, times), 0);
  FileTime modification;
  EXPECT_TRUE(GetFileTime(descriptor, nullptr, nullptr, &modification));
  EXPECT_EQ(modification, (FileTime{1700000000, 0}));

  LogCapture capture;
  FileTime creation{1, 1};
  FileTime access{2, 2};
  EXPECT_TRUE(GetFileTime(descriptor, &creation, &access, &modification));
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_EQ(creation, (FileTime{1, 1}));
  EXPECT_EQ(access, (FileTime{2, 2}));
  EXPECT_FALSE(GetFileTime(-1, nullptr, nullptr, &modification));
}

class WriteWholeFileTest : public PosixPaths {
 protected:
  // The folder's entries: a failed or finished write leaves no temporary file.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(base_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(WriteWholeFileTest, ReplacesTheFileForItsOwnerAlone) {
  const std::string path = base_ + "/file";
  const mode_t saved = umask(0);
  EXPECT_TRUE(WriteWholeFile(path.c_str(), "first", 5));
  umask(saved);
  EXPECT_EQ(ReadFileText(path), "first");
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  chmod(path.c_str(), 0444);
  const std::string bytes("with\0nul", 8);
  EXPECT_TRUE(WriteWholeFile(path.c_str(), bytes.data(), bytes.size()));
  EXPECT_EQ(ReadFileText(path), bytes);
  EXPECT_TRUE(WriteWholeFile(path.c_str(), nullptr, 0));
  EXPECT_EQ(ReadFileText(path), "");
  EXPECT_EQ(Entries(), std::vector<std::string>{"file"});
}

TEST_F(WriteWholeFileTest, ReplacesALinkInsteadOfWritingThroughIt) {
  const std::string target = base_ + "/target";
  const std::string link = base_ + "/link";
  WriteFileText(target, "kept");
  std::filesystem::create_symlink(target, link);
  EXPECT_TRUE(WriteWholeFile(link.c_str(), "new", 3));
  EXPECT_EQ(ReadFileText(target), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFileText(link), "new");
}

TEST_F(WriteWholeFileTest, ReplacingGivesFilesForEveryoneLessTheMasks) {
  const std::string path = base_ + "/file";
  WriteFileText(path, "old");
  // Only the group and other bits of a mask apply: the agent keeps writing.
  for (const auto& [mask, mode] : {std::pair<mode_t, int>{022, 0644}, {0277, 0600}}) {
    const mode_t saved = umask(mask);
    EXPECT_TRUE(WriteWholeFileReplacing(path.c_str(), "new", 3));
    EXPECT_TRUE(WriteWholeFile((base_ + "/own").c_str(), "own", 3));
    umask(saved);
    EXPECT_EQ(ReadFileText(path), "new");
    EXPECT_EQ(PermissionBits(path), mode) << mask;
    EXPECT_EQ(PermissionBits(base_ + "/own"), 0600) << mask;
  }
  std::filesystem::remove(base_ + "/own");

  LogCapture capture;
  EXPECT_FALSE(WriteWholeFileReplacing((base_ + "/missing/file").c_str(), "x", 1));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(capture.Count(), 0u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"file"});
}

// Death-test child: a disk that fills during the write (here the file-size
// limit) fails the write and leaves the old file whole, with nothing beside it.
[[noreturn]] void FillTheDiskWhileWriting(const std::string& folder) {
  const std::string path = folder + "/file";
  if (!WriteWholeFile(path.c_str(), "old content", 11)) _exit(2);
  signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit = {4, 4};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
  const std::string bytes(100000, 'n');
  if (WriteWholeFile(path.c_str(), bytes.data(), bytes.size())) _exit(4);
  if (errno != EFBIG) _exit(5);
  if (WriteWholeFileReplacing(path.c_str(), bytes.data(), bytes.size())) _exit(6);
  if (ReadFileText(path) != "old content") _exit(7);
  _exit(ListNames(folder) == std::vector<std::string>{"file"} ? 0 : 8);
}

TEST_F(WriteWholeFileTest, AFullDiskLeavesTheOldFileWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FillTheDiskWhileWriting(base_), testing::ExitedWithCode(0), "");
}

// Death-test child: after InitCreationMask the saved mask and the process's
// own (which programs the agent runs inherit) are the group and other bits of
// the user's mask, and shape what is created.
[[noreturn]] void CreateUnderTheSavedMask(const std::string& folder) {
  umask(0227);
  OsFile::InitCreationMask();
  if (OsFile::GetCreationMask() != 027) _exit(2);
  std::string childMask;
  if (RunCommand("umask", &childMask) != 0 || childMask != "0027\n") _exit(9);
  if (!CreateDirectories((folder + "/a/b/").c_str())) _exit(3);
  if (PermissionBits(folder + "/a") != 0750 || PermissionBits(folder + "/a/b") != 0750) _exit(4);
  const std::string shared = folder + "/a/shared";
  const std::string own = folder + "/a/own";
  if (!WriteWholeFileReplacing(shared.c_str(), "x", 1) || !WriteWholeFile(own.c_str(), "x", 1)) {
    _exit(5);
  }
  _exit(PermissionBits(shared) == 0640 && PermissionBits(own) == 0600 ? 0 : 6);
}

TEST_F(WriteWholeFileTest, TheSavedCreationMaskShapesNewFilesAndFolders) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CreateUnderTheSavedMask(base_), testing::ExitedWithCode(0), "");
}

// Death-test child: killed while it replaces the file, once the new bytes
// are written and before they are on disk. The child is a new run of the
// test program with a folder of its own: the parent's comes in the
// environment.
[[noreturn]] void DieWhileReplacing() {
  const char* folder = getenv("QM_TEST_REPLACED_FOLDER");
  if (folder == nullptr || !KillOnSystemCall(SYS_fsync)) _exit(2);
  WriteWholeFile((std::string(folder) + "/file").c_str(), "new", 3);
  _exit(3);
}

TEST_F(WriteWholeFileTest, AProcessKilledWhileReplacingLeavesTheOldFileAndNothingBeside) {
  const int probe = open(base_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "this file system makes no unnamed files";
  close(probe);
  WriteFileText(base_ + "/file", "old");
  // The child runs this body again up to the death test: it keeps the
  // parent's folder.
  const char* inherited = getenv("QM_TEST_REPLACED_FOLDER");
  ScopedEnv folder("QM_TEST_REPLACED_FOLDER", inherited != nullptr ? inherited : base_.c_str());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DieWhileReplacing(), testing::KilledBySignal(SIGSYS), "");
  EXPECT_EQ(ReadFileText(base_ + "/file"), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"file"});
}

TEST_F(WriteWholeFileTest, AFailureKeepsTheOldFileAndIsLogged) {
  LogCapture capture;
  const std::string missingFolder = base_ + "/missing/file";
  EXPECT_FALSE(WriteWholeFile(missingFolder.c_str(), "x", 1));
  EXPECT_TRUE(capture.Contains("Can't open file " + missingFolder +
                               " with mode 2 permissions 600 - " + std::to_string(ENOENT)));

  // A folder at the path cannot be replaced by a file.
  std::filesystem::create_directory(base_ + "/folder");
  WriteFileText(base_ + "/folder/inside", "kept");
  EXPECT_FALSE(WriteWholeFile((base_ + "/folder").c_str(), "x", 1));
  EXPECT_EQ(ReadFileText(base_ + "/folder/inside"), "kept");
  EXPECT_EQ(Entries(), std::vector<std::string>{"folder"});
}

}  // namespace

#include "fs/util/TempFileName.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fs/util/OsFile.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace {

std::string PidHex() {
  char text[16];
  snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(getpid()));
  return text;
}

// The counter is the process's: the first names are asked for in a child
// of their own, which reports a mismatch through its exit status.
TEST(TempFileNameTest, FirstNamesOfAProcess) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("TMPDIR");
    std::string extension;
    const std::string first = GetTempFileName(extension);
    const std::string second = GetTempFileName(extension);
    const bool named = first == "/tmp/" + PidHex() + "-0001.vqz" && extension == "vqz" &&
                       second == "/tmp/" + PidHex() + "-0002.vqz";
    const bool made = OsFile::Exists(first.c_str()) && OsFile::Exists(second.c_str());
    unlink(first.c_str());
    unlink(second.c_str());
    _exit(named ? (made ? 0 : 2) : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 1: names, 2: files
}

TEST(TempFileNameTest, TheFolderComesFromTmpdir) {
  TempFolder folder;
  struct Case {
    const char* value;  // nullptr: unset
    std::string folder;
  };
  const Case cases[] = {
      {nullptr, "/tmp"}, {"/dir/", "/dir"}, {"/dir//", "/dir/"}, {"/", ""}, {"", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.value == nullptr ? "unset" : test.value);
    const ScopedEnv tmpdir("TMPDIR", test.value);
    char buffer[1024];
    EXPECT_EQ(GetTempPath(sizeof(buffer), buffer), test.folder.size());
    EXPECT_EQ(std::string(buffer), test.folder);
  }
  // A value longer than the buffer is cut to it.
  const ScopedEnv tmpdir("TMPDIR", "/abcdefgh");
  char small[5];
  LogCapture log;
  EXPECT_EQ(GetTempPath(sizeof(small), small), 4u);
  EXPECT_EQ(std::string(small), "/abc");
}

// The name is made as a private file, and a name someone else took first,
// a planted link included, is passed over.
TEST(TempFileNameTest, TheFileIsMadeAndTakenNamesArePassedOver) {
  TempFolder folder;
  const ScopedEnv tmpdir("TMPDIR", (folder.Path() + "/").c_str());
  std::string extension = "part";
  const std::string first = GetTempFileName(extension);
  ASSERT_EQ(first.rfind(folder.Path() + "/" + PidHex() + "-", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 5), ".part");
  EXPECT_TRUE(OsFile::Exists(first.c_str()));
  EXPECT_EQ(PermissionBits(first), 0600);

  // The counter's next two names are taken: a file and a link.
  const unsigned counter = std::stoul(first.substr(first.size() - 9, 4), nullptr, 16);
  char name[64];
  snprintf(name, sizeof(name), "%s-%04x.part", PidHex().c_str(), counter + 1);
  folder.Write(name, "someone's");
  const std::string takenFile = folder / name;
  snprintf(name, sizeof(name), "%s-%04x.part", PidHex().c_str(), counter + 2);
  ASSERT_EQ(symlink((folder / "elsewhere").c_str(), (folder / name).c_str()), 0);
  snprintf(name, sizeof(name), "%s-%04x.part", PidHex().c_str(), counter + 3);
  EXPECT_EQ(GetTempFileName(extension), folder / name);
  EXPECT_EQ(ReadFileText(takenFile), "someone's");
  EXPECT_TRUE(OsFile::IsNotFound((folder / "elsewhere").c_str()));
}

TEST(TempFileNameTest, FailuresAreLogged) {
  std::string extension;
  {
    const ScopedEnv tmpdir("TMPDIR", "/");
    LogCapture log;
    EXPECT_EQ(GetTempFileName(extension), "");
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_TRUE(log.Contains("GetTempFileName: GetTempPath failed with error "));
  }
  TempFolder folder;
  const ScopedEnv tmpdir("TMPDIR", (folder / "missing").c_str());
  LogCapture log;
  EXPECT_EQ(GetTempFileName(extension), "");
  EXPECT_TRUE(log.Contains("GetTempFileName: Could not get temp file name. dir: \"" +
                           folder / "missing" + "\", error = 2"))
      << testing::PrintToString(log.Lines());
}

}  // namespace

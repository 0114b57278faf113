/*
 * Copies and moves real files through OsFile and checks the outcome with command-line tools and
 * plain reads. The fixture gives each test a temporary folder, and OtherFileSystemFolder supplies
 * a second one on another device, where a rename from the first cannot succeed. The tests that
 * move between the two compare the content and the list of names left behind, so a leftover
 * temporary file shows. One of them forks, to keep a process limit away from the other tests.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/util/OsFile.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/posix/ExtendedAttributes.h"

namespace {

class OsFileCopyTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }

  // The content that neither ends on nor fits in one copy buffer.
  static std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    // i * 13 alone repeats after 256 bytes; i / 1000 breaks that, so a block copied twice or out
    // of order shows. Byte 0 is 0, but byte 16384 is 0 + 16 = 16.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 1000);
    return bytes;
  }

  // What getfattr prints of the file's user attributes, without its name line.
  std::string Streams(const std::string& name) const {
    std::string listing = RunTool({"getfattr", "-d", name}, folder_.Path()).output;
    // The name line would make any two files differ. A file without attributes prints nothing: no
    // newline is found and the empty text is returned.
    const size_t firstLine = listing.find('\n');
    return firstLine == std::string::npos ? listing : listing.substr(firstLine + 1);
  }

  TempFolder folder_;
};

TEST_F(OsFileCopyTest, CopyFileKeepsContentPermissionBitsAndStreams) {
  for (const size_t size : {size_t{0}, size_t{16384}, size_t{3 * 16384 + 5}}) {
    SCOPED_TRACE(size);
    folder_.Write("source", Pattern(size));
    ASSERT_EQ(chmod(Path("source").c_str(), 0751), 0);
    ASSERT_EQ(RunTool({"setfattr", "-n", "user.note", "-v", "hello", Path("source")}).exitCode, 0);
    ASSERT_EQ(SetExtendedAttribute(Path("source").c_str(), "empty", "", 0), 0);
    // At 35 bytes this is longer than the empty source, so in that round a destination that was
    // neither replaced nor cut would keep old bytes.
    folder_.Write("copy", "an older, longer content to replace");
    ASSERT_TRUE(OsFile::CopyFile(Path("source").c_str(), Path("copy").c_str()));
    EXPECT_EQ(RunTool({"cmp", Path("source"), Path("copy")}).exitCode, 0);
    EXPECT_EQ(RunTool({"stat", "-c", "%a", Path("copy")}).output, "751\n");
    EXPECT_EQ(Streams("copy"), Streams("source"));
    EXPECT_NE(Streams("copy").find("user.note=\"hello\""), std::string::npos) << Streams("copy");
    EXPECT_EQ(GetExtendedAttribute(Path("copy").c_str(), "empty", nullptr, 0), 0);
  }
}

TEST_F(OsFileCopyTest, CopyFileReplacesTheDestinationNameOnly) {
  folder_.Write("source", "new");
  folder_.Write("copy", "old");
  // Both names now share one inode, so a copy written into the existing file would change other as
  // well.
  ASSERT_EQ(link(Path("copy").c_str(), Path("other").c_str()), 0);
  ASSERT_TRUE(OsFile::CopyFile(Path("source").c_str(), Path("copy").c_str()));
  EXPECT_EQ(ReadFileText(Path("copy")), "new");
  EXPECT_EQ(ReadFileText(Path("other")), "old");
}

TEST_F(OsFileCopyTest, CopyFileFailuresAreLogged) {
  folder_.Write("source", "x");
  std::filesystem::create_directory(Path("dir"));
  struct Case {
    std::string from;
    std::string to;
    std::string line;  // "": no line
    // Compared with errno only in the cases that expect a log line.
    int error;
  };
  const Case cases[] = {
      {Path("source"), Path("missing/copy"),
       "Can't copy file " + Path("source") + " to " + Path("missing/copy") +
           " - 2 No such file or directory",
       ENOENT},
      {Path("missing"), Path("copy"),
       "Can't copy file " + Path("missing") + " - 2 No such file or directory", ENOENT},
      {Path("dir"), Path("copy"), "", 0},
      {"cloud:s3/bucket/file", Path("copy"), "", 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.from + " -> " + test.to);
    LogCapture log;
    errno = 0;
    EXPECT_FALSE(OsFile::CopyFile(test.from.c_str(), test.to.c_str()));
    if (test.line.empty()) {
      EXPECT_EQ(log.Count(), 0u);
    } else {
      EXPECT_EQ(errno, test.error);
      EXPECT_TRUE(log.Contains(test.line)) << testing::PrintToString(log.Lines());
    }
    EXPECT_TRUE(OsFile::IsNotFound(test.to.c_str()));
  }
}

// A folder on another file system than the test's own: /dev/shm is a tmpfs.
class OtherFileSystemFolder {
 public:
  OtherFileSystemFolder() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array, not a literal.
    // When it fails, path_ stays empty, which the tests assert against and the destructor skips.
    char pattern[] = "/dev/shm/qm-move-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~OtherFileSystemFolder() {
    if (!path_.empty()) OsFile::DeleteTree(path_.c_str());
  }
  OtherFileSystemFolder(const OtherFileSystemFolder&) = delete;
  OtherFileSystemFolder& operator=(const OtherFileSystemFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(OsFileCopyTest, MoveFileReplaceAcrossFileSystems) {
  const OtherFileSystemFolder other;
  ASSERT_FALSE(other.Path().empty());
  const std::string far = other.Path() + "/moved";
  // Were both folders on one device, a plain rename would do and the copying move would go
  // untested.
  ASSERT_TRUE(OsFile::IsOnOtherDevice(folder_.Path().c_str(), other.Path().c_str()));
  const std::string content = Pattern(40000);
  // The first round leaves its result at far, and the second overwrites it with "old" before
  // moving. The source is written anew each time because a successful move removes it.
  for (const bool targetExists : {false, true}) {
    SCOPED_TRACE(targetExists);
    folder_.Write("source", content);
    ASSERT_EQ(chmod(Path("source").c_str(), 0640), 0);
    if (targetExists) {
      ASSERT_TRUE(WriteFileText(far, "old"));
    }
    EXPECT_TRUE(OsFile::MoveFileReplace(Path("source").c_str(), far.c_str()));
    EXPECT_EQ(ReadFileText(far), content);
    EXPECT_EQ(PermissionBits(far), 0640);
    EXPECT_TRUE(OsFile::IsNotFound(Path("source").c_str()));
    EXPECT_EQ(ListNames(other.Path()), std::vector<std::string>{"moved"});
  }
  // And back.
  folder_.Write("target", "old");
  EXPECT_TRUE(OsFile::MoveFileReplace(far.c_str(), Path("target").c_str()));
  EXPECT_EQ(ReadFileText(Path("target")), content);
}

// The copy of a cross-file-system move fails (the file-size limit stops its
// write): the old target stays whole, the source stays, nothing is left over.
TEST_F(OsFileCopyTest, AFailedMoveLeavesTheOldTarget) {
  const OtherFileSystemFolder other;
  ASSERT_FALSE(other.Path().empty());
  const std::string far = other.Path() + "/target";
  ASSERT_TRUE(WriteFileText(far, "old"));
  folder_.Write("source", Pattern(100000));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Ignoring SIGXFSZ turns the signal that would kill the child into a failed write once a file
  // passes 16384 of the 100000 bytes. The exit code is inverted: 0 means the move failed as
  // expected. _exit skips the destructors, which would otherwise delete both folders while the
  // parent still has to look into them.
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {16384, 16384};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(OsFile::MoveFileReplace(Path("source").c_str(), far.c_str()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFileText(far), "old");
  EXPECT_EQ(ReadFileText(Path("source")), Pattern(100000));
  EXPECT_EQ(ListNames(other.Path()), std::vector<std::string>{"target"});
}

TEST_F(OsFileCopyTest, MoveFileReplaceWithinOneFileSystem) {
  folder_.Write("source", "new");
  folder_.Write("target", "old");
  struct stat before;
  ASSERT_EQ(stat(Path("source").c_str(), &before), 0);
  EXPECT_TRUE(OsFile::MoveFileReplace(Path("source").c_str(), Path("target").c_str()));
  struct stat after;
  ASSERT_EQ(stat(Path("target").c_str(), &after), 0);
  // The same inode under the new name shows a rename; a copy would have made another file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFileText(Path("target")), "new");
  LogCapture log;
  // Source and target are one name here: the call reports success, logs a failed assertion and
  // must not lose the file.
  EXPECT_TRUE(OsFile::MoveFileReplace(Path("target").c_str(), Path("target").c_str()));
  EXPECT_TRUE(log.Contains("assert failed"));
  EXPECT_EQ(ReadFileText(Path("target")), "new");
}

}  // namespace

#include "fs/util/OsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/TempFolder.h"

namespace {

class OsFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return folder_ / name; }

  TempFolder folder_;
};

TEST_F(OsFileTest, IsDirectoryForFoldersAndCloudPathsOnly) {
  std::filesystem::create_directory(Path("dir"));
  std::ofstream(Path("file")) << "x";
  std::filesystem::create_directory_symlink(Path("dir"), Path("link"));
  EXPECT_TRUE(OsFile::IsDirectory(Path("dir").c_str()));
  EXPECT_FALSE(OsFile::IsDirectory(Path("file").c_str()));
  EXPECT_FALSE(OsFile::IsDirectory(Path("link").c_str()));
  EXPECT_FALSE(OsFile::IsDirectory(Path("missing").c_str()));
  EXPECT_TRUE(OsFile::IsDirectory("cloud:"));
  EXPECT_TRUE(OsFile::IsDirectory("cloud:s3/bucket"));
  EXPECT_FALSE(OsFile::IsDirectory("cloud"));
}

TEST_F(OsFileTest, EntryKindDoesNotFollowAFinalLink) {
  std::filesystem::create_directory(Path("dir"));
  std::ofstream(Path("file")) << "x";
  std::filesystem::create_symlink(Path("file"), Path("link"));
  EXPECT_EQ(OsFile::GetEntryKind(Path("dir").c_str()), OsFile::EntryKind::kDirectory);
  EXPECT_EQ(OsFile::GetEntryKind(Path("file").c_str()), OsFile::EntryKind::kFile);
  EXPECT_EQ(OsFile::GetEntryKind(Path("link").c_str()), OsFile::EntryKind::kLink);
  EXPECT_EQ(OsFile::GetEntryKind("/dev/null"), OsFile::EntryKind::kOther);
  errno = 0;
  EXPECT_EQ(OsFile::GetEntryKind(Path("missing").c_str()), OsFile::EntryKind::kNone);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFileTest, CreateDirectoryRefusesAnExistingEntry) {
  const mode_t saved = umask(022);
  errno = EBADF;
  EXPECT_TRUE(OsFile::CreateDirectory(Path("new").c_str()));
  EXPECT_EQ(errno, 0);
  struct stat info;
  ASSERT_EQ(stat(Path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_FALSE(OsFile::CreateDirectory(Path("new").c_str()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(OsFile::CreateDirectory(Path("missing/new").c_str()));
  EXPECT_EQ(errno, ENOENT);
  umask(saved);
}

TEST_F(OsFileTest, MakeDirectoryCanAcceptWhatExists) {
  std::ofstream(Path("file")) << "x";
  EXPECT_EQ(OsFile::MakeDirectory(Path("file").c_str(), 0777, true), 0);
  EXPECT_EQ(OsFile::MakeDirectory(Path("file").c_str(), 0777, false), -1);
  EXPECT_EQ(errno, EEXIST);
  const mode_t saved = umask(0);
  EXPECT_EQ(OsFile::MakeDirectory(Path("private").c_str(), 01700, false), 0);
  umask(saved);
  struct stat info;
  ASSERT_EQ(stat(Path("private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

struct FreeDeleter {
  void operator()(char* bytes) const { free(bytes); }
};
using Bytes = std::unique_ptr<char, FreeDeleter>;

// A tree goes whole, but a link in it goes without what it points to.
TEST_F(OsFileTest, DeleteTreeRemovesTheTreeWithoutFollowingLinks) {
  std::filesystem::create_directories(Path("outside/kept"));
  std::ofstream(Path("outside/kept/file")) << "x";
  std::filesystem::create_directories(Path("tree/a/b"));
  std::ofstream(Path("tree/a/b/file")) << "x";
  std::ofstream(Path("tree/top")) << "x";
  std::filesystem::create_directory_symlink(Path("outside"), Path("tree/a/link"));
  EXPECT_TRUE(OsFile::DeleteTree(Path("tree").c_str()));
  EXPECT_FALSE(std::filesystem::exists(Path("tree")));
  EXPECT_TRUE(std::filesystem::exists(Path("outside/kept/file")));

  std::ofstream(Path("plain")) << "x";
  EXPECT_TRUE(OsFile::DeleteTree(Path("plain").c_str()));
  EXPECT_FALSE(std::filesystem::exists(Path("plain")));
  EXPECT_FALSE(OsFile::DeleteTree(Path("missing").c_str()));
}

TEST_F(OsFileTest, ReadAllGivesTheFileAndANul) {
  const std::string content("line\nwith\0nul", 14);
  std::ofstream(Path("file"), std::ios::binary) << content;
  size_t length = 99;
  const Bytes bytes(OsFile::ReadAll(Path("file").c_str(), &length, 0));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes.get(), length), content);
  EXPECT_EQ(bytes.get()[length], '\0');
  const Bytes limited(OsFile::ReadAll(Path("file").c_str(), &length, 14));
  EXPECT_NE(limited, nullptr);

  std::ofstream(Path("empty")) << "";
  const Bytes empty(OsFile::ReadAll(Path("empty").c_str(), &length, 0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(empty.get()[0], '\0');
}

TEST_F(OsFileTest, ReadAllRefusesWhatItCannotReadWhole) {
  std::ofstream(Path("file")) << "fifteen bytes!!";
  std::filesystem::create_directory(Path("dir"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  size_t length = 99;
  errno = 0;
  EXPECT_EQ(Bytes(OsFile::ReadAll(Path("file").c_str(), &length, 14)), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(length, 0u);
  // The FIFO has no writer: a blocking open would never return.
  for (const char* name : {"missing", "dir", "fifo"}) {
    length = 99;
    EXPECT_EQ(Bytes(OsFile::ReadAll(Path(name).c_str(), &length, 0)), nullptr) << name;
    EXPECT_EQ(length, 0u) << name;
  }
}

TEST_F(OsFileTest, MoveFileReplacingMovesRegularFilesOnly) {
  std::ofstream(Path("from")) << "new";
  std::ofstream(Path("to")) << "old";
  EXPECT_TRUE(OsFile::MoveFileReplacing(Path("from").c_str(), Path("to").c_str()));
  EXPECT_EQ(ReadFileText(Path("to")), "new");
  EXPECT_FALSE(OsFile::Exists(Path("from").c_str()));

  EXPECT_FALSE(OsFile::MoveFileReplacing(Path("missing").c_str(), Path("to").c_str()));
  std::filesystem::create_directory(Path("dir"));
  EXPECT_FALSE(OsFile::MoveFileReplacing(Path("dir").c_str(), Path("to").c_str()));
  ASSERT_EQ(symlink(Path("to").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(OsFile::MoveFileReplacing(Path("link").c_str(), Path("moved").c_str()));
  EXPECT_EQ(ReadFileText(Path("to")), "new");
}

TEST_F(OsFileTest, CopyFileCopiesWholeFilesOfAnySizeIntoAPrivateFile) {
  std::string large(2 * 256 * 1024 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(Path("large"), std::ios::binary) << large;
  std::ofstream(Path("empty"));
  std::ofstream(Path("kept")) << "kept";
  std::ofstream(Path("target")) << "previous, longer content";
  ASSERT_EQ(symlink(Path("kept").c_str(), Path("linked-target").c_str()), 0);
  for (const char* source : {"large", "empty"}) {
    for (const char* target : {"target", "linked-target", "new"}) {
      SCOPED_TRACE(std::string(source) + " -> " + target);
      ASSERT_TRUE(OsFile::CopyFile(Path(source).c_str(), Path(target).c_str()));
      EXPECT_EQ(ReadFileText(Path(target)), ReadFileText(Path(source)));
      EXPECT_EQ(PermissionBits(Path(target)), 0600);
      EXPECT_EQ(OsFile::GetEntryKind(Path(target).c_str()), OsFile::EntryKind::kFile);
    }
  }
  // A link at the target is replaced, never written through.
  EXPECT_EQ(ReadFileText(Path("kept")), "kept");
  EXPECT_EQ(ReadFileText(Path("large")), large);
}

TEST_F(OsFileTest, CopyFileRefusesWhatIsNoRegularFileAndLeavesNoTarget) {
  std::ofstream(Path("file")) << "x";
  std::filesystem::create_directory(Path("dir"));
  ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
  struct Case {
    std::string from;
    std::string to;
    int error;
  };
  const Case cases[] = {
      {Path("missing"), Path("copy"), ENOENT},
      {Path("dir"), Path("copy"), EINVAL},
      {Path("link"), Path("copy"), ELOOP},
      {Path("file"), Path("no-folder/copy"), ENOENT},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.from + " -> " + test.to);
    errno = 0;
    EXPECT_FALSE(OsFile::CopyFile(test.from.c_str(), test.to.c_str()));
    EXPECT_EQ(errno, test.error);
    EXPECT_FALSE(OsFile::Exists(test.to.c_str()));
  }
}

TEST_F(OsFileTest, OpenReplacingStartsANewPrivateFile) {
  std::ofstream(Path("file")) << "previous content";
  const int descriptor =
      OsFile::Open(Path("file").c_str(), OsFile::kCreateReplacing, OsFile::kAccessWrite, 0);
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(OsFile::WriteGuarded(descriptor, "li1ee", 5), 0);
  OsFile::Close(descriptor);
  OsFile::Close(-1);
  // Only dictionaries carry the integrity record.
  EXPECT_EQ(ReadFileText(Path("file")), "li1ee");
  EXPECT_EQ(PermissionBits(Path("file")), 0600);

  EXPECT_EQ(OsFile::Open(Path("missing").c_str(), OsFile::kOpenExisting, OsFile::kAccessRead, 0),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OsFile::Open(Path("file").c_str(), 7, OsFile::kAccessRead, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(OsFileTest, SeekRefusesOffsetsBeyondThirtyTwoBits) {
  std::ofstream(Path("file")) << "0123456789";
  const int descriptor =
      OsFile::Open(Path("file").c_str(), OsFile::kOpenExisting, OsFile::kAccessRead, 0);
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(OsFile::Seek(descriptor, 4, SEEK_SET), 4);
  EXPECT_EQ(OsFile::Seek(descriptor, int64_t{1} << 32, SEEK_SET), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(OsFile::Seek(descriptor, 0, SEEK_CUR), 4);
  OsFile::Close(descriptor);
}

TEST_F(OsFileTest, ReadFullyAndWriteFullyAtAnOffsetLeaveThePositionAlone) {
  const std::string path = folder_.Write("file", "0123456789");
  const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  size_t count = 99;
  EXPECT_TRUE(OsFile::WriteFully(descriptor, "XY", 2, &count, 5));
  EXPECT_EQ(count, 2u);
  char buffer[16] = {};
  EXPECT_TRUE(OsFile::ReadFully(descriptor, buffer, 4, &count, 4));
  EXPECT_EQ(std::string(buffer, count), "4XY7");
  EXPECT_TRUE(OsFile::ReadFully(descriptor, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, count), "01234XY789");  // from the start, to the end
  EXPECT_TRUE(OsFile::ReadFully(descriptor, buffer, 4, &count));
  EXPECT_EQ(count, 0u);
  close(descriptor);

  EXPECT_FALSE(OsFile::ReadFully(-1, buffer, 4, &count));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(OsFile::WriteFully(-1, "x", 1, &count));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(OsFileTest, ReadFullyWaitsForEveryByteUnlessToldToStopAfterTheFirstRead) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  size_t count = 0;
  ASSERT_TRUE(OsFile::WriteFully(ends[1], "ab", 2, &count));
  char buffer[8];
  EXPECT_TRUE(OsFile::ReadFully(ends[0], buffer, sizeof(buffer), &count, -1, true));
  EXPECT_EQ(std::string(buffer, count), "ab");
  ASSERT_TRUE(OsFile::WriteFully(ends[1], "cd", 2, &count));
  ASSERT_TRUE(OsFile::WriteFully(ends[1], "ef", 2, &count));
  close(ends[1]);
  EXPECT_TRUE(OsFile::ReadFully(ends[0], buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, count), "cdef");
  close(ends[0]);
}

TEST_F(OsFileTest, GetLinkSizeDoesNotFollowLinks) {
  const std::string file = folder_.Write("file", "12345");
  ASSERT_EQ(symlink("file", Path("link").c_str()), 0);
  EXPECT_EQ(OsFile::GetLinkSize(file.c_str()), 5);
  EXPECT_EQ(OsFile::GetLinkSize(Path("link").c_str()), 4);
  EXPECT_EQ(OsFile::GetLinkSize(Path("missing").c_str()), -1);
}

}  // namespace

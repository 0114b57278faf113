/*
 * Exercises OsFile on real files, folders, links, pipes and descriptors, checking return values,
 * errno and what is left on disk. The fixture gives each test its own temporary folder, and
 * ScopedCreationMask pins the permission mask where a test depends on it. Races are provoked with
 * threads, repeated over many rounds. System calls are refused in a death-test child, because that
 * would disturb later tests, and questions of permission are asked again by running this program
 * as nobody. Many tests set errno or an output to a stale value first, so that the expected value
 * must come from the call.
 */
#include "fs/util/OsFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/LogCapture.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/SystemCallFilter.h"
#include "support/TempFolder.h"
#include "support/Undeletable.h"

namespace {

// Sets the process's mask and the saved creation mask taken from it for the
// life of the object, then puts both back.
class ScopedCreationMask {
 public:
  // The saved mask is read before InitCreationMask overwrites it, and umask hands back the
  // process's mask while setting the new one. The two are kept apart because they may differ.
  explicit ScopedCreationMask(mode_t mask) : savedMask_(OsFile::GetCreationMask()) {
    processMask_ = umask(mask);
    OsFile::InitCreationMask();
  }
  // InitCreationMask takes its value from the process's mask, so the old saved mask has to be put
  // there first and the process's own mask last. With 027 saved and 022 in the process:
  // umask(027), save 027, umask(022). Without the last step the process would go on with 027.
  ~ScopedCreationMask() {
    umask(savedMask_);
    OsFile::InitCreationMask();
    umask(processMask_);
  }
  ScopedCreationMask(const ScopedCreationMask&) = delete;
  ScopedCreationMask& operator=(const ScopedCreationMask&) = delete;

 private:
  // The mask OsFile held before the object was made.
  mode_t savedMask_;
  // The process's mask at that time, as returned by umask.
  mode_t processMask_;
};

class OsFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }

  TempFolder folder_;
};

TEST_F(OsFileTest, IsDirectoryForFoldersAndCloudPathsOnly) {
  std::filesystem::create_directory(Path("dir"));
  std::ofstream(Path("file")) << "x";
  std::filesystem::create_directory_symlink(Path("dir"), Path("link"));
  EXPECT_TRUE(OsFile::IsDirectory(Path("dir").c_str()));
  EXPECT_FALSE(OsFile::IsDirectory(Path("file").c_str()));
  // A link to a folder does not count as a folder, although stat would say so.
  EXPECT_FALSE(OsFile::IsDirectory(Path("link").c_str()));
  EXPECT_FALSE(OsFile::IsDirectory(Path("missing").c_str()));
  // These are recognised by their text: the prefix with its colon is enough and nothing has to
  // exist. Without the colon, "cloud" is an ordinary local name, which is missing here.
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
  // A character device is neither a file, a folder nor a link.
  EXPECT_EQ(OsFile::GetEntryKind("/dev/null"), OsFile::EntryKind::kOther);
  errno = 0;
  EXPECT_EQ(OsFile::GetEntryKind(Path("missing").c_str()), OsFile::EntryKind::kNone);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFileTest, CreateDirectoryRefusesAnExistingEntry) {
  // Pins the mask so that the mode checked below is known: 0777 without 022 is 0755.
  const mode_t saved = umask(022);
  // A stale error: the call has to set errno to 0 on success, not just leave it alone.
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
  // With true, whatever has the name is accepted, even this regular file. A result of 0 therefore
  // does not prove that a folder is there.
  EXPECT_EQ(OsFile::MakeDirectory(Path("file").c_str(), 0777, true), 0);
  EXPECT_EQ(OsFile::MakeDirectory(Path("file").c_str(), 0777, false), -1);
  EXPECT_EQ(errno, EEXIST);
  // With an empty mask no requested bit is lost to it, so the sticky bit of 01700 that is missing
  // afterwards was dropped by MakeDirectory or the system.
  const mode_t saved = umask(0);
  EXPECT_EQ(OsFile::MakeDirectory(Path("private").c_str(), 01700, false), 0);
  umask(saved);
  struct stat info;
  ASSERT_EQ(stat(Path("private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// Lets a unique_ptr own the buffers of ReadAll, which are released with free, not delete.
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
  // Nothing to delete is a failure, not a success.
  EXPECT_FALSE(OsFile::DeleteTree(Path("missing").c_str()));
}

// A folder of the tree swapped with a link to a folder outside, round after
// round while the tree is removed: nothing outside goes, whichever name the
// walk saw when.
TEST_F(OsFileTest, DeleteTreeRemovesNothingThroughALinkSwappedInWhileItWalks) {
  constexpr int kFiles = 40;
  std::filesystem::create_directories(Path("outside"));
  for (int i = 0; i < kFiles; ++i) std::ofstream(Path("outside/f" + std::to_string(i))) << "x";
  for (int round = 0; round < 150; ++round) {
    std::filesystem::create_directories(Path("tree/sub"));
    for (int i = 0; i < kFiles; ++i) std::ofstream(Path("tree/sub/f" + std::to_string(i))) << "x";
    // The link carries the name that the swapper exchanges with tree/sub, so either name may be
    // the folder or the link at the moment the walk looks at it.
    std::filesystem::create_directory_symlink(Path("outside"), Path("tree/swap"));
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const std::string sub = Path("tree/sub");
      const std::string swap = Path("tree/swap");
      while (!stop.load()) {
        // RENAME_EXCHANGE swaps both names in one step, so neither is missing in between. Once the
        // walk has removed one of them the call fails; the result is ignored and the loop runs on
        // until stop is set.
        syscall(SYS_renameat2, AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
      }
    });
    // The answer is not checked: with names changing under it, the walk may fail to remove the
    // whole tree. What matters is the count of files outside.
    OsFile::DeleteTree(Path("tree").c_str());
    stop.store(true);
    // The swapper has to end before the cleanup, or names would still change under remove_all and
    // in the next round's tree.
    swapper.join();
    std::filesystem::remove_all(Path("tree"));
    int left = 0;
    // Each existing file adds 1, so the sum is 40 when nothing outside was removed.
    for (int i = 0; i < kFiles; ++i) left += PathExists(Path("outside/f" + std::to_string(i)));
    ASSERT_EQ(left, kFiles) << "round " << round;
  }
}

// What cannot be removed stays, everything else of the tree goes, and the
// answer is the failure of the last removal: the undeletable folder's own
// when it is the root, else its parent's, which it keeps from being empty.
TEST_F(OsFileTest, DeleteTreeFailsWhenAnEntryRemains) {
  struct Case {
    const char* name;
    const char* root;  // below the test's folder
    int error;
  };
  // The superuser is stopped by the immutable flag, others by the parent.
  const int refused = geteuid() == 0 ? EPERM : EACCES;
  const Case cases[] = {
      {"the undeletable folder itself", "tree/a/stuck", refused},
      {"a tree holding it", "tree", ENOTEMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the tree is deleted at the end of the loop body.
    std::filesystem::create_directories(Path("tree/a/stuck"));
    std::ofstream(Path("tree/a/file")) << "x";
    std::ofstream(Path("tree/top")) << "x";
    {
      // Lives just for the inner block: leaving it releases the folder, on which the successful
      // DeleteTree further down depends. Where the environment does not let the folder be held,
      // the test is skipped.
      const Undeletable stuck(Path("tree/a/stuck"), Undeletable::OnRefusal::kReport);
      if (!stuck.IsHeld()) GTEST_SKIP() << stuck.Refusal();
      errno = 0;
      EXPECT_FALSE(OsFile::DeleteTree(Path(c.root).c_str()));
      EXPECT_EQ(errno, c.error) << strerror(errno);
      EXPECT_TRUE(std::filesystem::is_directory(Path("tree/a/stuck")));
    }
    // In the first case the root is the stuck folder itself, so its neighbours are outside the
    // deletion and stay.
    if (std::string(c.root) == "tree") {
      EXPECT_FALSE(std::filesystem::exists(Path("tree/a/file")));
      EXPECT_FALSE(std::filesystem::exists(Path("tree/top")));
    }
    // Free again, it goes.
    EXPECT_TRUE(OsFile::DeleteTree(Path("tree").c_str()));
    EXPECT_FALSE(std::filesystem::exists(Path("tree")));
  }
}

TEST_F(OsFileTest, ReadAllGivesTheFileAndANul) {
  // The length takes in the literal's own terminator: 5 + 4 + 1 + 3 characters and one NUL make 14
  // bytes. Text functions would stop at the inner NUL, so the content is compared by length.
  const std::string content("line\nwith\0nul", 14);
  std::ofstream(Path("file"), std::ios::binary) << content;
  size_t length = 99;
  const Bytes bytes(OsFile::ReadAll(Path("file").c_str(), &length, 0));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes.get(), length), content);
  // The added NUL stands behind the reported length, at index 14, and is not counted in it.
  EXPECT_EQ(bytes.get()[length], '\0');
  // The limit is inclusive: 14 bytes pass a limit of 14, while the next test has 15 bytes refused
  // by it. A limit of 0 sets none.
  const Bytes limited(OsFile::ReadAll(Path("file").c_str(), &length, 14));
  EXPECT_NE(limited, nullptr);

  std::ofstream(Path("empty")) << "";
  const Bytes empty(OsFile::ReadAll(Path("empty").c_str(), &length, 0));
  // An empty file still gives a buffer, holding just the NUL, so nullptr can stand for failure.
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
  // Too large a file is reported as ENOMEM, and the length is reset to 0 although the file has 15
  // bytes.
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(length, 0u);
  // The FIFO has no writer: a blocking open would never return.
  for (const char* name : {"missing", "dir", "fifo"}) {
    length = 99;
    EXPECT_EQ(Bytes(OsFile::ReadAll(Path(name).c_str(), &length, 0)), nullptr) << name;
    EXPECT_EQ(length, 0u) << name;
  }
}

TEST_F(OsFileTest, MoveFileReplaceMovesRegularFilesOnly) {
  std::ofstream(Path("from")) << "new";
  std::ofstream(Path("to")) << "old";
  EXPECT_TRUE(OsFile::MoveFileReplace(Path("from").c_str(), Path("to").c_str()));
  EXPECT_EQ(ReadFileText(Path("to")), "new");
  EXPECT_FALSE(OsFile::Exists(Path("from").c_str()));

  // None of the three refused sources may touch its target. A missing file and a folder are aimed
  // at to, whose content is checked at the end; the link is refused although it points to a
  // regular file.
  EXPECT_FALSE(OsFile::MoveFileReplace(Path("missing").c_str(), Path("to").c_str()));
  std::filesystem::create_directory(Path("dir"));
  EXPECT_FALSE(OsFile::MoveFileReplace(Path("dir").c_str(), Path("to").c_str()));
  ASSERT_EQ(symlink(Path("to").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(OsFile::MoveFileReplace(Path("link").c_str(), Path("moved").c_str()));
  EXPECT_EQ(ReadFileText(Path("to")), "new");
}

TEST_F(OsFileTest, CopyFileCopiesWholeFilesOfAnySizeWithTheirPermissionBits) {
  // The size is two blocks of 256 KiB and 17 bytes, 524305 in all, so a copy in such blocks ends
  // on a partial one. The i / 4096 term makes the blocks differ: byte 0 is 0, byte 262144 is 64.
  std::string large(2 * 256 * 1024 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(Path("large"), std::ios::binary) << large;
  std::ofstream(Path("empty"));
  // The two sources get different bits, so a target that kept the bits of the previous round would
  // be noticed.
  ASSERT_EQ(chmod(Path("large").c_str(), 0640), 0);
  ASSERT_EQ(chmod(Path("empty").c_str(), 0604), 0);
  std::ofstream(Path("kept")) << "kept";
  std::ofstream(Path("target")) << "previous, longer content";
  ASSERT_EQ(symlink(Path("kept").c_str(), Path("linked-target").c_str()), 0);
  for (const char* source : {"large", "empty"}) {
    // The first source meets a file, a link and a free name. By the second round all three targets
    // are regular files, so the link is met just once, by the large file.
    for (const char* target : {"target", "linked-target", "new"}) {
      SCOPED_TRACE(std::string(source) + " -> " + target);
      ASSERT_TRUE(OsFile::CopyFile(Path(source).c_str(), Path(target).c_str()));
      EXPECT_EQ(ReadFileText(Path(target)), ReadFileText(Path(source)));
      EXPECT_EQ(PermissionBits(Path(target)), PermissionBits(Path(source)));
      EXPECT_EQ(OsFile::GetEntryKind(Path(target).c_str()), OsFile::EntryKind::kFile);
    }
  }
  // A link at the target is replaced, never written through.
  EXPECT_EQ(ReadFileText(Path("kept")), "kept");
  EXPECT_EQ(ReadFileText(Path("large")), large);
}

TEST_F(OsFileTest, ReadFileAndWriteFileAtAnOffsetLeaveThePositionAlone) {
  const std::string path = folder_.Write("file", "0123456789");
  const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  size_t count = 99;
  // Written at offset 5 over the digits 5 and 6: the file becomes 01234XY789, and four bytes read
  // from offset 4 are 4XY7.
  EXPECT_TRUE(OsFile::WriteFile(descriptor, "XY", 2, &count, 5));
  EXPECT_EQ(count, 2u);
  char buffer[16] = {};
  EXPECT_TRUE(OsFile::ReadFile(descriptor, buffer, 4, &count, 4));
  EXPECT_EQ(std::string(buffer, count), "4XY7");
  // Without an offset the read starts at the descriptor's position, still 0 after the two calls
  // above. The buffer has room for 16 bytes; the end of the file after 10 is a success with a
  // short count.
  EXPECT_TRUE(OsFile::ReadFile(descriptor, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, count), "01234XY789");  // from the start, to the end
  // At the end of the file the answer is true with a count of 0, so a reading loop has to stop on
  // the count.
  EXPECT_TRUE(OsFile::ReadFile(descriptor, buffer, 4, &count));
  EXPECT_EQ(count, 0u);
  close(descriptor);

  EXPECT_FALSE(OsFile::ReadFile(-1, buffer, 4, &count));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(OsFile::WriteFile(-1, "x", 1, &count));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(OsFileTest, ReadFileWaitsForEveryByteUnlessToldToStopAfterTheFirstRead) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  size_t count = 0;
  ASSERT_TRUE(OsFile::WriteFile(ends[1], "ab", 2, &count));
  char buffer[8];
  // The last argument makes the call return after one read. Without it the call would wait for six
  // more bytes while the writing end is still open.
  EXPECT_TRUE(OsFile::ReadFile(ends[0], buffer, sizeof(buffer), &count, -1, true));
  EXPECT_EQ(std::string(buffer, count), "ab");
  ASSERT_TRUE(OsFile::WriteFile(ends[1], "cd", 2, &count));
  ASSERT_TRUE(OsFile::WriteFile(ends[1], "ef", 2, &count));
  // Closing the writing end gives the reader an end of file. The next call asks for 8 bytes and
  // gets 4; with the end still open it would never return.
  close(ends[1]);
  EXPECT_TRUE(OsFile::ReadFile(ends[0], buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, count), "cdef");
  close(ends[0]);
}

TEST_F(OsFileTest, GetFileSizeDoesNotFollowLinks) {
  const std::string file = folder_.Write("file", "12345");
  ASSERT_EQ(symlink("file", Path("link").c_str()), 0);
  EXPECT_EQ(OsFile::GetFileSize(file.c_str()), 5);
  // The size of a link is the length of its content: "file" has 4 characters, the file behind it 5
  // bytes.
  EXPECT_EQ(OsFile::GetFileSize(Path("link").c_str()), 4);
  EXPECT_EQ(OsFile::GetFileSize(Path("missing").c_str()), -1);
}

// Each mode on a missing path and on a file holding "old", then one write of
// "new" where the open succeeded.
TEST_F(OsFileTest, OpenModes) {
  struct Case {
    int mode;
    bool existing;
    int error;          // 0: opens
    const char* after;  // content after writing "new" (nullptr: no file)
  };
  // Read by mode: 1, 2, 4 and 6 create a missing file, while 0 and 5 fail with ENOENT. On an
  // existing file 4 writes behind the old content and 6 refuses. 3 and 7 open it, but the written
  // bytes do not arrive. 8 and -1 are no modes and leave the file as it is.
  const Case cases[] = {
      {0, false, ENOENT, nullptr}, {0, true, 0, "old"},  // read-only: the write fails
      {1, false, 0, "new"},        {1, true, 0, "new"},         {2, false, 0, "new"},
      {2, true, 0, "new"},         {3, true, 0, "old"},         {4, false, 0, "new"},
      {4, true, 0, "oldnew"},      {5, false, ENOENT, nullptr}, {5, true, 0, "new"},
      {6, false, 0, "new"},        {6, true, EEXIST, "old"},    {7, true, 0, "old"},
      {8, true, EINVAL, "old"},    {-1, true, EINVAL, "old"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << test.mode << (test.existing ? " existing" : ""));
    const std::string path = Path("file");
    // Removes what the previous case left, so that each case starts from its own state.
    unlink(path.c_str());
    if (test.existing) folder_.Write("file", "old");
    errno = 0;
    int descriptor = OsFile::Open(path.c_str(), test.mode);
    if (test.error != 0) {
      EXPECT_EQ(descriptor, -1);
      EXPECT_EQ(errno, test.error);
    } else {
      ASSERT_GE(descriptor, 0);
      size_t count = 0;
      // The result is ignored because the write is meant to fail in some modes; the content
      // checked below decides.
      OsFile::WriteFile(descriptor, "new", 3, &count);
      // Close takes a pointer so that it can set the descriptor to -1, and a second close cannot
      // hit a number that was reused.
      OsFile::Close(&descriptor);
      EXPECT_EQ(descriptor, -1);
    }
    if (test.after == nullptr) {
      EXPECT_TRUE(OsFile::IsNotFound(path.c_str()));
    } else {
      EXPECT_EQ(ReadFileText(path), test.after);
    }
  }
}

TEST_F(OsFileTest, ReplacingOpenLeavesOtherHardLinksTheirContent) {
  folder_.Write("file", "old");
  ASSERT_EQ(link(Path("file").c_str(), Path("other").c_str()), 0);
  for (const bool isPrivate : {false, true}) {
    // Mode 2 has to give the name a new file. Emptied in place, the inode shared with other would
    // lose "old" under both names.
    int descriptor = isPrivate ? OsFile::OpenPrivate(Path("file").c_str(), 2)
                               : OsFile::Open(Path("file").c_str(), 2);
    ASSERT_GE(descriptor, 0);
    OsFile::Close(&descriptor);
    EXPECT_EQ(ReadFileText(Path("file")), "");
    EXPECT_EQ(ReadFileText(Path("other")), "old");
  }
}

// A link planted at the path is never written through: the writing modes
// refuse it, and the replacing ones remove it and create a file of their own.
TEST_F(OsFileTest, WritingOpensNeverFollowAPlantedLink) {
  folder_.Write("target", "kept");
  struct Case {
    int mode;
    bool isPrivate;
    int error;  // 0: opens a new file in the link's place
  };
  const Case cases[] = {{1, false, ELOOP},  {2, false, 0},    {4, false, ELOOP}, {5, false, ELOOP},
                        {6, false, EEXIST}, {1, true, ELOOP}, {2, true, 0},      {6, true, EEXIST}};
  LogCapture log;
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << test.mode << (test.isPrivate ? " private" : ""));
    // A replacing mode leaves a regular file at the path, so the link is planted again for each
    // case.
    unlink(Path("file").c_str());
    ASSERT_EQ(symlink(Path("target").c_str(), Path("file").c_str()), 0);
    errno = 0;
    int descriptor = test.isPrivate ? OsFile::OpenPrivate(Path("file").c_str(), test.mode)
                                    : OsFile::Open(Path("file").c_str(), test.mode);
    if (test.error != 0) {
      EXPECT_EQ(descriptor, -1);
      EXPECT_EQ(errno, test.error);
      // The refusal leaves the link itself in place.
      EXPECT_TRUE(OsFile::IsSymlink(Path("file").c_str()));
    } else {
      ASSERT_GE(descriptor, 0);
      size_t count = 0;
      EXPECT_TRUE(OsFile::WriteFile(descriptor, "new", 3, &count));
      OsFile::Close(&descriptor);
      // Exists is false for a link, so this shows that a regular file now has the name.
      EXPECT_TRUE(OsFile::Exists(Path("file").c_str()));
    }
    EXPECT_EQ(ReadFileText(Path("target")), "kept");
  }
  // A reading open follows the link.
  unlink(Path("file").c_str());
  ASSERT_EQ(symlink(Path("target").c_str(), Path("file").c_str()), 0);
  int descriptor = OsFile::Open(Path("file").c_str(), 0);
  EXPECT_GE(descriptor, 0);
  OsFile::Close(&descriptor);
}

TEST_F(OsFileTest, CreatedFilesAndFoldersTakeTheSavedMask) {
  const ScopedCreationMask mask(022);
  int descriptor = OsFile::Open(Path("plain").c_str(), 6);
  OsFile::Close(&descriptor);
  // The final true asks for a program file, which also gets execute permission.
  descriptor = OsFile::Open(Path("program").c_str(), 6, 0, 0, 0, true);
  OsFile::Close(&descriptor);
  descriptor = OsFile::OpenPrivate(Path("private").c_str(), 6);
  OsFile::Close(&descriptor);
  ASSERT_TRUE(OsFile::CreateDirectory(Path("folder").c_str()));
  // With the mask 022, 0666 becomes 0644 for the plain file, and 0777 becomes 0755 for the program
  // and the folder. The private file starts from 0600, where the mask has nothing to take away.
  EXPECT_EQ(PermissionBits(Path("plain")), 0644);
  EXPECT_EQ(PermissionBits(Path("program")), 0755);
  EXPECT_EQ(PermissionBits(Path("private")), 0600);
  EXPECT_EQ(PermissionBits(Path("folder")), 0755);
}

TEST_F(OsFileTest, AFailedPrivateOpenIsLoggedWithItsOpenFlags) {
  LogCapture log;
  const std::string path = Path("missing/state.new");
  EXPECT_EQ(OsFile::OpenPrivate(path.c_str(), 2), -1);
  EXPECT_EQ(errno, ENOENT);
  // The flags appear in decimal and the permissions in octal. The capture also holds lines of
  // other origin, if there are any, so the text is searched for.
  EXPECT_TRUE(log.Contains("Can't open file " + path +
                           " with mode 578 permissions 600 - 2 No such file or directory"))
      << testing::PrintToString(log.Lines());
  // Opening, even failing, through Open logs nothing.
  log.Clear();
  EXPECT_EQ(OsFile::Open(path.c_str(), 2), -1);
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(OsFileTest, WhatAPathNames) {
  folder_.Write("file", "x");
  std::filesystem::create_directory(Path("dir"));
  ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
  struct Case {
    std::string path;
    bool exists;
    bool directory;
    bool symlink;
    bool notFound;
  };
  // Exists answers for regular files: it is false for the folder and for the link. A path that
  // runs through a file counts as not found, just like a missing name.
  const Case cases[] = {
      {Path("file"), true, false, false, false},       {Path("dir"), false, true, false, false},
      {Path("link"), false, false, true, false},       {Path("missing"), false, false, false, true},
      {Path("file/below"), false, false, false, true},  // ENOTDIR
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    EXPECT_EQ(OsFile::Exists(test.path.c_str()), test.exists);
    EXPECT_EQ(OsFile::IsDirectory(test.path.c_str()), test.directory);
    EXPECT_EQ(OsFile::IsSymlink(test.path.c_str()), test.symlink);
    EXPECT_EQ(OsFile::IsNotFound(test.path.c_str()), test.notFound);
  }
  struct stat status;
  // The last argument chooses between the link and its target: false examines the link, true the
  // file behind it.
  EXPECT_EQ(OsFile::Stat(Path("link").c_str(), &status, false), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(OsFile::Stat(Path("link").c_str(), &status, true), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_TRUE(OsFile::Access(Path("link").c_str(), R_OK));
  EXPECT_FALSE(OsFile::IsOnOtherDevice(Path("file").c_str(), Path("dir").c_str()));
  // /proc is a file system of its own, so its device differs from that of the temporary folder.
  EXPECT_TRUE(OsFile::IsOnOtherDevice(Path("file").c_str(), "/proc/self"));
}

TEST_F(OsFileTest, TimesOfPathsLinksAndDescriptors) {
  folder_.Write("file", "x");
  ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
  // Taken before any time is set, which makes it a lower bound for each time that should be "now".
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // Called with the link, it changes the file behind it.
  ASSERT_TRUE(OsFile::SetModificationTime(Path("link").c_str(), 1000000000));
  struct stat status;
  ASSERT_EQ(stat(Path("file").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 0);
  EXPECT_GE(status.st_atim.tv_sec, now);  // the access time is now
  EXPECT_EQ(OsFile::GetModificationTime(Path("file").c_str()), 1000000000);
  // The change time cannot be chosen: the system sets it when the inode changes, so it stays
  // current while the modification time lies in the past.
  EXPECT_GE(OsFile::GetChangeTime(Path("file").c_str()), now);
  // 0 stands for failure here, which a file dated to the start of 1970 would give as well.
  EXPECT_EQ(OsFile::GetModificationTime(Path("missing").c_str()), 0);

  // The link's own times; the file keeps its own.
  ASSERT_TRUE(OsFile::SetLinkTimes(Path("link").c_str(), 1200000000));
  ASSERT_EQ(lstat(Path("link").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(status.st_atim.tv_sec, 1200000000);
  EXPECT_EQ(OsFile::GetModificationTime(Path("file").c_str()), 1000000000);

  int descriptor = OsFile::Open(Path("file").c_str(), 5);
  ASSERT_GE(descriptor, 0);
  EXPECT_TRUE(OsFile::SetFileMTime(descriptor, 5, 1300000000));
  OsFile::Close(&descriptor);
  EXPECT_EQ(OsFile::GetModificationTime(Path("file").c_str()), 1300000000);
  EXPECT_FALSE(OsFile::SetModificationTime(Path("missing").c_str(), 1));
}

// Run as root here; the same questions as another user are asked by
// AttributeBitsAsAnotherUser.
TEST_F(OsFileTest, AttributeBitsOfTheEffectiveUser) {
  // The expected words hold for the superuser, who may read and write files whatever their bits.
  ASSERT_EQ(geteuid(), 0u);
  folder_.Write("file", "x");
  folder_.Write("closed", "x");
  std::filesystem::create_directory(Path("dir"));
  ASSERT_EQ(chmod(Path("file").c_str(), 0644), 0);
  ASSERT_EQ(chmod(Path("closed").c_str(), 0), 0);
  ASSERT_EQ(chmod(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("file", Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint32_t attributes;
  };
  // Compared with the plain file's 0x8080, the folder adds 0x18 and the link 0x408, which is the
  // link's own word although its target is the file. A missing path gives all bits set.
  const Case cases[] = {
      {Path("file"), 0x8080}, {Path("dir"), 0x8098},       {Path("closed"), 0},
      {Path("link"), 0x8488}, {Path("fifo"), 0x40 | 0x80}, {Path("missing"), 0xFFFFFFFF},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(OsFile::GetAttributes(test.path.c_str()), test.attributes) << test.path;
  }
}

TEST_F(OsFileTest, SetAttributesTurnsTheWordIntoPermissionBits) {
  const ScopedCreationMask mask(022);
  folder_.Write("file", "x");
  struct Case {
    uint32_t attributes;
    int permission;  // -1: refused
  };
  // Each row follows from adding up permissions and then taking away the mask: 0x1 gives 0444, 0x8
  // gives 0111, 0x80 gives 0666. So 0x88 is 0777 without 022, or 0755, and 0x9 is 0555. A word
  // with none of these three bits is refused.
  const Case cases[] = {{0x80, 0644}, {0x81, 0644}, {0x1, 0444}, {0x88, 0755},
                        {0x8, 0111},  {0x9, 0555},  {0x10, -1},  {0, -1}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.attributes);
    // 0600 is the result of no row, so a refused call is recognised by finding it unchanged.
    ASSERT_EQ(chmod(Path("file").c_str(), 0600), 0);
    LogCapture log;
    EXPECT_EQ(OsFile::SetAttributes(Path("file").c_str(), test.attributes), test.permission >= 0);
    EXPECT_EQ(PermissionBits(Path("file")), test.permission >= 0 ? test.permission : 0600);
    if (test.permission < 0) {
      EXPECT_TRUE(log.Contains("Can't set attributes of file " + Path("file") + " to " +
                               std::to_string(test.attributes)));
    }
  }
  int descriptor = OsFile::Open(Path("file").c_str(), 0);
  // The name serves the log message; the file is reached through the descriptor, for which an open
  // for reading is enough.
  EXPECT_TRUE(OsFile::SetAttributesByDescriptor(descriptor, "named", 0x1));
  EXPECT_EQ(PermissionBits(Path("file")), 0444);
  LogCapture log;
  EXPECT_FALSE(OsFile::SetAttributesByDescriptor(descriptor, "named", 0x10));
  // The word is logged in decimal: 0x10 appears as 16.
  EXPECT_TRUE(log.Contains("Can't set attributes of file named to 16"));
  OsFile::Close(&descriptor);
}

// The questions of AttributeBitsOfTheEffectiveUser asked by nobody, in a
// child started through setpriv: the disabled test below is what it runs.
TEST_F(OsFileTest, AttributeBitsAsAnotherUser) {
  // Lets nobody pass through the temporary folder to the entries prepared in it.
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  folder_.Write("others", "x");
  folder_.Write("own", "x");
  std::filesystem::create_directory(Path("own-dir"));
  std::filesystem::create_directory(Path("closed"));
  folder_.Write("closed/inside", "x");
  ASSERT_EQ(chmod(Path("others").c_str(), 0644), 0);
  ASSERT_EQ(chmod(Path("own").c_str(), 0644), 0);
  ASSERT_EQ(chmod(Path("own-dir").c_str(), 0755), 0);
  // The folder stays with the user who runs the test, so 0700 shuts nobody out of it and of the
  // file inside.
  ASSERT_EQ(chmod(Path("closed").c_str(), 0700), 0);
  for (const char* name : {"own", "own-dir"}) {
    // Handing files to another user takes the superuser. Mode 0644 then lets nobody write own, but
    // not others.
    ASSERT_EQ(chown(Path(name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const ScopedEnv fixture("QM_OSFILE_OTHER_USER_FOLDER", folder_.Path().c_str());
  const ToolResult result = RunThisProgramAsNobody("OsFileAsAnotherUser.*");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(OsFileAsAnotherUser, DISABLED_AttributeBits) {
  const char* folder = getenv("QM_OSFILE_OTHER_USER_FOLDER");
  // The variable is set by the starting test, so running this one on its own stops here.
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(geteuid(), 0u);
  const std::string root = folder;
  // The file has the same mode 0644 as own, yet a different word: nobody may read it but not write
  // it.
  EXPECT_EQ(OsFile::GetAttributes((root + "/others").c_str()), 0x8001u);
  EXPECT_EQ(OsFile::GetAttributes((root + "/own").c_str()), 0x8080u);
  EXPECT_EQ(OsFile::GetAttributes((root + "/own-dir").c_str()), 0x8098u);
  EXPECT_EQ(OsFile::GetAttributes((root + "/missing").c_str()), 0xFFFFFFFFu);
  // Behind a folder it may not search: something may be there, so it is not
  // "not found", and it cannot be examined.
  const std::string hidden = root + "/closed/inside";
  EXPECT_FALSE(OsFile::IsNotFound(hidden.c_str()));
  // Holds the error left by IsNotFound, so no other call may come between the two lines.
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(OsFile::Exists(hidden.c_str()));
  EXPECT_EQ(OsFile::GetAttributes(hidden.c_str()), 0xFFFFFFFFu);
}

TEST_F(OsFileTest, RenameNoReplaceNeverReplaces) {
  folder_.Write("from", "moved");
  folder_.Write("taken", "kept");
  // The result has three forms: 0 for a move, EEXIST itself for a taken target, and -1 with errno
  // for other failures. MoveFile reduces this to true or false.
  EXPECT_EQ(OsFile::RenameNoReplace(Path("from").c_str(), Path("taken").c_str()), EEXIST);
  EXPECT_FALSE(OsFile::MoveFile(Path("from").c_str(), Path("taken").c_str()));
  EXPECT_EQ(ReadFileText(Path("taken")), "kept");
  EXPECT_TRUE(OsFile::MoveFile(Path("from").c_str(), Path("free").c_str()));
  EXPECT_EQ(ReadFileText(Path("free")), "moved");
  EXPECT_TRUE(OsFile::IsNotFound(Path("from").c_str()));
  EXPECT_EQ(OsFile::RenameNoReplace(Path("from").c_str(), Path("again").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(OsFile::MoveFile(Path("free").c_str(), Path("missing/free").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

// Two moves that found the same name free at once: one gets it, the other is
// refused, and no content is lost.
TEST_F(OsFileTest, RacingMovesOntoOneNameNeverReplaceOneAnother) {
  for (int round = 0; round < 50; ++round) {
    const std::string target = Path("target" + std::to_string(round));
    folder_.Write("a", "a");
    folder_.Write("b", "b");
    // -2 is none of the results checked for, so a thread that stored nothing would not pass as an
    // outcome.
    int results[2] = {-2, -2};
    std::thread first(
        [&] { results[0] = OsFile::RenameNoReplace(Path("a").c_str(), target.c_str()); });
    std::thread second(
        [&] { results[1] = OsFile::RenameNoReplace(Path("b").c_str(), target.c_str()); });
    first.join();
    second.join();
    // Exactly one move may succeed, and the other must fail because the name was taken, not for
    // another reason.
    ASSERT_EQ((results[0] == 0) + (results[1] == 0), 1) << round;
    ASSERT_EQ(results[0] == EEXIST || results[1] == EEXIST, true) << round;
    const std::string loser = results[0] == 0 ? "b" : "a";
    EXPECT_EQ(ReadFileText(Path(loser)), loser);
    // The winner's content is at the target, and the loser's file still has its own.
    EXPECT_EQ(ReadFileText(target), results[0] == 0 ? "a" : "b");
    unlink(Path(loser).c_str());
  }
}

// Death-test child on a file system without the rename that refuses an
// existing target and without hard links, as many network and FUSE mounts
// are: every refusal still takes one step. Writes the first fault it finds
// to standard error.
[[noreturn]] void RenameWithoutOneStepRename(const std::string& folder) {
  // The refusals stay with this child process. Exit code 2 keeps a failure to set them up apart
  // from a fault in the renaming, which exits with 1.
  if (!RefuseSystemCalls({{SYS_renameat2, EINVAL}, {SYS_link, EPERM}, {SYS_linkat, EPERM}})) {
    _exit(2);
  }
  // The death test judges the exit code and the standard error, so a fault has to end the child at
  // once with a message.
  const auto fail = [](const std::string& fault) {
    fprintf(stderr, "%s\n", fault.c_str());
    _exit(1);
  };
  const auto path = [&](const char* name) { return folder + "/" + name; };
  WriteFileText(path("from"), "moved");
  WriteFileText(path("taken"), "kept");
  // Both sides are read again: after a refusal the target must keep its content and the source
  // must still be there.
  if (OsFile::RenameNoReplace(path("from").c_str(), path("taken").c_str()) != EEXIST ||
      ReadFileText(path("taken")) != "kept" || ReadFileText(path("from")) != "moved") {
    fail("a file replaced another");
  }
  if (OsFile::RenameNoReplace(path("from").c_str(), path("free").c_str()) != 0 ||
      ReadFileText(path("free")) != "moved" || !OsFile::IsNotFound(path("from").c_str())) {
    fail("a file did not move onto a free name");
  }
  if (OsFile::RenameNoReplace(path("from").c_str(), path("again").c_str()) != -1 ||
      errno != ENOENT || !OsFile::IsNotFound(path("again").c_str())) {
    fail("a missing file left something at the target");
  }
  mkdir(path("folder").c_str(), 0700);
  WriteFileText(path("folder/inside"), "in");
  mkdir(path("other").c_str(), 0700);
  // A plain rename of a folder onto an empty folder succeeds and replaces it, so EEXIST shows that
  // the target was checked in some other way.
  if (OsFile::RenameNoReplace(path("folder").c_str(), path("other").c_str()) != EEXIST ||
      !OsFile::IsNotFound(path("other/inside").c_str())) {
    fail("a folder replaced an empty folder");
  }
  if (OsFile::RenameNoReplace(path("folder").c_str(), path("moved").c_str()) != 0 ||
      ReadFileText(path("moved/inside")) != "in") {
    fail("a folder did not move onto a free name");
  }
  // The name taken for the rename is given back when the rename fails.
  if (OsFile::RenameNoReplace(path("moved").c_str(), path("moved/sub").c_str()) != -1 ||
      errno != EINVAL || !OsFile::IsNotFound(path("moved/sub").c_str())) {
    fail("a failed rename left its target's name taken");
  }
  // The same race as in the test above, now without the system calls that could settle it in one
  // step.
  for (int round = 0; round < 50; ++round) {
    const std::string target = folder + "/target" + std::to_string(round);
    WriteFileText(path("a"), "a");
    WriteFileText(path("b"), "b");
    int results[2] = {-2, -2};
    std::thread first(
        [&] { results[0] = OsFile::RenameNoReplace(path("a").c_str(), target.c_str()); });
    std::thread second(
        [&] { results[1] = OsFile::RenameNoReplace(path("b").c_str(), target.c_str()); });
    first.join();
    second.join();
    if ((results[0] == 0) + (results[1] == 0) != 1) fail("two racing moves both took one name");
    const std::string loser = results[0] == 0 ? "b" : "a";
    if (ReadFileText(path(loser.c_str())) != loser ||
        ReadFileText(target) != (results[0] == 0 ? "a" : "b")) {
      fail("a racing move lost a file");
    }
    unlink(path(loser.c_str()).c_str());
  }
  _exit(0);
}

TEST_F(OsFileTest, RenameNoReplaceRefusesInOneStepWithoutItsRenameOrLinks) {
  EXPECT_EXIT(RenameWithoutOneStepRename(folder_.Path()), ::testing::ExitedWithCode(0), "");
}

// Earlier copies keep their names: each move aside takes the next free one.
TEST_F(OsFileTest, MoveAsideNeverReplacesAnEarlierCopy) {
  // Taken before the first move. If the clock still shows this second after the last one, all
  // three names carry it and can be predicted exactly.
  const long long before = static_cast<long long>(time(nullptr));
  std::vector<std::string> names;
  for (const char* content : {"first", "second", "third"}) {
    folder_.Write("state", content);
    const std::string aside = OsFile::MoveAside(Path("state"), "damaged");
    ASSERT_NE(aside, "") << strerror(errno);
    EXPECT_EQ(ReadFileText(aside), content);
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means that the
    // name begins this way.
    EXPECT_EQ(aside.rfind(Path("state.damaged-"), 0), 0u) << aside;
    names.push_back(aside);
  }
  EXPECT_TRUE(OsFile::IsNotFound(Path("state").c_str()));
  EXPECT_EQ(ReadFileText(names[0]), "first");
  EXPECT_EQ(ReadFileText(names[1]), "second");
  // Within one second the names differ by their counter.
  if (static_cast<long long>(time(nullptr)) == before) {
    const std::string base = Path("state.damaged-" + std::to_string(before));
    EXPECT_EQ(names, (std::vector<std::string>{base, base + "-1", base + "-2"}));
  }
  // The third move took the file away, so this one has no source: the answer is an empty name,
  // with the reason in errno.
  EXPECT_EQ(OsFile::MoveAside(Path("state"), "damaged"), "");
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFileTest, DeletingFilesAndFolders) {
  folder_.Write("dir/file", "x");
  errno = 0;
  // Just an empty folder is removed this way; DeleteTree is the call for one with content.
  EXPECT_FALSE(OsFile::RemoveDirectory(Path("dir").c_str()));
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(OsFile::Unlink(Path("dir/file").c_str()), 0);
  // Unlink answers 0 or -1 and DeleteFile true or false; both fail on a name that is already gone.
  EXPECT_EQ(OsFile::Unlink(Path("dir/file").c_str()), -1);
  EXPECT_FALSE(OsFile::DeleteFile(Path("dir/file").c_str()));
  EXPECT_TRUE(OsFile::RemoveDirectory(Path("dir").c_str()));
}

TEST_F(OsFileTest, CreateDirectoriesMakesTheLastComponentToo) {
  EXPECT_TRUE(OsFile::CreateDirectories(Path("a/b")));
  EXPECT_TRUE(OsFile::IsDirectory(Path("a/b").c_str()));
  // A separator at the end must not keep the last folder from being made.
  EXPECT_TRUE(OsFile::CreateDirectories(Path("c/d/")));
  EXPECT_TRUE(OsFile::IsDirectory(Path("c/d").c_str()));
  // For an empty path and for a cloud path the call also reports success.
  EXPECT_TRUE(OsFile::CreateDirectories(""));
  EXPECT_TRUE(OsFile::CreateDirectories("cloud:s3/x"));
}

TEST(OsFilePathText, ParentPathAndSeparators) {
  // The text is cut at its last separator, without a look at the disk. So "/name" gives "", "/a/"
  // gives "/a" and not the root, and a name without a separator comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"name", "name"}, {"/name", ""}, {"/a/b", "/a"}, {"a/b/c", "a/b"}, {"/a/", "/a"}, {"", ""}};
  for (const auto& [path, parent] : cases) EXPECT_EQ(OsFile::GetParentPath(path), parent) << path;
  EXPECT_TRUE(OsFile::IsSeparatorAt("a/b", 1));
  EXPECT_FALSE(OsFile::IsSeparatorAt("a/b", 0));
}

TEST_F(OsFileTest, ReadLinkGivesTheWholeContent) {
  // Longer than the first buffer: the read is repeated with more room.
  const std::string longTarget = std::string(1024, 'x') + "/" + std::string(2000, 'y');
  ASSERT_EQ(symlink(longTarget.c_str(), Path("long").c_str()), 0);
  // readlink cuts a long content without an error, so a buffer filled to the last byte cannot be
  // told from a cut one. Exactly 1024 bytes test that border.
  const std::string exact(1024, 'z');
  ASSERT_EQ(symlink(exact.c_str(), Path("exact").c_str()), 0);
  folder_.Write("file", "x");
  ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(OsFile::ReadLink(Path("long").c_str()), longTarget);
  EXPECT_EQ(OsFile::ReadLink(Path("exact").c_str()), exact);
  int error = 0;
  // The empty text means failure, and the reason goes to the optional second argument; EINVAL is
  // what readlink gives for something that is not a link.
  EXPECT_EQ(OsFile::ReadLink(Path("file").c_str(), &error), "");
  EXPECT_EQ(error, EINVAL);

  // With false the path behind the link is returned, with true the link's own path.
  EXPECT_EQ(OsFile::GetFinalPath(Path("link").c_str(), false), Path("file"));
  EXPECT_EQ(OsFile::GetFinalPath(Path("link").c_str(), true), Path("link"));
  EXPECT_EQ(OsFile::GetFinalPath(Path("file").c_str(), false), Path("file"));
  // A link whose target is missing cannot be opened: the path stays.
  EXPECT_EQ(OsFile::GetFinalPath(Path("long").c_str(), false), Path("long"));
}

// Positions past 2 GiB and 4 GiB, on a sparse file.
TEST_F(OsFileTest, DescriptorHelpersUseSixtyFourBitPositions) {
  int descriptor = OsFile::Open(Path("sparse").c_str(), 6);
  ASSERT_GE(descriptor, 0);
  // 5 * 2^30 + 3 = 5368709123, which a 32-bit position would turn into a much smaller one.
  const int64_t far = (int64_t{5} << 30) + 3;
  EXPECT_EQ(OsFile::Truncate(descriptor, far + 10), 0);
  EXPECT_EQ(OsFile::Seek(descriptor, far, SEEK_SET), far);
  EXPECT_EQ(OsFile::Tell(descriptor), far);
  size_t count = 0;
  EXPECT_TRUE(OsFile::WriteFile(descriptor, "abc", 3, &count));
  // Cuts the file at the current position, which the write moved to far + 3, so 7 of the far + 10
  // bytes go.
  EXPECT_TRUE(OsFile::SetEndOfFile(descriptor));
  int64_t size = 0;
  EXPECT_TRUE(OsFile::GetFileSizeByHandle(descriptor, &size));
  EXPECT_EQ(size, far + 3);
  EXPECT_FALSE(OsFile::GetFileSizeByHandle(descriptor, nullptr));
  char bytes[4] = {};
  // Starts one byte before the text, in the hole of the sparse file, which reads as NUL; hence
  // four bytes.
  EXPECT_TRUE(OsFile::ReadFile(descriptor, bytes, sizeof(bytes), &count, far - 1));
  EXPECT_EQ(std::string(bytes, count), std::string("\0abc", 4));
  // SeekTo returns 0 or the error number, whereas Seek returns the position or -1 and leaves the
  // error to GetLastError.
  EXPECT_EQ(OsFile::SeekTo(descriptor, int64_t{3} << 30), 0);
  EXPECT_EQ(OsFile::Tell(descriptor), int64_t{3} << 30);
  EXPECT_EQ(OsFile::SeekTo(descriptor, -1), EINVAL);
  EXPECT_EQ(OsFile::Seek(descriptor, -1, SEEK_SET), -1);
  EXPECT_EQ(OsFile::GetLastError(), EINVAL);
  OsFile::Close(&descriptor);
  OsFile::Close(&descriptor);  // -1 stays -1
  EXPECT_EQ(descriptor, -1);
  EXPECT_EQ(OsFile::GetFileSize(Path("sparse").c_str()), far + 3);
  EXPECT_EQ(OsFile::Truncate(-1, 0), EBADF);
}

}  // namespace

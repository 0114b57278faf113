/*
 * Checks file information against what the system's own tools report for the same path. Tests
 * create files, links, attributes and a FIFO in a temporary folder, query them by path, by
 * descriptor or from a folder listing, and compare the answers with the output of stat, readlink
 * and getent or with known values. Failed queries get equal attention, because a missing path, a
 * closed descriptor and a forbidden folder must stay distinguishable. The permission case needs a
 * second process running as another user, which executes the disabled test at the end.
 */
#include "fs/FileInfoImpl.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/SyncFileInfo.h"
#include "fs/util/Handle.h"
#include "fs/util/OsFile.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace {

// The tools end their output with a newline, which would spoil a comparison. Only the end is
// trimmed.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Without -L, stat describes a link itself, not its target.
std::string Stat(const std::string& format, const std::string& path) {
  const ToolResult result = RunTool({"stat", "-c", format, path});
  EXPECT_EQ(result.exitCode, 0);
  return Trimmed(result.output);
}

// The first field of the getent line for key in database.
std::string GetentName(const std::string& database, const std::string& key) {
  const ToolResult result = RunTool({"getent", database, key});
  EXPECT_EQ(result.exitCode, 0) << database << " " << key;
  // A passwd line such as "root:x:0:0:..." gives "root". Output without a colon is returned whole.
  return result.output.substr(0, result.output.find(':'));
}

class FileInfoImplTest : public ::testing::Test {
 protected:
  // Only joins the names; nothing is created, so it also serves for paths meant to be missing.
  std::string Path(const std::string& name) const { return folder_ / name; }

  TempFolder folder_;
};

}  // namespace

TEST_F(FileInfoImplTest, FromAnOpenHandleAsksItsDescriptor) {
  const std::string path = folder_.Write("h", "1234567");
  std::shared_ptr<SyncHandle> handle = SyncHandle::CreateLocal(path, 1);
  ASSERT_NE(handle, nullptr);
  // The handle has been created but not opened, so there is no descriptor to ask and the answer is
  // EBADF.
  const SyncFileInfo closed = SyncFileInfo::CreateFromHandle(handle);
  EXPECT_FALSE(closed.IsFile());
  EXPECT_EQ(closed.GetError().system_error, EBADF);

  ASSERT_TRUE(handle->Open(0));
  // Has to be read before the rename, after which stat would find nothing at this path.
  const std::string id = Stat("%d:%i", path);
  // The descriptor, not the path: the file moved away is still the one described.
  ASSERT_EQ(rename(path.c_str(), Path("moved").c_str()), 0);
  const SyncFileInfo open = SyncFileInfo::CreateFromHandle(handle);
  // The path is the one the handle was created with; it does not follow the rename.
  EXPECT_EQ(open.GetPath(), path);
  EXPECT_TRUE(open.IsFile());
  EXPECT_EQ(open.GetSize(), 7);
  EXPECT_EQ(open.GetFileId().ToString(), id);
  handle->Close();
}

// Identity, size, times, owner and permissions of a file as coreutils and
// getent see them.
TEST_F(FileInfoImplTest, AnswersAsStatAndGetentDo) {
  const std::string path = folder_.Write("a.txt", "twelve bytes");
  // chmod sets the mode exactly, whatever the umask left when the file was created.
  ASSERT_EQ(chmod(path.c_str(), 0750), 0);
  // Access time first, then modification time. They differ so that swapping the two would show.
  const struct timeval times[2] = {{1500000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
  const SyncFileInfo info = SyncFileInfo::CreateLocal(path, 0);
  EXPECT_FALSE(info.GetError().IsError());
  EXPECT_EQ(info.GetFileId().ToString(), Stat("%d:%i", path));
  EXPECT_EQ(std::to_string(info.GetSize()) + " " + std::to_string(info.GetMTime()),
            Stat("%s %Y", path));
  EXPECT_EQ(std::to_string(info.GetATime()), Stat("%X", path));
  // No creation time is offered here, and -1 says so.
  EXPECT_EQ(info.GetCreationTime(), -1);
  EXPECT_EQ(std::to_string(info.GetUid()) + " " + std::to_string(info.GetGid()),
            Stat("%u %g", path));
  EXPECT_EQ(info.GetOwnerName(), GetentName("passwd", std::to_string(info.GetUid())));
  EXPECT_EQ(info.GetGroupName(), GetentName("group", std::to_string(info.GetGid())));
  EXPECT_EQ(info.GetPermissions(), 0750u);
  // The device number doubles as the high half of the file id, the part before the colon in
  // "%d:%i".
  EXPECT_EQ(info.GetDeviceId(), static_cast<int64_t>(info.GetFileId().id_high));
  EXPECT_TRUE(info.IsFile());
  EXPECT_TRUE(info.IsExecutable());
  EXPECT_TRUE(info.Exists());
  EXPECT_FALSE(info.IsNotFound());
  EXPECT_EQ(info.GetEntryType(), SyncFileInfo::kTypeFile);
  EXPECT_EQ(info.GetEtag(), "");
  EXPECT_TRUE(info.GetFSMeta().IsEmpty());
  EXPECT_EQ(info.GetAttributes(), 0u);
  // The final path is filled in only on request, as the next check does with its flag.
  EXPECT_TRUE(info.GetFinalPath().empty());
  EXPECT_EQ(SyncFileInfo::CreateLocal(path, FileInfoImpl::kFlagCopyFinalPath).GetFinalPath(), path);
}

// The change stamp carries the record's times to the nanosecond, as stat
// prints them, and its identity.
TEST_F(FileInfoImplTest, TheChangeStampHoldsTheTimesAsStatPrintsThem) {
  const std::string path = folder_.Write("s.txt", "stamp");
  // Leaves the access time alone and gives the modification time a fraction in which each digit
  // differs, so lost precision would show.
  const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const FileChangeStamp stamp = SyncFileInfo::CreateLocal(path, 0).GetChangeStamp();
  const auto text = [](const timespec& time) {
    char nanoseconds[16];
    // The fraction needs its leading zeros: 5000 nanoseconds must read 000005000, or the text
    // would mean another time.
    std::snprintf(nanoseconds, sizeof nanoseconds, "%09ld", static_cast<long>(time.tv_nsec));
    return std::to_string(time.tv_sec) + "." + nanoseconds;
  };
  // The change time is set by the kernel and cannot be chosen, so stat's own reading is the only
  // value to compare with.
  EXPECT_EQ(std::to_string(stamp.size) + " " + text(stamp.mtime) + " " + text(stamp.ctime),
            Stat("%s %.9Y %.9Z", path));
  EXPECT_EQ(stamp.id.ToString(), Stat("%d:%i", path));
}

// Entry types, existence and the not-found rule across kinds of path.
TEST_F(FileInfoImplTest, EntryTypesAndMissingPaths) {
  folder_.Write("empty", "");
  folder_.Write("one", "x");
  std::filesystem::create_directory(Path("dir"));
  // The target text is relative, so it resolves against the folder that holds the link.
  ASSERT_EQ(symlink("one", Path("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  struct Case {
    std::string name;
    uint32_t flags;
    uint32_t type;
    bool notFound;
    int error;
  };
  // A dangling link exists when asked about itself and is missing when followed. "one/below" runs
  // through a regular file, so the system says ENOTDIR, and that counts as not found just as
  // ENOENT does.
  const std::vector<Case> cases = {
      {"empty", 0, SyncFileInfo::kTypeEmpty, false, 0},
      {"one", 0, SyncFileInfo::kTypeFile, false, 0},
      {"dir", 0, SyncFileInfo::kTypeFolder, false, 0},
      {"link", 0, SyncFileInfo::kTypeSymlink, false, 0},
      {"link", FileInfoImpl::kFlagFollowLinks, SyncFileInfo::kTypeFile, false, 0},
      {"dangling", 0, SyncFileInfo::kTypeSymlink, false, 0},
      {"dangling", FileInfoImpl::kFlagFollowLinks, 0, true, ENOENT},
      {"missing", 0, 0, true, ENOENT},
      {"one/below", 0, 0, true, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " flags " + std::to_string(c.flags));
    const SyncFileInfo info = SyncFileInfo::CreateLocal(Path(c.name), c.flags);
    EXPECT_EQ(info.GetEntryType(), c.type);
    EXPECT_EQ(info.IsNotFound(), c.notFound);
    EXPECT_EQ(info.Exists(), !c.notFound);
    EXPECT_EQ(info.GetError().system_error, c.error);
    if (c.error != 0) {
      // After a failed query the record must not look like an entry of any kind: no type, no size,
      // device -1 and an invalid id.
      EXPECT_FALSE(info.IsFile() || info.IsDirectory() || info.IsSymlink());
      EXPECT_EQ(info.GetDeviceId(), -1);
      EXPECT_EQ(info.GetSize(), 0);
      EXPECT_FALSE(info.GetFileId().IsValid());
    }
  }
  const SyncFileInfo empty = SyncFileInfo::CreateEmpty();
  // Exists is true as long as nothing has reported the path missing, so even a record that
  // describes no entry says yes.
  EXPECT_TRUE(empty.Exists());
  EXPECT_FALSE(empty.IsFile() || empty.IsDirectory() || empty.IsSymlink());
  EXPECT_EQ(empty.GetEntryType(), 0u);
  EXPECT_EQ(empty.GetDeviceId(), -1);
}

// A link without the follow flag reports the target text readlink prints;
// with it, the target's type and no link text.
TEST_F(FileInfoImplTest, LinkTargetAsReadlinkPrints) {
  folder_.Write("target", "x");
  // 1500 + 10 = 1510 bytes, more than one buffer of 1024 holds. The target need not exist, since
  // symlink only stores the text.
  const std::string text = std::string(1500, 'd') + "/../target";
  ASSERT_EQ(symlink(text.c_str(), Path("link").c_str()), 0);
  const SyncFileInfo link = SyncFileInfo::CreateLocal(Path("link"), 0);
  EXPECT_TRUE(link.IsSymlink());
  EXPECT_EQ(link.GetLinkTarget(), Trimmed(RunTool({"readlink", Path("link")}).output));
  EXPECT_EQ(link.GetLinkTarget().size(), text.size()) << "longer than the first 1024 bytes";
  ASSERT_EQ(symlink("target", Path("short").c_str()), 0);
  const SyncFileInfo followed =
      SyncFileInfo::CreateLocal(Path("short"), FileInfoImpl::kFlagFollowLinks);
  EXPECT_TRUE(followed.IsFile());
  EXPECT_TRUE(followed.GetLinkTarget().empty());
}

TEST(FileInfoImplJoin, ChildPaths) {
  struct Case {
    const char* folder;
    const char* expected;
  };
  // The separator follows the folder's style: a leading backslash gives a backslash, anything else
  // a slash. Only a folder that is a lone separator goes without a second one, so "/data/" becomes
  // "/data//a".
  const Case cases[] = {
      {"", "/a"},           {"/", "/a"},   {"/data/", "/data//a"},
      {"/data", "/data/a"}, {"\\", "\\a"}, {"\\share", "\\share\\a"},
      {"rel", "rel/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileInfoImpl::JoinChildPath(c.folder, "a"), c.expected) << c.folder;
  }
}

// The child constructor joins the folder and the listing's name and never
// follows a link.
TEST_F(FileInfoImplTest, ChildOfAListedFolder) {
  folder_.Write("sub/file", "abc");
  ASSERT_EQ(symlink("file", Path("sub/link").c_str()), 0);
  DIR* dir = opendir(Path("sub").c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::pair<std::string, uint32_t>> seen;
  while (const struct dirent* entry = readdir(dir)) {
    // Skips the "." and ".." entries that readdir also returns.
    if (entry->d_name[0] == '.') continue;
    // The folder is passed with a trailing slash, which the join keeps, hence the double slash
    // expected in the path.
    const SyncFileInfo info = SyncFileInfo::CreateChild(Path("sub") + "/", *entry);
    EXPECT_EQ(info.GetPath(), Path("sub") + "//" + entry->d_name);
    seen.emplace_back(entry->d_name, info.GetEntryType());
  }
  closedir(dir);
  // readdir promises no order, so the list is sorted before it is compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{
                      {"file", SyncFileInfo::kTypeFile}, {"link", SyncFileInfo::kTypeSymlink}}));
}

TEST_F(FileInfoImplTest, FromAnOpenDescriptor) {
  const std::string path = folder_.Write("f", "12345");
  const int descriptor = open(path.c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  const FileInfoImpl info(path, descriptor);
  // Closed before the checks: the record was taken in the constructor and must not need the
  // descriptor any more.
  close(descriptor);
  EXPECT_TRUE(info.IsFile());
  EXPECT_EQ(info.GetSize(), 5);
  EXPECT_EQ(info.GetFileId().ToString(), Stat("%d:%i", path));
  // With no valid descriptor the native record reads as zeros instead of holding leftover values.
  const FileInfoImpl closed(path, -1);
  EXPECT_EQ(closed.GetNativeStat()->st_size, 0);
  EXPECT_FALSE(closed.IsFile());
}

// Streams: user attributes with a value; an attribute of 0 bytes is none.
TEST_F(FileInfoImplTest, StreamsAreTheUserAttributesWithAValue) {
  const std::string path = folder_.Write("a.txt", "x");
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.three", "-v", "abc", path}).exitCode, 0);
  // Without -v, setfattr stores an empty value, so this attribute must not be listed.
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.zero", path}).exitCode, 0);
  SyncFileInfo info = SyncFileInfo::CreateLocal(path, 1);
  EXPECT_TRUE(info.GetStreams().empty()) << "read only when listed";
  ASSERT_TRUE(info.ListStreams());
  ASSERT_EQ(info.GetStreams().size(), 1u);
  // The "user." prefix is not part of the stream's name.
  EXPECT_EQ(info.GetStreams()[0].name, "three");
  EXPECT_EQ(info.GetStreams()[0].size, 3);
  // Enough names to pass the first 1024 bytes of the list.
  for (int i = 0; i < 40; ++i) {
    // Each name takes 47 or 48 bytes with its terminator, so forty of them come to about 1900.
    const std::string name = "user." + std::string(40, 'n') + std::to_string(i);
    ASSERT_EQ(setxattr(path.c_str(), name.c_str(), "v", 1, 0), 0);
  }
  ASSERT_TRUE(info.ListStreams());
  // The 40 new ones and "three"; "zero" is still left out. A second listing replaces the first,
  // otherwise "three" would count twice.
  EXPECT_EQ(info.GetStreams().size(), 41u);
  SyncFileInfo missing = SyncFileInfo::CreateLocal(Path("missing"), 1);
  EXPECT_FALSE(missing.ListStreams());
  EXPECT_TRUE(missing.GetStreams().empty());
}

// A FIFO is examined without being opened, so nothing waits for a writer.
TEST_F(FileInfoImplTest, FifoAnswersWithoutBlocking) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  for (const uint32_t flags : {0u, FileInfoImpl::kFlagFollowLinks}) {
    const SyncFileInfo info = SyncFileInfo::CreateLocal(Path("fifo"), flags);
    EXPECT_FALSE(info.GetError().IsError());
    // A FIFO is neither file, folder nor link, so it has no type of its own, yet it exists and
    // carries no error.
    EXPECT_EQ(info.GetEntryType(), 0u);
    EXPECT_EQ(info.GetSize(), 0);
    EXPECT_TRUE(info.Exists());
  }
}

// A refresh sees the change; a failed one keeps the earlier record.
TEST_F(FileInfoImplTest, RefreshQueriesAgain) {
  const std::string path = folder_.Write("f", "1");
  SyncFileInfo info = SyncFileInfo::CreateLocal(path, 0);
  folder_.Write("f", "12345");
  // The earlier record does not change by itself; the new size of 5 is seen only because Refresh
  // asks again.
  EXPECT_TRUE(info.Refresh(0));
  EXPECT_EQ(info.GetSize(), 5);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(info.Refresh(0));
  // The size is left from the last successful query, while the error already tells that the file
  // is gone. Callers must look at the error before trusting the rest.
  EXPECT_EQ(info.GetSize(), 5);
  EXPECT_TRUE(info.IsNotFound());
  SyncFileInfo marked = SyncFileInfo::CreateLocal(Path("."), 0);
  // An error set from outside hides the type even though the folder was queried successfully.
  marked.SetError(ErrorInfo::FromSystemError(EIO));
  EXPECT_EQ(marked.GetEntryType(), 0u);
  EXPECT_EQ(marked.GetError().system_error, EIO);
}

// The questions of AnotherUsersView asked by nobody, in a child started
// through setpriv: the disabled test below is what it runs.
TEST_F(FileInfoImplTest, PathInAFolderTheUserMayNotSearch) {
  // Lets the other user pass through the temporary folder, so that "closed" is the only barrier on
  // the path.
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
  folder_.Write("closed/inside", "x");
  ASSERT_EQ(chmod(Path("closed").c_str(), 0700), 0);
  // Hands the folder to the child through the environment, so it must stay in scope until the run
  // has ended.
  const ScopedEnv fixture("QM_FILEINFO_OTHER_USER_FOLDER", folder_.Path().c_str());
  const ToolResult result = RunThisProgramAsNobody("FileInfoAsAnotherUser.*");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // A filter that matches no test also exits with 0, so the output must show that one test really
  // ran.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// The DISABLED_ prefix keeps this out of ordinary runs, where the variable is not set and the
// first assertion would fail.
TEST(FileInfoAsAnotherUser, DISABLED_AnotherUsersView) {
  const char* folder = getenv("QM_FILEINFO_OTHER_USER_FOLDER");
  ASSERT_NE(folder, nullptr);
  // Root may search any folder, so under root the expected EACCES would not occur.
  ASSERT_NE(geteuid(), 0u);
  const SyncFileInfo info = SyncFileInfo::CreateLocal(std::string(folder) + "/closed/inside", 0);
  EXPECT_EQ(info.GetError().system_error, EACCES);
  // A refused search proves nothing about the file, so it must not be taken for a missing one,
  // though the record is in error and has no type.
  EXPECT_TRUE(info.Exists());
  EXPECT_FALSE(info.IsNotFound());
  EXPECT_TRUE(info.GetError().IsError()) << "not valid";
  EXPECT_EQ(info.GetEntryType(), 0u);
}

#include "fs/posix/FSBridgeImpl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fs/util/Handle.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace {

TEST(FSBridgeImplTest, TheCanonicalPathIsCollapsedAndResolvedUnlessKeptAsIs) {
  TempFolder temp;
  const std::string& base = temp.Path();
  ASSERT_EQ(mkdir((temp / "a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((temp / "a/b").c_str(), 0700), 0);
  ASSERT_EQ(symlink((temp / "a/b").c_str(), (temp / "link").c_str()), 0);
  const std::string file = temp.Write("file", "x");
  const FSBridgeImpl bridge;

  struct Case {
    std::string path;
    bool keepAsIs;
    std::string canonical;
  };
  const Case cases[] = {
      {"", false, ""},
      {"/", false, "/"},
      {"///", true, "/"},
      {"/" + base + "//a///b/", false, base + "/a/b"},
      {"/" + base + "//a///b/", true, base + "/a/b"},
      {base + "/link", false, base + "/a/b"},
      {base + "/link", true, base + "/link"},
      {base + "/a/../a/./b", false, base + "/a/b"},
      {file + "/", false, file},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bridge.GetCanonicalPath(c.path, c.keepAsIs), c.canonical)
        << c.path << " keep " << c.keepAsIs;
  }
  EXPECT_EQ(bridge.ToNativePath("/x//y"), "/x//y");
  EXPECT_FALSE(bridge.IsCloud());
}

// findmnt lists every file system mounted at the target, the visible one
// last (a folder may be mounted over more than once).
std::string FindmntType(const std::string& path) {
  std::string output;
  EXPECT_TRUE(RunProgram({"findmnt", "-n", "-o", "FSTYPE", "--target", path}, output)) << path;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output.substr(output.rfind('\n') + 1);
}

TEST(FSBridgeImplTest, TheFileSystemNameIsTheMountsTypeAsFindmntPrintsIt) {
  TempFolder temp;
  const std::string file = temp.Write("sub/file", "x");
  char shmTemplate[] = "/dev/shm/qm-bridge-XXXXXX";
  ASSERT_NE(mkdtemp(shmTemplate), nullptr);
  const std::string shm = shmTemplate;
  const FSBridgeImpl bridge;
  for (const std::string& path : {temp.Path(), file, shm}) {
    const std::string expected = FindmntType(path);
    ASSERT_FALSE(expected.empty()) << path;
    EXPECT_EQ(bridge.GetFileSystemName(path), expected) << path;
  }
  EXPECT_EQ(bridge.GetFileSystemName(shm), "tmpfs");
  rmdir(shm.c_str());

  LogCapture capture;
  EXPECT_EQ(bridge.GetFileSystemName(temp / "missing"), "UNKNOWN");
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lines()[0], "Error while getting filesystem type. errno=2");
}

TEST(FSBridgeImplTest, OnlyHiddenEntriesLeaveAFolderEmpty) {
  TempFolder temp;
  temp.Write("hidden/.x", "");
  temp.Write("plain/x", "");
  ASSERT_EQ(mkdir((temp / "hiddenFolder").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((temp / "hiddenFolder/.git").c_str(), 0700), 0);
  const std::string file = temp.Write("file", "x");
  const FSBridgeImpl bridge;
  struct Case {
    std::string path;
    bool empty;
    int error;
  };
  const Case cases[] = {
      {temp / "hidden", true, 0}, {temp / "hiddenFolder", true, 0},
      {temp / "plain", false, 0}, {temp / "missing", false, ENOENT},
      {file, false, ENOTDIR},
  };
  for (const Case& c : cases) {
    ErrorInfo error;
    error.system_error = -1;
    EXPECT_EQ(bridge.IsDirectoryEmpty(c.path, &error), c.empty) << c.path;
    EXPECT_EQ(error.system_error, c.error) << c.path;
    EXPECT_EQ(bridge.IsDirectoryEmpty(c.path, nullptr), c.empty) << c.path;
  }
}

TEST(FSBridgeImplTest, AMoveNeverReplacesItsTarget) {
  TempFolder temp;
  const std::string from = temp.Write("from", "source");
  const std::string to = temp.Write("to", "target");
  const FSBridgeImpl bridge;
  ErrorInfo error;
  EXPECT_FALSE(bridge.MoveFile(from, to, &error));
  EXPECT_EQ(error.system_error, EEXIST);
  EXPECT_EQ(ReadFileText(from), "source");
  EXPECT_EQ(ReadFileText(to), "target");
  EXPECT_FALSE(bridge.MoveFile(from, to, nullptr));

  ErrorInfo missing;
  EXPECT_FALSE(bridge.MoveFile(temp / "none", temp / "other", &missing));
  EXPECT_EQ(missing.system_error, ENOENT);

  ErrorInfo moved;
  EXPECT_TRUE(bridge.MoveFile(from, temp / "renamed", &moved));
  EXPECT_FALSE(moved.IsError());
  EXPECT_EQ(ReadFileText(temp / "renamed"), "source");
}

TEST(FSBridgeImplTest, ParentFoldersAreMadeButNotTheLastComponent) {
  TempFolder temp;
  const FSBridgeImpl bridge;
  ErrorInfo error;
  EXPECT_TRUE(bridge.CreateParentDirectories(temp / "x/y/z", &error));
  EXPECT_FALSE(error.IsError());
  EXPECT_EQ(ListNames(temp.Path()), std::vector<std::string>{"x"});
  EXPECT_EQ(ListNames(temp / "x"), std::vector<std::string>{"y"});
  EXPECT_TRUE(ListNames(temp / "x/y").empty());
  EXPECT_TRUE(bridge.CreateParentDirectories(temp / "x/y/z", nullptr)) << "all there already";
  EXPECT_TRUE(bridge.CreateParentDirectories("cloud:/s3/bucket/dir/file", &error));

  // A file where a folder must go.
  temp.Write("file", "x");
  ErrorInfo blocked;
  EXPECT_FALSE(bridge.CreateParentDirectories(temp / "file/a/b", &blocked));
  EXPECT_EQ(blocked.system_error, ENOTDIR);

  // CreateDirectory makes the last component too.
  ErrorInfo made;
  EXPECT_TRUE(bridge.CreateDirectory(temp / "d/e", &made));
  EXPECT_EQ(ListNames(temp / "d"), std::vector<std::string>{"e"});
  ErrorInfo failed;
  EXPECT_FALSE(bridge.CreateDirectory(temp / "file/a", &failed));
  EXPECT_EQ(failed.system_error, ENOTDIR);
}

TEST(FSBridgeImplTest, HandlesByEntryTypeAndNoneOutsideTheTable) {
  TempFolder temp;
  const std::string file = temp.Write("file", "data");
  const FSBridgeImpl bridge;
  struct Case {
    uint32_t entryType;
    int32_t handleType;  // 0: no handle
  };
  const Case cases[] = {
      {1, SyncHandle::kTypeFile},
      {4, SyncHandle::kTypeFile},
      {2, SyncHandle::kTypeFolder},
      {3, SyncHandle::kTypeSymlink},
      {5, SyncHandle::kTypeStream},
      {0, 0},
      {6, 0},
      {0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(file, c.entryType);
    if (c.handleType == 0) {
      EXPECT_EQ(handle, nullptr) << c.entryType;
      continue;
    }
    ASSERT_NE(handle, nullptr) << c.entryType;
    EXPECT_EQ(handle->GetType(), c.handleType) << c.entryType;
  }
  const auto empty = bridge.CreateHandle(file, 4);
  const SyncHandle& emptyHandle = *empty;
  EXPECT_EQ(typeid(emptyHandle), typeid(FileHandle));
  const auto stream = bridge.CreateHandle(file + "/comment", 5);
  const SyncHandle& streamHandle = *stream;
  EXPECT_EQ(typeid(streamHandle), typeid(StreamHandle));
  EXPECT_EQ(stream->GetName(), "comment");
}

TEST(FSBridgeImplTest, NamesAreCutToTheLimitKeepingTheirExtension) {
  const FSBridgeImpl bridge;
  EXPECT_EQ(bridge.MakeValidFileName("name:with*chars?.txt", 255), "name:with*chars?.txt");
  const std::string longName = std::string(296, 'n') + ".txt";
  const std::string valid = bridge.MakeValidFileName(longName, 255);
  EXPECT_EQ(valid.size(), 255u);
  EXPECT_EQ(valid.substr(251), ".txt");
  EXPECT_EQ(bridge.GetPathByFileId("/any", SyncFileId{1, 2}), "");
  EXPECT_EQ(bridge.GetPathByFileId("/any", SyncFileId{}), "");
}

TEST(FSBridgeImplTest, FileInformationOfPathsChildrenAndOpenHandles) {
  TempFolder temp;
  const std::string file = temp.Write("file", "data");
  const FSBridgeImpl bridge;
  EXPECT_TRUE(bridge.IsFile(file));
  EXPECT_FALSE(bridge.IsDirectory(file));
  EXPECT_TRUE(bridge.IsDirectory(temp.Path()));
  EXPECT_FALSE(bridge.IsFile(temp / "missing"));
  EXPECT_TRUE(bridge.IsNotFound(temp / "missing"));
  EXPECT_FALSE(bridge.IsNotFound(file));

  const SyncFileInfo child = bridge.CreateChildFileInfo("file", bridge.CreateFileInfo(temp.Path()));
  EXPECT_EQ(child.GetPath(), file);
  EXPECT_EQ(child.GetSize(), 4);

  const auto handle = bridge.CreateHandle(file, 1);
  EXPECT_EQ(bridge.CreateFileInfoFromHandle(handle).GetError().system_error, EBADF);
  ASSERT_TRUE(handle->Open(0));
  const SyncFileInfo open = bridge.CreateFileInfoFromHandle(handle);
  EXPECT_EQ(open.GetPath(), file);
  EXPECT_EQ(open.GetSize(), 4);

  DirectoryEnum listing = bridge.CreateDirectoryEnum(temp.Path(), 0xFF);
  ASSERT_FALSE(listing.IsEmpty());
  EXPECT_EQ(listing->GetName(), "file");
  EXPECT_FALSE(listing.MoveNext());
  EXPECT_TRUE(bridge.CreateDirectoryEnum(temp / "missing").Get()->GetError().IsError());
}

}  // namespace

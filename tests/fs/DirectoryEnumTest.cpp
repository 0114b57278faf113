/*
 * Compares what the enumerator gives with folders built for each test: names, entry types, order,
 * errors and the end of the listing. Most tests drive the holder, DirectoryEnum, while some use
 * DirectoryEnumImpl directly. The first entry is current as soon as the folder is opened, and
 * MoveNext goes on from there. An error counts as something to give: the holder then stays
 * non-empty and MoveNext keeps returning true, so a loop must look at the error to end.
 */
#include "fs/DirectoryEnum.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fs/DirectoryEnumImpl.h"
#include "support/SystemCallFilter.h"
#include "support/TempFolder.h"

namespace {

// Every name the holder gives for path, with its entry type.
std::map<std::string, uint32_t> Walk(const std::string& path) {
  // For readable folders only: a pending error would keep the loop going, since EXPECT_FALSE does
  // not leave it. The map sorts by name, which makes the result independent of the folder's own
  // order.
  std::map<std::string, uint32_t> seen;
  DirectoryEnum listing;
  listing.OpenLocal(path, 0);
  if (listing.IsEmpty()) return seen;
  do {
    EXPECT_FALSE(listing->GetError().IsError());
    seen[listing->GetName()] = listing->GetEntryType();
  } while (listing.MoveNext());
  EXPECT_TRUE(listing.IsEmpty());
  return seen;
}

}  // namespace

TEST(DirectoryEnum, YieldsEveryEntryWithItsType) {
  TempFolder folder;
  folder.Write("a", "x");
  folder.Write(".hidden", "");
  std::filesystem::create_directory(folder / "dir");
  ASSERT_EQ(symlink((folder / "dir").c_str(), (folder / "dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = folder / "sock";
  // Strictly less, because strcpy also writes the terminating zero into sun_path.
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  strcpy(address.sun_path, socketPath.c_str());
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The link to a directory has to come out as 3 and not as 2, so links are not followed. The fifo
  // and the socket share type 0.
  EXPECT_EQ(Walk(folder.Path()),
            (std::map<std::string, uint32_t>{
                {".hidden", 1}, {"a", 1}, {"dir", 2}, {"dirlink", 3}, {"fifo", 0}, {"sock", 0}}));
  close(listener);
}

// The order is readdir's own; the native entry is the dirent itself.
TEST(DirectoryEnum, ReaddirOrderAndNativeEntry) {
  TempFolder folder;
  for (int i = 0; i < 50; ++i) folder.Write("f" + std::to_string(i), "");
  std::vector<std::string> expected;
  DIR* dir = opendir(folder.Path().c_str());
  while (const dirent* entry = readdir(dir)) {
    // This drops "." and ".."; the files all begin with "f", so none of them is lost.
    if (entry->d_name[0] != '.') expected.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::vector<std::string> names;
  DirectoryEnumImpl listing(folder.Path(), 0);
  for (bool more = listing.IsActive(); more; more = listing.MoveNext()) {
    names.push_back(listing.GetName());
    // Compared before the next MoveNext, since a later readdir may overwrite the entry.
    EXPECT_EQ(static_cast<const dirent*>(listing.GetNativeEntry())->d_name, names.back());
  }
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(listing.MoveNext()) << "after the end, again false";
  EXPECT_FALSE(listing.IsActive());
}

TEST(DirectoryEnum, EmptyFoldersAndFailures) {
  TempFolder folder;
  DirectoryEnum empty;
  empty.OpenLocal(folder.Path(), 0);
  EXPECT_TRUE(empty.IsEmpty()) << "nothing to give, no error";
  EXPECT_FALSE(empty.MoveNext());
  // An empty path is neither active nor an error, unlike a missing folder, which reports ENOENT.
  DirectoryEnumImpl none("", 0);
  EXPECT_FALSE(none.IsActive());
  EXPECT_FALSE(none.GetError().IsError());

  struct Case {
    std::string path;
    int error;
  };
  folder.Write("file", "x");
  for (const Case& c : {Case{folder / "missing", ENOENT}, Case{folder / "file", ENOTDIR}}) {
    DirectoryEnum failed;
    failed.OpenLocal(c.path, 0);
    ASSERT_FALSE(failed.IsEmpty()) << c.path << ": kept to report its error";
    EXPECT_EQ(failed->GetError().system_error, c.error);
    EXPECT_TRUE(failed.MoveNext());
    EXPECT_TRUE(failed.MoveNext()) << "the error stays pending";
  }
}

TEST(DirectoryEnum, InitKeepsOnlyAnEnumeratorWithAnEntryOrAnError) {
  TempFolder folder;
  folder.Write("file", "x");
  struct Case {
    std::string path;
    bool kept;
  };
  const Case cases[] = {
      {folder.Path(), true},
      {folder / "missing", true},  // kept, so that the caller sees the error
      {"", false},
  };
  for (const Case& c : cases) {
    DirectoryEnum holder;
    EXPECT_EQ(holder.Init(std::make_shared<DirectoryEnumImpl>(c.path, 0)), c.kept) << c.path;
    EXPECT_EQ(holder.IsEmpty(), !c.kept) << c.path;
  }
  TempFolder empty;
  DirectoryEnum holder;
  // The holder first gets a working enumerator, so the refused Init below has something to let go.
  holder.OpenLocal(folder.Path(), 0);
  EXPECT_FALSE(holder.Init(std::make_shared<DirectoryEnumImpl>(empty.Path(), 0)));
  EXPECT_TRUE(holder.IsEmpty()) << "the earlier enumerator is let go too";
  EXPECT_FALSE(holder.Init(nullptr));
}

// Death-test child: every folder read fails; the enumerator reports it.
[[noreturn]] void EnumerateWithFailingReads(const std::string& folder) {
  // The filter must be in place before the enumerator is built, because the first read happens
  // during construction. Opening the folder still works; only reading its entries fails. Each exit
  // code from 2 to 5 names the step that went wrong.
  if (!RefuseSystemCalls({{SYS_getdents64, EIO}})) _exit(2);
  DirectoryEnumImpl listing(folder, 0);
  if (!listing.IsActive()) _exit(3);
  if (listing.GetError().system_error != EIO) _exit(4);
  if (!listing.MoveNext()) _exit(5);
  _exit(0);
}

TEST(DirectoryEnum, FailingReadIsPending) {
  TempFolder folder;
  folder.Write("a", "x");
  // The statement runs in a child process, so the refused system call does not affect the tests
  // that follow.
  EXPECT_EXIT(EnumerateWithFailingReads(folder.Path()), ::testing::ExitedWithCode(0), "");
}

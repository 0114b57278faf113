#include "util/linux/FolderRoots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/util/OsFile.h"
#include "fs/util/SafeDirectory.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/linux/LinkFreeWalk.h"
#include "util/posix/ExtendedAttributes.h"

namespace {

// A held root with a plain subfolder "sub", a link "in" to it and a link
// "out" to a folder outside holding "pw.txt".
class FolderRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& folder : {root_, root_ + "/sub", outside_}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    }
    work_.Write("outside/pw.txt", "outside\n");
    work_.Write("root/sub/pw.txt", "inside\n");
    work_.Write("spare", "spare\n");
    ASSERT_EQ(mkdir((outside_ + "/d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out").c_str()), 0);
    ASSERT_EQ(symlink("sub", (root_ + "/in").c_str()), 0);
    before_ = Listing(outside_);
  }

  static std::string Listing(const std::string& folder) {
    return RunTool(
               {"sh", "-c",
                "cd '" + folder + "' && find . -printf '%p %y %m %s %T@\\n' | sort && cat pw.txt"})
        .output;
  }

  TempFolder work_;
  const std::string root_ = work_ / "root";
  const std::string outside_ = work_ / "outside";
  std::string before_;
};

struct Operation {
  const char* name;
  // Runs on the path given (which ends in a name inside a folder); the call's
  // answer.
  std::function<int(const std::string& folder)> run;
};

int OpenAndClose(const std::string& path, int flags) {
  const int fd = FolderRoots::Open(path.c_str(), flags, 0644);
  if (fd >= 0) close(fd);
  return fd < 0 ? -1 : 0;
}

// Every call that writes, creates, removes, renames or changes an entry, as
// it would run on a name inside folder.
const Operation kWrites[] = {
    {"create", [](const std::string& f) { return OpenAndClose(f + "/new", O_WRONLY | O_CREAT); }},
    {"overwrite",
     [](const std::string& f) { return OpenAndClose(f + "/pw.txt", O_WRONLY | O_TRUNC); }},
    {"unlink", [](const std::string& f) { return FolderRoots::Unlink((f + "/pw.txt").c_str()); }},
    {"mkdir",
     [](const std::string& f) { return FolderRoots::MakeDirectory((f + "/d").c_str(), 0755); }},
    {"rmdir",
     [](const std::string& f) { return FolderRoots::RemoveDirectory((f + "/d").c_str()); }},
    {"rename from",
     [](const std::string& f) {
       return FolderRoots::Rename((f + "/pw.txt").c_str(), (f + "/moved").c_str(), 0);
     }},
    {"symlink",
     [](const std::string& f) { return FolderRoots::MakeSymlink("/etc", (f + "/l").c_str()); }},
    {"times",
     [](const std::string& f) {
       const struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
       return FolderRoots::SetTimes((f + "/pw.txt").c_str(), times, true);
     }},
    {"chmod",
     [](const std::string& f) { return FolderRoots::ChangeMode((f + "/pw.txt").c_str(), 0777); }},
    {"link",
     [](const std::string& f) {
       const int fd = open((f + "/../../spare").c_str(), O_RDONLY | O_CLOEXEC);
       const int result = FolderRoots::LinkDescriptor(fd, (f + "/linked").c_str());
       const int error = errno;
       close(fd);
       errno = error;
       return result;
     }},
    {"set attribute",
     [](const std::string& f) {
       return SetExtendedAttribute((f + "/pw.txt").c_str(), "n", "v", 1) == 1 ? 0 : -1;
     }},
    {"remove attribute",
     [](const std::string& f) {
       SetExtendedAttribute((f + "/pw.txt").c_str(), "n", "v", 1);
       return RemoveExtendedAttribute((f + "/pw.txt").c_str(), "n");
     }},
    {"remove tree",
     [](const std::string& f) { return FolderRoots::RemoveTree((f + "/pw.txt").c_str()); }},
};

TEST_F(FolderRootsTest, NoWriteBeneathAHeldRootPassesALink) {
  const FolderRootHold hold(root_);
  for (const Operation& operation : kWrites) {
    errno = 0;
    EXPECT_EQ(operation.run(root_ + "/out"), -1) << operation.name;
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << operation.name << ": " << errno;
    // A link inside the root is no way either.
    errno = 0;
    EXPECT_EQ(operation.run(root_ + "/in"), -1) << operation.name;
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << operation.name << ": " << errno;
  }
  EXPECT_EQ(Listing(outside_), before_);
  EXPECT_EQ(FolderRoots::Rename((root_ + "/sub/pw.txt").c_str(), (root_ + "/out/moved").c_str(), 0),
            -1);
  EXPECT_EQ(Listing(outside_), before_);
}

TEST_F(FolderRootsTest, WritesBeneathAHeldRootWithoutLinksWork) {
  const FolderRootHold hold(root_);
  for (const Operation& operation : kWrites) {
    // Each on a fresh copy of the folder, so that one's change does not
    // stand in another's way.
    const std::string folder = root_ + "/sub";
    RunTool({"rm", "-rf", folder});
    work_.Write("root/sub/pw.txt", "inside\n");
    if (std::string(operation.name) == "rmdir") {
      ASSERT_EQ(mkdir((folder + "/d").c_str(), 0755), 0);
    }
    EXPECT_EQ(operation.run(folder), 0) << operation.name << ": " << errno;
  }
}

TEST_F(FolderRootsTest, ReadsFollowLinksOnlyWhileTheyStayBeneathTheRoot) {
  const FolderRootHold hold(root_);
  struct stat status {};
  EXPECT_EQ(OpenAndClose(root_ + "/out/pw.txt", O_RDONLY), -1);
  EXPECT_EQ(FolderRoots::Stat((root_ + "/out/pw.txt").c_str(), &status, true), -1);
  EXPECT_EQ(FolderRoots::Stat((root_ + "/out/pw.txt").c_str(), &status, false), -1);
  EXPECT_EQ(FolderRoots::OpenDirectory((root_ + "/out").c_str()), nullptr);
  EXPECT_EQ(OpenAndClose(root_ + "/sub/../../outside/pw.txt", O_RDONLY), -1);
  EXPECT_EQ(errno, EXDEV);
  // Within the root a read follows a link.
  EXPECT_EQ(OpenAndClose(root_ + "/in/pw.txt", O_RDONLY), 0);
  EXPECT_EQ(FolderRoots::Stat((root_ + "/in").c_str(), &status, true), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(FolderRoots::Stat((root_ + "/in").c_str(), &status, false), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  // An absolute target is followed where it names a place beneath the root.
  ASSERT_EQ(symlink((root_ + "/sub").c_str(), (root_ + "/absolute").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/pw.txt").c_str(), (root_ + "/sub/away").c_str()), 0);
  EXPECT_EQ(OpenAndClose(root_ + "/absolute/pw.txt", O_RDONLY), 0);
  EXPECT_EQ(FolderRoots::Stat((root_ + "/absolute").c_str(), &status, true), 0);
  EXPECT_EQ(OpenAndClose(root_ + "/absolute/away", O_RDONLY), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(OpenAndClose(root_ + "/absolute/pw.txt", O_WRONLY), -1);
  DIR* listing = FolderRoots::OpenDirectory((root_ + "/in").c_str());
  EXPECT_NE(listing, nullptr);
  if (listing != nullptr) closedir(listing);
}

// A fifo planted where a file was: the open neither waits for its other end
// nor gives the caller the fifo, whichever way it opens.
// The kernel fails a ".." resolved beneath a root with EAGAIN whenever any
// rename of the system races the lookup; such a path must still open while
// another thread renames elsewhere all along.
TEST_F(FolderRootsTest, APathWithDotDotOpensWhileRenamesElsewhereRaceItsLookup) {
  const FolderRootHold hold(root_);
  std::atomic<bool> done{false};
  const std::string a = work_ / "spare";
  const std::string b = work_ / "spare-moved";
  std::thread renamer([&] {
    while (!done.load()) {
      rename(a.c_str(), b.c_str());
      rename(b.c_str(), a.c_str());
    }
  });
  int failed = 0;
  int lastError = 0;
  for (int i = 0; i < 20000; ++i) {
    if (OpenAndClose(root_ + "/sub/../sub/pw.txt", O_RDONLY) != 0) {
      ++failed;
      lastError = errno;
    }
  }
  done.store(true);
  renamer.join();
  EXPECT_EQ(failed, 0) << "errno " << lastError;
}

TEST_F(FolderRootsTest, AFifoWhereAFileWasIsRefusedWithoutWaiting) {
  const FolderRootHold hold(root_);
  const std::string fifo = root_ + "/sub/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_APPEND}) {
    std::atomic<bool> done{false};
    int result = 0;
    int error = 0;
    std::thread call([&] {
      result = FolderRoots::Open(fifo.c_str(), flags, 0);
      error = errno;
      done.store(true);
    });
    // The other end, which lets a waiting open through: without it a
    // waiting open would hold the test instead of failing it.
    const int otherEnd = (flags & O_ACCMODE) == O_RDONLY ? O_WRONLY : O_RDONLY;
    int other = -1;
    while (!done.load() && other < 0) {
      other = open(fifo.c_str(), otherEnd | O_NONBLOCK | O_CLOEXEC);
      if (other < 0) std::this_thread::yield();
    }
    call.join();
    if (other >= 0) close(other);
    if (result >= 0) close(result);
    EXPECT_EQ(result, -1) << flags;
    EXPECT_EQ(error, ENXIO) << flags;
  }
  // A file is opened as asked, blocking.
  const int file = FolderRoots::Open((root_ + "/sub/pw.txt").c_str(), O_RDWR | O_APPEND, 0);
  ASSERT_GE(file, 0);
  EXPECT_EQ(fcntl(file, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
  close(file);
}

TEST_F(FolderRootsTest, AHeldRootStaysTheFolderItWasWhateverItsPathNamesLater) {
  const FolderRootHold hold(root_);
  ASSERT_FALSE(FolderRoots::HasRootMoved(root_));
  ASSERT_EQ(rename(root_.c_str(), (root_ + ".old").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), root_.c_str()), 0);
  EXPECT_TRUE(FolderRoots::HasRootMoved(root_));
  EXPECT_EQ(OpenAndClose(root_ + "/made", O_WRONLY | O_CREAT), 0);
  EXPECT_EQ(access((root_ + ".old/made").c_str(), F_OK), 0);
  EXPECT_EQ(Listing(outside_), before_);
}

TEST_F(FolderRootsTest, PathsBeneathNoHeldRootGoByName) {
  { const FolderRootHold hold(root_); }
  EXPECT_EQ(OpenAndClose(root_ + "/out/pw.txt", O_RDONLY), 0);
  EXPECT_EQ(FolderRoots::RemoveTree((root_ + "/sub").c_str()), 0);
  EXPECT_FALSE(PathExists(root_ + "/sub"));
  // A hold of another root changes nothing here.
  const FolderRootHold other(root_ + "/sub");
  EXPECT_EQ(OpenAndClose(root_ + "/out/new", O_WRONLY | O_CREAT), 0);
}

// A held root's own folder walk and the access checks are the held folder's,
// not what its path names later; a folder beneath it is opened with no link.
TEST_F(FolderRootsTest, AHeldRootsFolderWalkAndAccessChecksGoThroughItsDescriptor) {
  const FolderRootHold hold(root_);
  ASSERT_EQ(rename(root_.c_str(), (root_ + ".old").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), root_.c_str()), 0);
  int error = 0;
  const SafeDirectory held = SafeDirectory::Open(root_, "", '/', error);
  ASSERT_EQ(error, 0);
  std::vector<SafeDirectory::Item> items;
  ASSERT_EQ(held.List(items), 0);
  std::vector<std::string> names;
  for (const SafeDirectory::Item& item : items) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in", "out", "sub"}));
  EXPECT_FALSE(SafeDirectory::Open(root_ + "/out", "", '/', error).IsOpen());

  EXPECT_TRUE(OsFile::Access((root_ + "/sub/pw.txt").c_str(), R_OK));
  // pw.txt lies only in the folder the path names now.
  EXPECT_FALSE(OsFile::Access((root_ + "/pw.txt").c_str(), F_OK));
  EXPECT_FALSE(OsFile::Access((root_ + "/out/pw.txt").c_str(), F_OK));
}

// A root that did not exist when it was held is taken at its first use only
// as a folder made in its parent: a link put at its path is not followed.
TEST_F(FolderRootsTest, ARootMissingWhenHeldIsTakenLaterOnlyAsAFolderOfItsOwn) {
  const std::string late = work_ / "late";
  const FolderRootHold hold(late);
  ASSERT_EQ(symlink(outside_.c_str(), late.c_str()), 0);
  EXPECT_EQ(OpenAndClose(late + "/made", O_WRONLY | O_CREAT), -1);
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  EXPECT_EQ(Listing(outside_), before_);
  ASSERT_EQ(unlink(late.c_str()), 0);
  ASSERT_EQ(mkdir(late.c_str(), 0755), 0);
  EXPECT_EQ(OpenAndClose(late + "/made", O_WRONLY | O_CREAT), 0);
  EXPECT_TRUE(PathExists(late + "/made"));
  EXPECT_EQ(Listing(outside_), before_);
}

// The held root itself is stated, checked and listed as the folder it holds;
// once its path names another folder (a link to one outside) or nothing, it
// is missing, and nothing of the other folder is described or listed.
TEST_F(FolderRootsTest, AHeldRootItselfIsReadThroughItsDescriptor) {
  const FolderRootHold hold(root_);
  struct stat held;
  ASSERT_EQ(stat(root_.c_str(), &held), 0);
  const auto names = [this] {
    std::vector<std::string> listed;
    DIR* listing = FolderRoots::OpenDirectory(root_.c_str());
    if (listing == nullptr) return listed;
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') listed.emplace_back(entry->d_name);
    }
    closedir(listing);
    std::sort(listed.begin(), listed.end());
    return listed;
  };
  for (const bool follow : {false, true}) {
    struct stat status;
    ASSERT_EQ(FolderRoots::Stat(root_.c_str(), &status, follow), 0) << follow;
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << follow;
    EXPECT_EQ(status.st_ino, held.st_ino) << follow;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"in", "out", "sub"}));

  ASSERT_EQ(rename(root_.c_str(), (root_ + ".old").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), root_.c_str()), 0);
  for (const bool follow : {false, true}) {
    struct stat status;
    EXPECT_EQ(FolderRoots::Stat(root_.c_str(), &status, follow), -1) << follow;
    EXPECT_EQ(errno, ENOENT) << follow;
  }
  EXPECT_EQ(FolderRoots::OpenDirectory(root_.c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(OsFile::Access(root_.c_str(), F_OK));

  // Back at its path it is the folder again; removed, it is missing.
  ASSERT_EQ(unlink(root_.c_str()), 0);
  ASSERT_EQ(rename((root_ + ".old").c_str(), root_.c_str()), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"in", "out", "sub"}));
  ASSERT_EQ(RunTool({"rm", "-rf", root_}).exitCode, 0);
  struct stat status;
  EXPECT_EQ(FolderRoots::Stat(root_.c_str(), &status, false), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(FolderRoots::OpenDirectory(root_.c_str()), nullptr);
  EXPECT_EQ(Listing(outside_), before_);
}

// A root made by the walk that follows no link and handed to the table is
// the folder that walk made: an ancestor swapped for a link afterwards,
// leading to a folder of the same name, takes nothing there.
TEST_F(FolderRootsTest, AnAdoptedRootIsTheFolderItsWalkMade) {
  const std::string above = work_ / "above";
  const std::string late = above + "/late";
  ASSERT_EQ(mkdir(above.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((outside_ + "/late").c_str(), 0755), 0);
  before_ = Listing(outside_);
  const FolderRootHold hold(late);
  const int made = OpenLinkFreeDirectory(late, true, 0755);
  ASSERT_GE(made, 0);
  ASSERT_TRUE(FolderRoots::AdoptRoot(late, made));
  ASSERT_EQ(rename(above.c_str(), (above + ".old").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), above.c_str()), 0);
  EXPECT_EQ(OpenAndClose(late + "/made", O_WRONLY | O_CREAT), 0);
  EXPECT_TRUE(PathExists(above + ".old/late/made"));
  EXPECT_EQ(Listing(outside_), before_);

  // Beneath no hold the descriptor is not kept.
  const int spare = OpenLinkFreeDirectory(work_ / "spare-root", true, 0755);
  ASSERT_GE(spare, 0);
  EXPECT_FALSE(FolderRoots::AdoptRoot(work_ / "spare-root", spare));
  EXPECT_EQ(fcntl(spare, F_GETFD), -1);
}

// A root whose checked walk fails (an ancestor swapped for a link, so that its
// hold opened the folder behind the link by name) refuses every call, on it
// and beneath it, instead of taking that folder; walked again once the path is
// plain, it is the folder the walk reached.
TEST_F(FolderRootsTest, ARootWhoseCheckedWalkFailsReachesNothingByName) {
  const std::string above = work_ / "above";
  const std::string late = above + "/late";
  ASSERT_EQ(mkdir(above.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((above + "/late").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((outside_ + "/late").c_str(), 0755), 0);
  work_.Write("outside/late/pw.txt", "outside\n");
  before_ = Listing(outside_);
  ASSERT_EQ(rename(above.c_str(), (above + ".old").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), above.c_str()), 0);
  const FolderRootHold hold(late);
  ASSERT_EQ(FolderRoots::TakeCheckedRoot(late, true), -1);
  EXPECT_EQ(errno, ELOOP);

  struct stat status;
  EXPECT_EQ(OpenAndClose(late + "/made", O_WRONLY | O_CREAT), -1);
  EXPECT_EQ(OpenAndClose(late + "/pw.txt", O_RDONLY), -1);
  EXPECT_EQ(FolderRoots::MakeDirectory(late.c_str(), 0755), -1);
  EXPECT_EQ(FolderRoots::MakeDirectory((late + "/.sync").c_str(), 0755), -1);
  EXPECT_EQ(FolderRoots::Stat(late.c_str(), &status, true), -1);
  EXPECT_EQ(FolderRoots::OpenDirectory(late.c_str()), nullptr);
  EXPECT_EQ(FolderRoots::OpenFolder(late.c_str(), O_RDONLY), -1);
  EXPECT_EQ(FolderRoots::RemoveTree(late.c_str()), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(Listing(outside_), before_);

  ASSERT_EQ(unlink(above.c_str()), 0);
  ASSERT_EQ(rename((above + ".old").c_str(), above.c_str()), 0);
  ASSERT_EQ(FolderRoots::TakeCheckedRoot(late, true), 0);
  EXPECT_EQ(OpenAndClose(late + "/made", O_WRONLY | O_CREAT), 0);
  EXPECT_TRUE(PathExists(late + "/made"));
  EXPECT_EQ(Listing(outside_), before_);
}

// A folder's tree removed while its ancestor is a link to another folder
// holding a folder of the same name: a held root is emptied through its
// descriptor and its own name removed only while that name still is it; a
// path beneath no root is reached with no link, so nothing behind the link
// goes.
TEST_F(FolderRootsTest, ARemovedTreeTakesNothingBehindALinkSwappedAboveIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the ancestor's folder away";
  const std::string w = work_ / "w";
  const std::string x = w + "/a/x";
  struct Case {
    const char* name;
    bool held;
    // What is put at w/a before the removal, and what then stands at x.
    enum { kNothing, kLinkAbove, kOtherFolderAtItsName } swap;
    int result;
    // Whether the folder's own files went, and its own folder.
    bool filesGone;
    bool folderGone;
  };
  const Case cases[] = {
      {"held, untouched", true, Case::kNothing, 0, true, true},
      {"not held, untouched", false, Case::kNothing, 0, true, true},
      {"held, ancestor a link", true, Case::kLinkAbove, -1, true, false},
      {"not held, ancestor a link", false, Case::kLinkAbove, -1, false, false},
      {"held, another folder at its name", true, Case::kOtherFolderAtItsName, -1, true, false},
  };
  ASSERT_EQ(mkdir((outside_ + "/x").c_str(), 0755), 0);
  work_.Write("outside/x/keep.txt", "keep\n");
  before_ = Listing(outside_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunTool({"rm", "-rf", w, w + ".old"}).exitCode, 0);
    work_.Write("w/a/x/own.txt", "own\n");
    work_.Write("w/a/x/d/inner.txt", "inner\n");
    // w is another user's, as the ancestor a local user swaps is.
    ASSERT_EQ(chown(w.c_str(), 65534, 65534), 0);
    std::unique_ptr<FolderRootHold> hold;
    if (c.held) hold = std::make_unique<FolderRootHold>(x);
    // Where the folder's own tree is after the swap.
    std::string own = x;
    if (c.swap == Case::kLinkAbove) {
      ASSERT_EQ(rename((w + "/a").c_str(), (w + "/a.old").c_str()), 0);
      ASSERT_EQ(symlink(outside_.c_str(), (w + "/a").c_str()), 0);
      own = w + "/a.old/x";
    } else if (c.swap == Case::kOtherFolderAtItsName) {
      ASSERT_EQ(rename(x.c_str(), (x + ".moved").c_str()), 0);
      work_.Write("w/a/x/other.txt", "other\n");
      own = x + ".moved";
    }
    EXPECT_EQ(FolderRoots::RemoveTree(x.c_str()), c.result);
    EXPECT_EQ(Listing(outside_), before_);
    EXPECT_EQ(PathExists(own + "/own.txt") || PathExists(own + "/d"), !c.filesGone);
    EXPECT_EQ(PathExists(own), !c.folderGone);
    if (c.swap == Case::kOtherFolderAtItsName) {
      EXPECT_TRUE(PathExists(x + "/other.txt"));
    }
  }
}

// A tree beneath no root (the storage folder's backups, a temporary folder)
// whose path passes a link: followed where only root or the agent's own user
// could have put it and could replace it (/var/lib moved to another disk), so
// the tree goes; refused where another user could swap it, so nothing behind
// it goes.
TEST_F(FolderRootsTest, ATreeBeneathNoRootPassesOnlyTheOwnUsersLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links away";
  struct Case {
    const char* name;
    // The folder holding the link "l": its mode and owner, the link's owner.
    mode_t mode;
    uid_t folderOwner;
    uid_t linkOwner;
    // The link's target: absolute (outside_) or relative through "..".
    bool relative;
    // Whether the link's folder lies in another user's folder, who could
    // swap in another folder of root's holding another link.
    bool inAnothers;
    bool removed;
  };
  const Case cases[] = {
      {"own 0755 folder", 0755, 0, 0, false, false, true},
      {"own 0755 folder, relative target with ..", 0755, 0, 0, true, false, true},
      {"own sticky 1777 folder, own link", 01777, 0, 0, false, false, true},
      {"own sticky 1777 folder, another's link", 01777, 0, 65534, false, false, false},
      {"own group-writable folder", 0775, 0, 0, false, false, false},
      {"another user's folder", 0755, 65534, 0, false, false, false},
      {"own folder inside another user's folder", 0755, 0, 0, false, true, false},
  };
  const std::string theirs = work_ / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string holder = c.inAnothers ? theirs + "/holder" : work_ / "holder";
    ASSERT_EQ(RunTool({"rm", "-rf", holder, outside_ + "/t"}).exitCode, 0);
    work_.Write("outside/t/keep.txt", "keep\n");
    work_.Write("outside/t/d/inner.txt", "inner\n");
    ASSERT_EQ(mkdir(holder.c_str(), 0755), 0);
    const std::string link = holder + "/l";
    ASSERT_EQ(symlink(c.relative ? "../outside" : outside_.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    ASSERT_EQ(chown(holder.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(holder.c_str(), c.mode), 0);
    // A folder opened there is reached as the tree is.
    const int opened = FolderRoots::OpenFolder((link + "/t").c_str(), O_RDONLY);
    EXPECT_EQ(opened >= 0, c.removed) << strerror(errno);
    if (opened >= 0) close(opened);
    const int result = FolderRoots::RemoveTree((link + "/t").c_str());
    const int error = errno;
    EXPECT_EQ(result, c.removed ? 0 : -1);
    EXPECT_EQ(PathExists(outside_ + "/t"), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(error, ELOOP);
      EXPECT_TRUE(PathExists(outside_ + "/t/keep.txt"));
      EXPECT_TRUE(PathExists(outside_ + "/t/d/inner.txt"));
    }
  }
}

// A held root removed while the agent runs and then made again: made in its
// parent as the walk with no swappable link reaches it, and held from then
// on, so that a link another user swapped in above it makes nothing behind it
// and, without one, the folder's files land in the new folder.
TEST_F(FolderRootsTest, AHeldRootMadeAgainIsMadeAndHeldOnlyWhereItsWalkLeads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the ancestor's folder away";
  const std::string w = work_ / "w";
  const std::string x = w + "/a/x";
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "ancestor swapped for a link" : "untouched");
    ASSERT_EQ(RunTool({"rm", "-rf", w, w + ".old", outside_ + "/x"}).exitCode, 0);
    ASSERT_EQ(OsFile::CreateDirectories(x + "/"), true);
    ASSERT_EQ(chown(w.c_str(), 65534, 65534), 0);
    FolderRootHold hold(x);
    ASSERT_EQ(rmdir(x.c_str()), 0);
    if (swapped) {
      ASSERT_EQ(rename((w + "/a").c_str(), (w + ".old").c_str()), 0);
      ASSERT_EQ(symlink(outside_.c_str(), (w + "/a").c_str()), 0);
    }
    const int made = FolderRoots::MakeDirectory(x.c_str(), 0755);
    const int error = errno;
    EXPECT_EQ(made, swapped ? -1 : 0);
    EXPECT_EQ(Listing(outside_), before_);
    if (swapped) {
      EXPECT_EQ(error, ELOOP);
      continue;
    }
    const int file =
        FolderRoots::Open((x + "/f.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0) << errno;
    if (file >= 0) close(file);
    EXPECT_TRUE(PathExists(x + "/f.txt"));
  }
}

// A root held while another user's link stands above it (a link to a folder
// holding a folder of the root's name), or held while missing and made while
// such a link stands: nothing behind the link is read, listed, described,
// made or removed, nor reached by name; once the path is plain again the
// root is the folder its walk reaches there.
TEST_F(FolderRootsTest, ARootBehindAnotherUsersLinkIsReachedNowhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the ancestor's folder away";
  const std::string w = work_ / "w";
  ASSERT_EQ(mkdir((outside_ + "/x").c_str(), 0755), 0);
  work_.Write("outside/x/pw.txt", "outside\n");
  before_ = Listing(outside_);
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "held behind the link" : "held missing, the link put in after");
    // Behind the link stands a folder of the first root's name, none of the
    // second's (made there by name, it would show).
    const std::string x = w + (existing ? "/a/x" : "/a/y");
    ASSERT_EQ(RunTool({"rm", "-rf", w}).exitCode, 0);
    ASSERT_TRUE(OsFile::CreateDirectories((existing ? x : w + "/a") + "/"));
    if (existing) work_.Write("w/a/x/own.txt", "own\n");
    ASSERT_EQ(chown(w.c_str(), 65534, 65534), 0);
    std::unique_ptr<FolderRootHold> hold;
    if (!existing) hold = std::make_unique<FolderRootHold>(x);
    ASSERT_EQ(rename((w + "/a").c_str(), (w + "/a.old").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (w + "/a").c_str()), 0);
    if (existing) hold = std::make_unique<FolderRootHold>(x);

    struct stat status;
    EXPECT_EQ(OpenAndClose(x + "/pw.txt", O_RDONLY), -1);
    EXPECT_EQ(FolderRoots::OpenDirectory(x.c_str()), nullptr);
    EXPECT_EQ(FolderRoots::Stat(x.c_str(), &status, true), -1);
    EXPECT_EQ(FolderRoots::Access(x.c_str(), F_OK), -1);
    EXPECT_EQ(FolderRoots::OpenFolder(x.c_str(), O_RDONLY), -1);
    EXPECT_EQ(FolderRoots::MakeDirectory(x.c_str(), 0755), -1);
    EXPECT_EQ(FolderRoots::MakeDirectory((x + "/.sync").c_str(), 0755), -1);
    EXPECT_EQ(OpenAndClose(x + "/made", O_WRONLY | O_CREAT), -1);
    EXPECT_EQ(FolderRoots::RemoveTree(x.c_str()), -1);
    EXPECT_EQ(Listing(outside_), before_);

    ASSERT_EQ(unlink((w + "/a").c_str()), 0);
    ASSERT_EQ(rename((w + "/a.old").c_str(), (w + "/a").c_str()), 0);
    if (existing) {
      EXPECT_EQ(FolderRoots::MakeDirectory(x.c_str(), 0755), -1);
      EXPECT_EQ(errno, EEXIST);
      EXPECT_EQ(OpenAndClose(x + "/own.txt", O_RDONLY), 0);
    } else {
      EXPECT_EQ(FolderRoots::MakeDirectory(x.c_str(), 0755), 0);
    }
    EXPECT_EQ(OpenAndClose(x + "/made", O_WRONLY | O_CREAT), 0);
    EXPECT_TRUE(PathExists(x + "/made"));
    EXPECT_EQ(Listing(outside_), before_);
  }
}

// A held root itself, a file (a transfer's single source) or a folder, held
// while its path was plain, then another user's link put in place of its
// ancestor, to a folder holding an entry of the root's name: no call on the
// root's own path opens, changes, moves or removes what stands behind the
// link.
TEST_F(FolderRootsTest, AHeldRootsOwnPathBehindAnotherUsersLinkReachesNothingBehindIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the ancestor's folder away";
  const std::string w = work_ / "w";
  const struct {
    const char* name;
    std::function<int(const std::string& root)> run;
  } calls[] = {
      {"open to read", [](const std::string& r) { return OpenAndClose(r, O_RDONLY); }},
      {"open to write", [](const std::string& r) { return OpenAndClose(r, O_WRONLY | O_APPEND); }},
      {"open as folder",
       [](const std::string& r) { return OpenAndClose(r, O_RDONLY | O_DIRECTORY); }},
      {"rename away",
       [this](const std::string& r) {
         return FolderRoots::Rename(r.c_str(), (work_ / "moved").c_str(), 0);
       }},
      {"unlink", [](const std::string& r) { return FolderRoots::Unlink(r.c_str()); }},
      {"rmdir", [](const std::string& r) { return FolderRoots::RemoveDirectory(r.c_str()); }},
      {"chmod", [](const std::string& r) { return FolderRoots::ChangeMode(r.c_str(), 0777); }},
      {"times",
       [](const std::string& r) {
         const struct timespec times[2] = {{1, 0}, {1, 0}};
         return FolderRoots::SetTimes(r.c_str(), times, true);
       }},
  };
  for (const char* name : {"f.bin", "x"}) {
    const std::string root = w + "/a/" + name;
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(name) + ": " + call.name);
      ASSERT_EQ(
          RunTool({"rm", "-rf", w, work_ / "moved", outside_ + "/x", outside_ + "/f.bin"}).exitCode,
          0);
      work_.Write("outside/x/pw.txt", "outside\n");
      work_.Write("outside/f.bin", "outside\n");
      before_ = Listing(outside_);
      ASSERT_TRUE(OsFile::CreateDirectories(w + "/a/x/"));
      work_.Write("w/a/f.bin", "own\n");
      work_.Write("w/a/x/pw.txt", "own\n");
      ASSERT_EQ(chown(w.c_str(), 65534, 65534), 0);
      const FolderRootHold hold(root);
      ASSERT_EQ(rename((w + "/a").c_str(), (w + "/a.old").c_str()), 0);
      ASSERT_EQ(symlink(outside_.c_str(), (w + "/a").c_str()), 0);
      ASSERT_EQ(lchown((w + "/a").c_str(), 65534, 65534), 0);
      EXPECT_EQ(call.run(root), -1);
      EXPECT_EQ(Listing(outside_), before_);
    }
  }
}

// A root that is a file (a transfer of one file) is reached by its own path,
// also through a link of the own user's.
TEST_F(FolderRootsTest, AHeldRootThatIsAFileIsReachedByItsPath) {
  ASSERT_EQ(symlink(root_.c_str(), (work_ / "own-link").c_str()), 0);
  for (const std::string& file : {root_ + "/sub/pw.txt", work_ / "own-link/sub/pw.txt"}) {
    SCOPED_TRACE(file);
    const FolderRootHold hold(file);
    struct stat status;
    ASSERT_EQ(FolderRoots::Stat(file.c_str(), &status, true), 0) << errno;
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(OpenAndClose(file, O_RDONLY), 0) << errno;
    EXPECT_TRUE(OsFile::Access(file.c_str(), R_OK));
  }
}

}  // namespace

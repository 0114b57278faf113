/*
 * Tests the mount table code at three levels: parsing fixed text, choosing local file systems and
 * device types from the parsed entries, and reading the running machine's own table. The fixed
 * text in kMountInfo feeds the parsing, filtering and device tests, so changing one of its lines
 * changes what several of them expect. The live tests take findmnt's answers as the reference and
 * need that program to run. The last test forks a child that mounts a file system in its own
 * namespace and reports back through its exit code.
 */
#include "util/linux/MountInfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace {

// The kernel's form: escapes for space (\040), tab (\011) and backslash
// (\134), optional fields ended by "-", memory and network file systems
// between local ones, a line without the separator and a last line without
// its line feed.
constexpr const char* kMountInfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "60 27 8:17 / /mnt/My\\040Disk rw,relatime shared:30 master:2 - xfs /dev/sdb1 rw\n"
    "61 27 0:50 / /run/user/1000 rw - tmpfs tmpfs rw,size=100k\n"
    "62 27 0:51 / /mnt/nfs\\040share rw - nfs4 server:/export rw,vers=4.2\n"
    "63 27 8:33 / /srv/usb\\011tab\\134back rw - vfat /dev/sdc1 rw\n"
    "64 27 8:49 / /mnt/half\\04 rw - ext4 /dev/sdd rw\n"
    "65 27 0:54 / /broken rw\n"
    "\n"
    "66 27 0:55 / /mnt/fuse rw - fuse.sshfs host: rw\n"
    "67 27 8:65 - /odd rw - ext3 /dev/sde rw\n"
    "68 27 8:81 / /mnt/a\\040-\\040b rw - ext4 /dev/sdf rw\n"
    "69 27 8:97 / /data rw - btrfs /dev/sdg rw";

// Eleven entries come from twelve non-empty lines, as only /broken lacks the separator. The
// incomplete escape "\04" stays as written, and a "-" in the root field of /odd does not count as
// the separator.
TEST(MountInfo, ParsesEveryWellFormedLineWithEscapesUndone) {
  const std::vector<MountEntry> entries = ParseMountInfo(kMountInfo);
  std::vector<std::string> seen;
  for (const MountEntry& entry : entries)
    seen.push_back(entry.mountPoint + "|" + entry.fileSystemType);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/proc|proc",
                      "/|ext4",
                      "/mnt/My Disk|xfs",
                      "/run/user/1000|tmpfs",
                      "/mnt/nfs share|nfs4",
                      "/srv/usb\ttab\\back|vfat",
                      "/mnt/half\\04|ext4",
                      "/mnt/fuse|fuse.sshfs",
                      "/odd|ext3",
                      "/mnt/a - b|ext4",
                      "/data|btrfs",
                  }));
}

TEST(MountInfo, LocalMountPointsRefuseMemoryPseudoAndNetworkFileSystems) {
  EXPECT_EQ(LocalMountPoints(ParseMountInfo(kMountInfo)),
            (std::vector<std::string>{"/", "/mnt/My Disk", "/srv/usb\ttab\\back", "/mnt/half\\04",
                                      "/odd", "/mnt/a - b", "/data"}));
  const char* const accepted[] = {"ext2", "ext3", "ext4",  "xfs",   "btrfs", "zfs",
                                  "f2fs", "ntfs", "ntfs3", "exfat", "vfat"};
  // "EXT4" and "ext" are here because a type must match exactly: neither another case nor a prefix
  // of an accepted name is enough.
  const char* const refused[] = {"tmpfs", "nfs",     "nfs4",     "cifs", "smb3", "overlay",
                                 "proc",  "fuseblk", "squashfs", "EXT4", "ext",  "ufs"};
  for (const char* type : accepted) {
    EXPECT_EQ(LocalMountPoints({{"/m", type}}).size(), 1u) << type;
  }
  for (const char* type : refused) {
    EXPECT_TRUE(LocalMountPoints({{"/m", type}}).empty()) << type;
  }
}

TEST(MountInfo, EmptyOrDamagedTextGivesNoEntries) {
  EXPECT_TRUE(ParseMountInfo("").empty());
  EXPECT_TRUE(ParseMountInfo("\n\n").empty());
  EXPECT_TRUE(ParseMountInfo("27 1 254:0 / / rw -\n").empty());  // no type after "-"
  EXPECT_TRUE(ParseMountInfo("27 1 - ext4\n").empty());          // "-" before the options
}

// findmnt writes unsafe bytes as "\xHH".
std::string UndoHexEscapes(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs both digits present; one cut off by the end of the text is copied as it
    // stands. For "\x20" at i, the digits sit at i + 2 and i + 3, and adding 3 plus the loop's own
    // step passes all four characters.
    if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size()) {
      plain += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// Other tests mount and unmount meanwhile: the machine's table is compared
// with a listing taken between two readings of ours that agree.
TEST(MountInfo, LiveListMatchesFindmnt) {
  // Reduces a list to mount point and type, in table order, so two readings agree only if nothing
  // was added, removed or moved between them.
  const auto points = [](const std::vector<MountEntry>& list) {
    std::vector<std::string> names;
    for (const MountEntry& entry : list) {
      names.push_back(entry.mountPoint + " " + entry.fileSystemType);
    }
    return names;
  };
  std::vector<MountEntry> entries;
  std::vector<MountEntry> listed;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The parsed findmnt lines are appended, so a retry must drop those of the attempt before.
    entries.clear();
    listed.clear();
    ASSERT_TRUE(ReadMountInfo(entries));
    std::string output;
    ASSERT_TRUE(
        RunProgram({"findmnt", "--raw", "--noheadings", "--output", "TARGET,FSTYPE"}, output));
    for (size_t start = 0; start < output.size();) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string line = output.substr(start, end - start);
      start = end + 1;
      // A space inside a mount point arrives escaped in raw output, so the first plain space ends
      // the TARGET column.
      const size_t space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      listed.push_back({UndoHexEscapes(line.substr(0, space)), line.substr(space + 1)});
    }
    std::vector<MountEntry> after;
    ASSERT_TRUE(ReadMountInfo(after));
    if (points(after) == points(entries)) break;
  }
  // Equal sizes must hold before the loop, which indexes both lists with one counter.
  ASSERT_EQ(entries.size(), listed.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].mountPoint, listed[i].mountPoint);
    EXPECT_EQ(entries[i].fileSystemType, listed[i].fileSystemType);
  }
  EXPECT_EQ(LocalMountPoints(entries), LocalMountPoints(listed));
}

TEST(MountInfo, DeviceNumbersNameTheFileSystemType) {
  const std::vector<MountEntry> entries = ParseMountInfo(kMountInfo);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[1].device, makedev(254, 0));
  EXPECT_EQ(entries[2].device, makedev(8, 17));
  EXPECT_EQ(FileSystemTypeOfDevice(entries, makedev(8, 17)), "xfs");
  EXPECT_EQ(FileSystemTypeOfDevice(entries, makedev(0, 20)), "proc");
  // Differs from the xfs device 8:17 in the minor number alone; an unknown device gives an empty
  // string.
  EXPECT_EQ(FileSystemTypeOfDevice(entries, makedev(8, 18)), "");
  // A device field that is not "major:minor" spoils the line.
  EXPECT_TRUE(ParseMountInfo("70 27 8x1 / /x rw - ext4 /dev/x rw\n").empty());
  EXPECT_TRUE(ParseMountInfo("70 27 8: / /x rw - ext4 /dev/x rw\n").empty());
}

// Trailing line feeds go first, otherwise the search for the last one would leave an empty string.
// With a single line rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
std::string FindmntType(const std::string& path) {
  std::string output;
  if (!RunProgram({"findmnt", "-n", "-o", "FSTYPE", "--target", path}, output)) return "?";
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // Mounts stacked on the target are listed in order: the last one is seen.
  output = output.substr(output.rfind('\n') + 1);
  return output;
}

TEST(MountInfo, TypeOfAPathMatchesFindmnt) {
  TempFolder folder;
  for (const std::string& path : {folder.Path(), std::string("/dev/shm"), std::string("/")}) {
    std::string type;
    ASSERT_TRUE(GetFileSystemTypeOfPath(path, type)) << path;
    EXPECT_EQ(type, FindmntType(path)) << path;
  }
  // A failed lookup must leave the caller's string untouched, and errno is cleared so that an
  // older ENOENT cannot satisfy the check.
  std::string type = "kept";
  errno = 0;
  EXPECT_FALSE(GetFileSystemTypeOfPath(folder.Path() + "/missing", type));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(type, "kept");
}

// A tmpfs mounted in a mount namespace of a child's own is listed once its
// type is added to the table, and not before.
TEST(MountInfoTest, ListMountPointsKeepsToTheTypesOfItsTable) {
  TempFolder folder;
  const std::string point = folder / "mnt";
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit with a different code for each step, so the parent's last check
  // shows which one failed. Returning instead would run the TempFolder destructor and the
  // remaining tests a second time.
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    // A new namespace starts with the propagation settings of the old one; without making every
    // mount private, the tmpfs could also appear outside the child.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount("qm-test", point.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(12);
    auto listed = [&point](const std::vector<std::string>& points) {
      return std::find(points.begin(), points.end(), point) != points.end();
    };
    if (!listed(ListMountPoints("/proc/self/mountinfo", {"tmpfs"}))) _exit(13);
    // Must come before the type is added, as it shows that the default table leaves tmpfs out.
    if (listed(ListMountPoints())) _exit(14);
    AddListedFileSystemType("tmpfs");
    if (!listed(ListMountPoints())) _exit(15);
    if (!ListMountPoints("/no/such/table", {"tmpfs"}).empty()) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

/*
 * Checks what is recorded about the drive under a path: its ids, type, capacity and free space for
 * local folders, and fixed values for cloud paths. Local records can be built on a DiskInfoSystem
 * whose sysfs root, device number and statvfs call are replaced, which makes the arithmetic
 * testable on any machine. Other tests compare a real drive with df and findmnt. DiskInfo::Create
 * picks the record class from the kind number, and copies of a DiskInfo share one record. The
 * replacement statvfs functions share a counter and a record at namespace scope, which the tests
 * that rely on them set first.
 */
#include "fs/util/DiskInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/azure-files/AfDiskInfoImpl.h"
#include "cloud/azure/AzDiskInfoImpl.h"
#include "cloud/gs/GSDiskInfoImpl.h"
#include "cloud/od/ODDiskInfoImpl.h"
#include "cloud/s3/S3DiskInfoImpl.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace {

// The largest signed 64-bit value, 2^63 - 1, which cloud records give as both capacity and free
// space.
constexpr uint64_t kUnlimited = 9223372036854775807ull;

// A sysfs of three disks: 8:32 rotational, 3:64 solid state, 8:48 with a
// flag that is neither.
class FakeSysfs {
 public:
  FakeSysfs() {
    // The folder names are the decimal device numbers of whole disks: 8:32 is minor 0x20, 3:64 is
    // minor 0x40.
    root_.Write("dev/block/8:32/queue/rotational", "1\n");
    root_.Write("dev/block/3:64/queue/rotational", "0\n");
    root_.Write("dev/block/8:48/queue/rotational", "x\n");
    // This device has a flag, yet the case for 259:0 expects an unknown type. Probing it by
    // mistake would turn up as rotational.
    root_.Write("dev/block/259:0/queue/rotational", "1\n");
  }
  const std::string& Root() const { return root_.Path(); }

 private:
  TempFolder root_;
};

TEST(DiskInfo, DriveIdAndTypeComeFromTheDeviceNumberAndTheWholeDisksFlag) {
  FakeSysfs sysfs;
  TempFolder folder;
  struct Case {
    uint32_t major;
    uint32_t minor;
    bool probe;
    int64_t id;
    int32_t type;
  };
  // For major 8 the disk is the minor divided by 16, and the id is the major in the upper 32 bits
  // plus that disk number. 8:0x21 is minor 33, so disk 2, id 8 * 2^32 + 2 = 34359738370, and the
  // flag is read from 8:32. For major 3 the divisor is 64: minor 0x45 is 69, so disk 1, id 3 *
  // 2^32 + 1 = 12884901889, and the flag is in 3:64.
  const Case cases[] = {
      // Disk 2, partition 1: the flag is the disk's, in 8:32.
      {8, 0x21, true, 34359738370, DiskInfoImplBase::kTypeRotational},
      {8, 0x2F, true, (int64_t{8} << 32) + 2, DiskInfoImplBase::kTypeRotational},
      {8, 0x20, true, (int64_t{8} << 32) + 2, DiskInfoImplBase::kTypeRotational},
      {8, 0x21, false, 34359738370, DiskInfoImplBase::kTypeUnknown},
      // IDE disks have 64 minors: 0x40 is disk 1.
      {3, 0x40, true, 12884901889, DiskInfoImplBase::kTypeSolidState},
      {3, 0x45, true, 12884901889, DiskInfoImplBase::kTypeSolidState},
      // A flag that is neither 0 nor 1, and a disk without one.
      {8, 0x31, true, (int64_t{8} << 32) + 3, DiskInfoImplBase::kTypeUnknown},
      {8, 0x11, true, (int64_t{8} << 32) + 1, DiskInfoImplBase::kTypeUnknown},
      // Other families are their own drive, and are not probed.
      {259, 0, true, static_cast<int64_t>(makedev(259, 0)), DiskInfoImplBase::kTypeUnknown},
      {0, 45, true, 45, DiskInfoImplBase::kTypeUnknown},
  };
  for (const Case& test : cases) {
    DiskInfoSystem system;
    system.sysfsRoot = sysfs.Root();
    // Takes the place of the folder's own device number. The folder must still exist, because a
    // missing path leaves a record at its initial values.
    system.deviceId = makedev(test.major, test.minor);
    const DiskInfoImpl info(folder.Path(), test.probe, system);
    const std::string label = std::to_string(test.major) + ":" + std::to_string(test.minor) +
                              (test.probe ? "" : " no probe");
    EXPECT_EQ(info.id, test.id) << label;
    EXPECT_EQ(info.deviceId, makedev(test.major, test.minor)) << label;
    EXPECT_EQ(info.type, test.type) << label;
    EXPECT_EQ(info.GetPath(), folder.Path()) << label;
  }
}

// Kept at namespace scope because the replacements below are plain functions with no state of
// their own.
int statvfsCalls = 0;
struct statvfs fakeRecord;

int FakeStatvfs(const char*, struct statvfs* record) {
  ++statvfsCalls;
  *record = fakeRecord;
  return 0;
}

int FailingStatvfs(const char*, struct statvfs*) {
  ++statvfsCalls;
  // Set as the real call would, since the number ends up in the logged message.
  errno = EIO;
  return -1;
}

// Capacity is what an ordinary user could fill: (blocks - (bfree - bavail)) * frsize. In the first
// case the reserve is 100 - 90 = 10 blocks, which leaves 990 * 4096 bytes. Free space is bavail *
// frsize. With bavail above bfree the unsigned difference would wrap, so the reserve counts as
// zero there.
TEST(DiskInfo, SizesLeaveOutTheSuperusersReserve) {
  TempFolder folder;
  struct Case {
    uint64_t blocks, bfree, bavail, frsize, capacity, freeSpace;
  };
  const Case cases[] = {
      {1000, 100, 90, 4096, 990 * 4096, 90 * 4096},
      // More available than free (some file systems say so): no reserve.
      {1000, 90, 100, 4096, 1000 * 4096, 100 * 4096},
      // The fragment size counts, not the block size.
      {1000, 100, 100, 512, 1000 * 512, 100 * 512},
      {0, 0, 0, 4096, 0, 0},
  };
  for (const Case& test : cases) {
    fakeRecord = {};
    fakeRecord.f_blocks = test.blocks;
    fakeRecord.f_bfree = test.bfree;
    fakeRecord.f_bavail = test.bavail;
    fakeRecord.f_frsize = test.frsize;
    // A block size of 1 MiB in every case, unlike each fragment size used, so a mix-up of the two
    // fields gives a wrong product.
    fakeRecord.f_bsize = 1 << 20;
    DiskInfoSystem system;
    system.statvfs = FakeStatvfs;
    const DiskInfoImpl info(folder.Path(), false, system);
    EXPECT_EQ(info.capacity, test.capacity)
        << test.blocks << "/" << test.bfree << "/" << test.bavail;
    EXPECT_EQ(info.freeSpace, test.freeSpace)
        << test.blocks << "/" << test.bfree << "/" << test.bavail;
  }
}

TEST(DiskInfo, UnmeasurableSizesAreLoggedAndStayZero) {
  TempFolder folder;
  LogCapture capture(LogCategory::kFiles);
  DiskInfoSystem system;
  system.statvfs = FailingStatvfs;
  // The statvfs call fails after the path itself was found, so only the sizes are lost.
  const DiskInfoImpl info(folder.Path(), true, system);
  EXPECT_EQ(info.capacity, 0u);
  EXPECT_EQ(info.freeSpace, 0u);
  EXPECT_NE(info.deviceId, UINT64_MAX);  // the ids are still known
  EXPECT_NE(info.id, -1);
  EXPECT_TRUE(capture.Contains("unable to get drive " + folder.Path() +
                               " stats, error = " + std::to_string(EIO)));
}

TEST(DiskInfo, AMissingPathKeepsEveryInitialValueAndAsksNothing) {
  TempFolder folder;
  LogCapture capture(LogCategory::kFiles);
  // The counter is shared with the other tests and may hold calls from them.
  statvfsCalls = 0;
  DiskInfoSystem system;
  system.statvfs = FailingStatvfs;
  for (const std::string& path : {folder / "missing", std::string()}) {
    const DiskInfoImpl info(path, true, system);
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(info.id, -1);
    EXPECT_EQ(info.deviceId, UINT64_MAX);
    EXPECT_EQ(info.capacity, 0u);
    EXPECT_EQ(info.freeSpace, 0u);
    EXPECT_EQ(info.GetPath(), path);
  }
  // The path is looked at before statvfs is asked. A call would be counted here and its failure
  // logged.
  EXPECT_EQ(statvfsCalls, 0);
  EXPECT_EQ(capture.Count(), 0u);
}

// "df -B1 --output=<fields>" of path: the numbers of its second line.
std::vector<uint64_t> Df(const std::string& path, const std::string& fields) {
  std::string output;
  // An empty result stands for a df that could not be run. Callers assert the number of fields
  // before they index.
  if (!RunProgram({"df", "-B1", "--output=" + fields, path}, output)) return {};
  std::vector<uint64_t> numbers;
  // The scan begins at the first line break, so digits in the heading are not taken for values.
  // Output without a line break gives no numbers.
  const size_t line = output.find('\n');
  size_t at = line == std::string::npos ? output.size() : line;
  while (at < output.size()) {
    const size_t start = output.find_first_of("0123456789", at);
    if (start == std::string::npos) break;
    size_t end = output.find_first_not_of("0123456789", start);
    if (end == std::string::npos) end = output.size();
    // Takes one run of digits. The next search starts at its end, so whatever separates the
    // columns does not matter.
    numbers.push_back(std::stoull(output.substr(start, end - start)));
    at = end;
  }
  return numbers;
}

// Whether value lies between the two readings, either way round.
bool Between(uint64_t value, uint64_t first, uint64_t second) {
  return std::min(first, second) <= value && value <= std::max(first, second);
}

TEST(DiskInfo, SizesOfARealDriveMatchDf) {
  TempFolder folder;
  for (const std::string& path : {folder.Path(), std::string("/dev/shm")}) {
    // Other programs write while we compare: our reading lies between df's
    // before and after it, or, where a write and a delete both fell between
    // them, the next try brackets it.
    bool between = false;
    for (int attempt = 0; attempt < 20 && !between; ++attempt) {
      const std::vector<uint64_t> before = Df(path, "used,avail");
      const DiskInfo info = DiskInfo::Create(0, path, true);
      const std::vector<uint64_t> after = Df(path, "used,avail");
      ASSERT_EQ(before.size(), 2u) << path;
      ASSERT_EQ(after.size(), 2u) << path;
      // df's used plus avail is the same sum as the capacity: used is blocks - bfree, and adding
      // bavail gives blocks - (bfree - bavail).
      between = Between(info->freeSpace, before[1], after[1]) &&
                Between(info->capacity, before[0] + before[1], after[0] + after[1]);
      // On the last try the values are compared directly, so that a failure prints the numbers and
      // not only a false.
      if (!between && attempt == 19) {
        EXPECT_EQ(info->freeSpace, after[1]) << path;
        EXPECT_EQ(info->capacity, after[0] + after[1]) << path;
      }
    }
    EXPECT_TRUE(between) << path;
    const std::vector<uint64_t> avail = Df(path, "avail");
    ASSERT_EQ(avail.size(), 1u);
    struct stat record {};
    ASSERT_EQ(stat(path.c_str(), &record), 0);
    // Kind 8 makes a local record as kind 0 does, and the ids are filled in without probing.
    const DiskInfo info = DiskInfo::Create(8, path, false);
    EXPECT_EQ(info->deviceId, record.st_dev);
    EXPECT_EQ(info->id, DiskInfoImpl::DriveIdOf(record.st_dev));
  }
}

template <typename T>
bool Is(const DiskInfo& info) {
  // The cast gives null unless the record behind the handle is a T or derived from it.
  return dynamic_cast<const T*>(info.GetImpl().get()) != nullptr;
}

TEST(DiskInfo, EachBridgeKindGetsItsOwnRecord) {
  TempFolder folder;
  // Three kinds share the local record. Kinds 1 to 4 and 7 each have a cloud record, and the death
  // test below covers numbers that have none.
  for (int32_t kind : {0, 6, 8})
    EXPECT_TRUE(Is<DiskInfoImpl>(DiskInfo::Create(kind, folder.Path(), false))) << kind;
  EXPECT_TRUE(Is<S3DiskInfoImpl>(DiskInfo::Create(1, "cloud:/s3/region/bucket", false)));
  EXPECT_TRUE(Is<AzDiskInfoImpl>(DiskInfo::Create(2, "cloud:/azure/account/container", false)));
  EXPECT_TRUE(Is<AfDiskInfoImpl>(DiskInfo::Create(3, "cloud:/af/account/share", false)));
  EXPECT_TRUE(Is<GSDiskInfoImpl>(DiskInfo::Create(4, "cloud:/gs/project/bucket", false)));
  EXPECT_TRUE(Is<ODDiskInfoImpl>(DiskInfo::Create(7, "cloud:/od/tenant/user/drive", false)));
}

TEST(DiskInfo, CloudStoresAreNumberedInTheOrderFirstSeen) {
  // Numbers are the process's: the first store new to it gets the next one
  // (2^35 + 1 in a process that saw no store before, far above the device
  // numbers of local file systems).
  const int64_t first = DiskInfo::Create(1, "cloud:/s3/numbering/bucket/docs", true)->id;
  EXPECT_GE(first, 34359738369);
  struct Case {
    int32_t kind;
    std::string path;
    int64_t id;
  };
  // A store is known by its kind and its leading path parts. Folders below it and a doubled slash
  // make no difference, so "bucket/other/deeper" gets the number of "bucket", while "bucket2" is a
  // new store. Stores seen again keep their number and use up none.
  const Case cases[] = {
      {1, "cloud://s3/numbering/bucket/other/deeper", first},
      {2, "cloud:/azure/numbering/container", first + 1},
      {1, "cloud:/s3/numbering/bucket2", first + 2},
      {7, "cloud:/od/numbering/user/drive/x", first + 3},
      {2, "cloud:/azure/numbering/container/y", first + 1},
      {1, "cloud:/s3/numbering/bucket", first},
  };
  for (const Case& test : cases) {
    const DiskInfo info = DiskInfo::Create(test.kind, test.path, true);
    EXPECT_EQ(info->id, test.id) << test.path;
    EXPECT_EQ(info->type, DiskInfoImplBase::kTypeCloud) << test.path;
    EXPECT_EQ(info->capacity, kUnlimited) << test.path;
    EXPECT_EQ(info->freeSpace, kUnlimited) << test.path;
    EXPECT_EQ(info->deviceId, UINT64_MAX) << test.path;
    // The path comes back as it was given, doubled slash included, although the numbering looks
    // past it.
    EXPECT_EQ(info->GetPath(), test.path);
  }
}

TEST(DiskInfo, CopiesShareOneRecordAndTheEmptyOneKnowsNothing) {
  const DiskInfo empty = DiskInfo::CreateLocal();
  EXPECT_EQ(empty->type, 0);
  EXPECT_EQ(empty->id, -1);
  EXPECT_EQ(empty->deviceId, UINT64_MAX);
  EXPECT_EQ(empty->capacity, 0u);
  EXPECT_EQ(empty->freeSpace, 0u);
  EXPECT_EQ(empty->GetPath(), "");
  EXPECT_TRUE(empty->reportable);
  // Copying the handle does not copy the record: a write through one is seen through the other.
  // Code that needs separate values must create a second record.
  DiskInfo copy = empty;
  copy->freeSpace = 5;
  EXPECT_EQ(empty->freeSpace, 5u);
}

TEST(DiskInfoDeathTest, AKindWithoutDriveInformationIsFatal) {
  for (int32_t kind : {5, 9, -1}) {
    // The call runs in a child process, so its end does not take the test program along. The empty
    // pattern accepts whatever is printed.
    EXPECT_DEATH(DiskInfo::Create(kind, "/", false), "") << kind;
  }
}

// Gives "?" when findmnt cannot be run, which fails the comparison. Trailing line breaks go first,
// or the last line would be an empty one. With a single line rfind finds nothing, npos + 1 is 0,
// and the whole output is kept.
std::string FindmntType(const std::string& path) {
  std::string output;
  if (!RunProgram({"findmnt", "-n", "-o", "FSTYPE", "--target", path}, output)) return "?";
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // Mounts stacked on the target are listed in order: the last one is seen.
  output = output.substr(output.rfind('\n') + 1);
  // toupper is undefined for negative values other than EOF, so each char is widened as unsigned.
  for (char& c : output) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return output;
}

TEST(DiskInfo, FileSystemNameIsTheMountsTypeInUpperCase) {
  TempFolder folder;
  for (const std::string& path : {folder.Path(), std::string("/dev/shm")}) {
    std::string name;
    ASSERT_TRUE(GetFileSystemName(path, name)) << path;
    EXPECT_EQ(name, FindmntType(path)) << path;
  }
  // A failed lookup must leave the caller's string alone.
  std::string name = "kept";
  EXPECT_FALSE(GetFileSystemName(folder / "missing", name));
  EXPECT_EQ(name, "kept");
}

TEST(DiskInfo, PartitionNameIsDevnameOfTheDevice) {
  TempFolder folder;
  TempFolder sysfs;
  struct stat record {};
  ASSERT_EQ(lstat(folder.Path().c_str(), &record), 0);
  // The device folder is named after the numbers lstat reports for the temporary folder, so the
  // lookup ends up in the fake sysfs whatever drive the test runs on.
  const std::string device = "dev/block/" + std::to_string(major(record.st_dev)) + ":" +
                             std::to_string(minor(record.st_dev));
  // errno is cleared before each check because a successful call need not reset it.
  errno = 0;
  EXPECT_EQ(GetDevicePartitionName(folder.Path(), sysfs.Path()), "");
  EXPECT_EQ(errno, ENOENT);
  // A uevent file without a DEVNAME line counts as not found, just like a missing file.
  sysfs.Write(device + "/uevent", "MAJOR=8\nMINOR=33\nDEVTYPE=partition\n");
  errno = 0;
  EXPECT_EQ(GetDevicePartitionName(folder.Path(), sysfs.Path()), "");
  EXPECT_EQ(errno, ENOENT);
  // DEVNAME=sdc1 becomes "/dev/sdc1". The last line has no line break, which the reader must
  // accept.
  sysfs.Write(device + "/uevent", "MAJOR=8\nMINOR=33\nDEVNAME=sdc1\nDEVTYPE=partition");
  EXPECT_EQ(GetDevicePartitionName(folder.Path(), sysfs.Path()), "/dev/sdc1");
  errno = 0;
  EXPECT_EQ(GetDevicePartitionName(folder / "missing", sysfs.Path()), "");
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

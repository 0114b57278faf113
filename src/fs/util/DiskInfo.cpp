/*
 * Measures the drive behind a local path and finds its file system and device names. DiskInfoImpl
 * takes the device number from lstat, derives the drive id from it and, when asked, the sysfs
 * folder that tells rotating disks from solid-state ones, then adds the sizes from statvfs. A step
 * that fails leaves its fields at their initial values, which is how a caller sees the failure.
 * DiskInfo::Create chooses the record class by bridge kind.
 */
#include "fs/util/DiskInfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cerrno>
#include <string_view>

#include "cloud/azure-files/AfDiskInfoImpl.h"
#include "cloud/azure/AzDiskInfoImpl.h"
#include "cloud/gs/GSDiskInfoImpl.h"
#include "cloud/od/ODDiskInfoImpl.h"
#include "cloud/s3/S3DiskInfoImpl.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/linux/MountInfo.h"
#include "util/posix/WholeFile.h"

namespace {

// The two disk families whose minor numbers hold the partition in their low
// bits: IDE disks have 64 minors each, SCSI/SATA disks 16.
constexpr uint32_t kIdeMajor = 3;
constexpr uint32_t kScsiMajor = 8;
constexpr uint32_t kIdePartitionBits = 6;
constexpr uint32_t kScsiPartitionBits = 4;

// The bridge kinds (FSBridge::Kind) drive information knows.
enum BridgeKind : int32_t {
  kLocal = 0,
  kS3 = 1,
  kAzureBlob = 2,
  kAzureFiles = 3,
  kGoogleCloudStorage = 4,
  kFat = 6,
  kOneDrive = 7,
  kLocalNoInotify = 8,
};

// A uevent file is a few short lines.
constexpr size_t kMaxUeventSize = 4096;

// 0 means that the minor number is not taken to hold a partition: the constructor then skips the
// rotational probe and DriveIdOf uses the whole device number.
uint32_t PartitionBitsOf(uint32_t deviceMajor) {
  if (deviceMajor == kIdeMajor) return kIdePartitionBits;
  if (deviceMajor == kScsiMajor) return kScsiPartitionBits;
  return 0;
}

std::string SysfsDevicePath(const std::string& sysfsRoot, uint32_t deviceMajor,
                            uint32_t deviceMinor) {
  return sysfsRoot + "/dev/block/" + std::to_string(deviceMajor) + ":" +
         std::to_string(deviceMinor);
}

// The value of "DEVNAME=" in a uevent text; empty when absent.
std::string DevNameOf(std::string_view uevent) {
  constexpr std::string_view kKey = "DEVNAME=";
  while (!uevent.empty()) {
    // A last line without a newline gives npos, which min turns into the rest of the text.
    const size_t end = std::min(uevent.find('\n'), uevent.size());
    const std::string_view line = uevent.substr(0, end);
    if (line.substr(0, kKey.size()) == kKey) return std::string(line.substr(kKey.size()));
    uevent.remove_prefix(end < uevent.size() ? end + 1 : end);
  }
  return std::string();
}

}  // namespace

DiskInfoImpl::DiskInfoImpl(const std::string& path, bool probe, const DiskInfoSystem& system)
    : DiskInfoImplBase(path) {
  if (path.empty()) return;
  // The path itself, as its file information describes it: a final link is
  // not followed.
  struct stat record {};
  if (lstat(path.c_str(), &record) != 0) return;
  // The device number and id are set before the sizes are asked for, so a drive whose statvfs
  // fails can still be told from others.
  deviceId = system.deviceId ? *system.deviceId : static_cast<uint64_t>(record.st_dev);
  id = DriveIdOf(deviceId);
  const uint32_t diskMajor = major(deviceId);
  if (probe && PartitionBitsOf(diskMajor) != 0) {
    // The flag belongs to the whole disk: a partition's own folder has no
    // queue. The disk's minor is the partition's with the partition bits
    // cleared.
    const uint32_t partitionMask = (1u << PartitionBitsOf(diskMajor)) - 1;
    // For partition 8:17 the mask is 15 and 17 & ~15 is 16, so the flag comes from
    // /sys/dev/block/8:16/queue/rotational.
    ReadRotational(diskMajor, minor(deviceId) & ~partitionMask, system.sysfsRoot);
  }
  ReadSizes(system);
}

int64_t DiskInfoImpl::DriveIdOf(uint64_t deviceId) {
  const uint32_t diskMajor = major(deviceId);
  const uint32_t bits = PartitionBitsOf(diskMajor);
  if (bits == 0) return static_cast<int64_t>(deviceId);
  // 8:17 and 8:18 both shift to 1 and give (8 << 32) | 1 = 34359738369. The major number in the
  // upper half keeps equal disk numbers of the two families apart.
  return static_cast<int64_t>((uint64_t{diskMajor} << 32) | (minor(deviceId) >> bits));
}

void DiskInfoImpl::ReadRotational(uint32_t diskMajor, uint32_t diskMinor,
                                  const std::string& sysfsRoot) {
  FileHandle handle(SysfsDevicePath(sysfsRoot, diskMajor, diskMinor) + "/queue/rotational");
  if (!handle.Open(0)) return;
  char flag = 0;
  if (handle.Read(&flag, 1) != 1) return;
  // Any other byte leaves the type unknown, as does a flag file that cannot be opened or read.
  if (flag == '1') type = kTypeRotational;
  if (flag == '0') type = kTypeSolidState;
}

void DiskInfoImpl::ReadSizes(const DiskInfoSystem& system) {
  struct statvfs record {};
  if (system.statvfs(GetPath().c_str(), &record) != 0) {
    LogDebug(LogCategory::kFiles, "unable to get drive %s stats, error = %u", GetPath().c_str(),
             static_cast<unsigned>(errno));
    return;
  }
  // The comparison keeps the unsigned subtraction from wrapping to a huge number when f_bavail is
  // the larger.
  const uint64_t reserved = record.f_bfree > record.f_bavail ? record.f_bfree - record.f_bavail : 0;
  // With 1000 blocks of 4096 bytes, 300 free and 250 available, 50 are reserved: capacity is 950 *
  // 4096 = 3891200 and freeSpace 250 * 4096 = 1024000.
  capacity = (uint64_t{record.f_blocks} - reserved) * record.f_frsize;
  freeSpace = uint64_t{record.f_bavail} * record.f_frsize;
}

DiskInfo::DiskInfo() : impl_(std::make_shared<DiskInfoImpl>()) {}

// For the local kinds the file system is asked during this call, in the DiskInfoImpl constructor.
// Kind 5 has no case and ends in the fatal assertion.
DiskInfo DiskInfo::Create(int32_t bridgeKind, const std::string& path, bool probe) {
  switch (bridgeKind) {
    case kLocal:
    case kFat:
    case kLocalNoInotify:
      return DiskInfo(std::make_shared<DiskInfoImpl>(path, probe));
    case kS3:
      return DiskInfo(std::make_shared<S3DiskInfoImpl>(path, probe));
    case kAzureBlob:
      return DiskInfo(std::make_shared<AzDiskInfoImpl>(path, probe));
    case kAzureFiles:
      return DiskInfo(std::make_shared<AfDiskInfoImpl>(path, probe));
    case kGoogleCloudStorage:
      return DiskInfo(std::make_shared<GSDiskInfoImpl>(path, probe));
    case kOneDrive:
      return DiskInfo(std::make_shared<ODDiskInfoImpl>(path, probe));
    default:
      ASSERT_FATAL();
  }
}

DiskInfo DiskInfo::CreateLocal() {
  return DiskInfo();
}

bool GetFileSystemName(const std::string& path, std::string& name) {
  std::string type;
  if (!GetFileSystemTypeOfPath(path, type)) return false;
  // toupper is defined only for unsigned char values and EOF, so a negative char must be cast
  // first.
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  name = std::move(type);
  return true;
}

// Asks for the partition itself, so the minor number is not masked as for the rotational flag:
// 8:17 reads /sys/dev/block/8:17/uevent, and DEVNAME=sdb1 there gives /dev/sdb1.
std::string GetDevicePartitionName(const std::string& path, const std::string& sysfsRoot) {
  struct stat record {};
  if (lstat(path.c_str(), &record) != 0) return std::string();
  std::string uevent;
  const int error = ReadWholeFile(
      SysfsDevicePath(sysfsRoot, major(record.st_dev), minor(record.st_dev)) + "/uevent",
      kMaxUeventSize, uevent);
  // ReadWholeFile returns its error number, while callers here look at errno, as after a failed
  // lstat.
  if (error != 0) {
    errno = error;
    return std::string();
  }
  const std::string devName = DevNameOf(uevent);
  if (devName.empty()) {
    errno = ENOENT;
    return std::string();
  }
  return std::string("/dev/") + devName;
}

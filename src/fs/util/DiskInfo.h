#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// What the agent knows of the drive that holds a path: which drive it is
// (paths on one drive share a disk I/O pool), what kind of device, and how
// large and how full. Local records ask the operating system once, when made;
// cloud records describe a remote store (cloud/util/CloudDiskInfo.h).
//
// Threads: a record is filled before it is shared. Afterwards only the system
// resources monitor changes it (its name, reportable flag and estimated free
// space), on the core thread, which is also the only thread that reads the
// monitor's records.
class DiskInfoImplBase {
 public:
  // Kinds of device (type).
  static constexpr int32_t kTypeUnknown = 0;
  static constexpr int32_t kTypeRotational = 1;
  static constexpr int32_t kTypeSolidState = 2;
  static constexpr int32_t kTypeCloud = 4;

  explicit DiskInfoImplBase(std::string path) : path_(std::move(path)) {}
  virtual ~DiskInfoImplBase() = default;
  DiskInfoImplBase(const DiskInfoImplBase&) = delete;
  DiskInfoImplBase& operator=(const DiskInfoImplBase&) = delete;

  // The path the record was made for, unchanged.
  virtual const std::string& GetPath() const { return path_; }

  int32_t type = kTypeUnknown;
  // The same for every path on one physical drive; -1 when not known.
  int64_t id = -1;
  // The device number of the file system holding the path; all bits set
  // when not known.
  uint64_t deviceId = UINT64_MAX;
  // Usable size (without the blocks reserved for the superuser) and what an
  // unprivileged user may still write, in bytes.
  uint64_t capacity = 0;
  uint64_t freeSpace = 0;
  // The partition's device name, or the path when it has none; set by the
  // system resources monitor.
  std::string name;
  // Cleared by the monitor when the name is the path: such a drive is not
  // listed among the agent's volumes.
  bool reportable = true;

 private:
  const std::string path_;
};

// What a local record asks of the machine. Tests replace the parts, because
// the disks of a test machine are virtual and their device numbers arbitrary.
struct DiskInfoSystem {
  // Where sysfs is mounted.
  std::string sysfsRoot = "/sys";
  // Taken instead of the device number of the path's information.
  std::optional<uint64_t> deviceId;
  int (*statvfs)(const char* path, struct statvfs* record) = ::statvfs;
};

class DiskInfoImpl : public DiskInfoImplBase {
 public:
  // Nothing asked: every field at its initial value, an empty path.
  DiskInfoImpl() : DiskInfoImplBase(std::string()) {}
  // Measures the drive of path at once. probe reads the rotational flag of
  // the two classic disk families (SCSI/SATA and IDE); without it the type
  // stays unknown. A path that cannot be examined leaves every field at its
  // initial value; sizes that cannot be read stay 0 (logged).
  DiskInfoImpl(const std::string& path, bool probe,
               const DiskInfoSystem& system = DiskInfoSystem());

  // The drive id of a device number: partitions of one SCSI (major 8) or IDE
  // (major 3) disk share their disk's number; any other device is its own.
  static int64_t DriveIdOf(uint64_t deviceId);

 private:
  void ReadRotational(uint32_t diskMajor, uint32_t diskMinor, const std::string& sysfsRoot);
  void ReadSizes(const DiskInfoSystem& system);
};

// A shared handle of a record: copies share it.
class DiskInfo {
 public:
  // Empty local information (CreateLocal).
  DiskInfo();
  explicit DiskInfo(std::shared_ptr<DiskInfoImplBase> impl) : impl_(std::move(impl)) {}

  // The record of path for a storage bridge kind: local kinds 0, 6 and 8
  // measure the drive; cloud kinds 1, 2, 3, 4 and 7 name their store. Any
  // other kind is a programming error (fatal).
  static DiskInfo Create(int32_t bridgeKind, const std::string& path, bool probe);
  // Empty local information, for where a drive is not known yet.
  static DiskInfo CreateLocal();

  DiskInfoImplBase* operator->() const { return impl_.get(); }
  DiskInfoImplBase& operator*() const { return *impl_; }
  const std::shared_ptr<DiskInfoImplBase>& GetImpl() const { return impl_; }

 private:
  std::shared_ptr<DiskInfoImplBase> impl_;
};

// The type of the file system holding path in upper case ("EXT4"); false,
// name unchanged, when it cannot be found.
bool GetFileSystemName(const std::string& path, std::string& name);

// The device of the partition holding path ("/dev/sda1", from sysfs' DEVNAME
// of the device number that lstat gives); empty, with errno set, when the
// path cannot be examined or its device has no block device name.
std::string GetDevicePartitionName(const std::string& path, const std::string& sysfsRoot = "/sys");

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The mounted file systems as the kernel lists them for this process
// (/proc/self/mountinfo). Any thread; no state.

struct MountEntry {
  std::string mountPoint;  // with the kernel's octal escapes ("\040") undone
  std::string fileSystemType;
  uint64_t device = 0;  // the "major:minor" field as a device number (makedev)
};

// One entry per well-formed line, in the kernel's order; malformed lines are
// skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The mount points of the file systems on local disks that the agent offers
// for folders and watches for free space: ext2, ext3, ext4, xfs, btrfs, zfs,
// f2fs, ntfs, ntfs3, exfat and vfat. Memory, pseudo and network file systems
// are left out.
std::vector<std::string> LocalMountPoints(const std::vector<MountEntry>& entries);

// The live list; false when /proc/self/mountinfo cannot be read.
bool ReadMountInfo(std::vector<MountEntry>& entries);

// The type of the file system mounted from device ("ext4", "tmpfs", as
// findmnt prints it): the first entry with that device number; empty when
// none has it.
std::string FileSystemTypeOfDevice(const std::vector<MountEntry>& entries, uint64_t device);

// The type of the file system that holds path, found by the device number of
// its stat (a final symbolic link is followed, as statfs does). False, with
// errno set, when the path cannot be examined; false with errno ENOENT when
// no mount lists the device.
bool GetFileSystemTypeOfPath(const std::string& path, std::string& type);

// The mount points of the file systems whose type is in types, in the
// order the table lists them; empty when the table cannot be read.
std::vector<std::string> ListMountPoints(const std::string& table,
                                         const std::vector<std::string>& types);
// The same over this process's table (/proc/self/mountinfo) and the local
// disk types of LocalMountPoints, plus those AddListedFileSystemType added.
std::vector<std::string> ListMountPoints();
// Lists one more type from now on (a test adds "tmpfs"). Any thread.
void AddListedFileSystemType(const std::string& type);

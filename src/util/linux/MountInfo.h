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
  // The device number of the mounted file system, split as the kernel
  // writes it ("major:minor"); what stat reports as st_dev of its files.
  uint32_t deviceMajor = 0;
  uint32_t deviceMinor = 0;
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

// The type of the file system that holds path, as the mount table names it
// ("ext4", "tmpfs"): the mount whose device number is the one stat reports
// for the path. False, with errno set (ENODEV when no mount has the
// device), when the path cannot be examined or the table read.
bool GetFileSystemTypeName(const char* path, std::string* name);

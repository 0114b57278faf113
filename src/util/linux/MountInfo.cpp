/*
 * Reads the kernel's mount table and tells which file system a device or path is on and where
 * mounts of chosen types sit. The text is read whole and cut into lines and fields, and each line
 * that parses becomes one entry, in table order, which the lookups then scan. No parsed table is
 * kept between calls, so an answer holds for the moment of its reading. The one shared state is
 * the list of types behind the ListMountPoints without arguments, guarded by a mutex and only ever
 * added to.
 */
#include "util/linux/MountInfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <utility>

#include "util/posix/WholeFile.h"

namespace {

// A machine with many containers can list tens of thousands of mounts.
constexpr size_t kMaxMountInfoSize = size_t{64} << 20;

// Both the fixed filter of LocalMountPoints and the starting content of ListedTypes.
constexpr std::array<std::string_view, 11> kLocalTypes = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "zfs", "f2fs", "ntfs", "ntfs3", "exfat", "vfat",
};

bool IsOctalDigit(char c) {
  return c >= '0' && c <= '7';
}

// The kernel writes space, tab, line feed and backslash as "\ooo".
std::string Unescape(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. "\777" would be 511, more than a byte holds,
    // and stays as written, as does a backslash without three octal digits after it.
    if (field[i] == '\\' && i + 3 < field.size() && IsOctalDigit(field[i + 1]) &&
        IsOctalDigit(field[i + 2]) && IsOctalDigit(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xFF) {
        text += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

// The fields are views into line, valid only while its text lives. Runs of spaces yield no empty
// fields.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// "major:minor" in decimal.
bool ParseDevice(std::string_view field, uint64_t* device) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned int major = 0;
  unsigned int minor = 0;
  const char* end = field.data() + field.size();
  const auto [majorEnd, majorError] = std::from_chars(field.data(), field.data() + colon, major);
  const auto [minorEnd, minorError] = std::from_chars(field.data() + colon + 1, end, minor);
  // Each number must end exactly at the colon or the field's end, so "8:1x" and ":1" both fail and
  // leave *device unset.
  if (majorError != std::errc() || minorError != std::errc() || majorEnd != field.data() + colon ||
      minorEnd != end) {
    return false;
  }
  *device = makedev(major, minor);
  return true;
}

// "id parent major:minor root mount-point options [optional...] - type source
// super-options"; the optional fields end at a lone "-".
bool ParseLine(std::string_view line, MountEntry* entry) {
  constexpr size_t kDeviceField = 2;
  constexpr size_t kMountPointField = 4;
  constexpr size_t kFirstOptionalField = 6;
  const std::vector<std::string_view> fields = SplitFields(line);
  // Starting past the fixed fields keeps a mount point named "-" from passing for the separator. A
  // match also proves that the device, mount point and type fields exist. Unescaping waits until
  // after the split, since a decoded space would cut a field in two.
  for (size_t i = kFirstOptionalField; i + 1 < fields.size(); ++i) {
    if (fields[i] != "-") continue;
    if (!ParseDevice(fields[kDeviceField], &entry->device)) return false;
    entry->mountPoint = Unescape(fields[kMountPointField]);
    entry->fileSystemType = Unescape(fields[i + 1]);
    return true;
  }
  return false;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    MountEntry entry;
    // A line that does not parse is skipped and the rest still count.
    if (ParseLine(text.substr(0, end), &entry)) entries.push_back(std::move(entry));
    text.remove_prefix(end < text.size() ? end + 1 : end);
  }
  return entries;
}

std::vector<std::string> LocalMountPoints(const std::vector<MountEntry>& entries) {
  std::vector<std::string> mountPoints;
  for (const MountEntry& entry : entries) {
    if (std::find(kLocalTypes.begin(), kLocalTypes.end(), entry.fileSystemType) !=
        kLocalTypes.end()) {
      mountPoints.push_back(entry.mountPoint);
    }
  }
  return mountPoints;
}

bool ReadMountInfo(std::vector<MountEntry>& entries) {
  std::string text;
  if (ReadWholeFile("/proc/self/mountinfo", kMaxMountInfoSize, text) != 0) return false;
  entries = ParseMountInfo(text);
  return true;
}

std::string FileSystemTypeOfDevice(const std::vector<MountEntry>& entries, uint64_t device) {
  for (const MountEntry& entry : entries) {
    // The first match suffices: a device mounted at several places has an entry for each.
    if (entry.device == device) return entry.fileSystemType;
  }
  return std::string();
}

bool GetFileSystemTypeOfPath(const std::string& path, std::string& type) {
  struct stat record {};
  // stat follows links, so a link answers for the file system of its target.
  if (stat(path.c_str(), &record) != 0) return false;
  std::vector<MountEntry> entries;
  if (!ReadMountInfo(entries)) return false;
  std::string found = FileSystemTypeOfDevice(entries, record.st_dev);
  // No call failed here, so errno is set by hand.
  if (found.empty()) {
    errno = ENOENT;
    return false;
  }
  type = std::move(found);
  return true;
}

std::vector<std::string> ListMountPoints(const std::string& table,
                                         const std::vector<std::string>& types) {
  std::string text;
  // An unreadable table gives the same empty list as one without such mounts.
  if (ReadWholeFile(table.c_str(), kMaxMountInfoSize, text) != 0) return {};
  std::vector<std::string> mountPoints;
  for (const MountEntry& entry : ParseMountInfo(text)) {
    if (std::find(types.begin(), types.end(), entry.fileSystemType) != types.end()) {
      mountPoints.push_back(entry.mountPoint);
    }
  }
  return mountPoints;
}

namespace {

std::mutex& ListedTypesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& ListedTypes() {
  static std::vector<std::string> types(kLocalTypes.begin(), kLocalTypes.end());
  return types;
}

}  // namespace

std::vector<std::string> ListMountPoints() {
  std::vector<std::string> types;
  {
    std::lock_guard<std::mutex> lock(ListedTypesMutex());
    // Copied so that the lock is not held while the table is read.
    types = ListedTypes();
  }
  return ListMountPoints("/proc/self/mountinfo", types);
}

void AddListedFileSystemType(const std::string& type) {
  std::lock_guard<std::mutex> lock(ListedTypesMutex());
  std::vector<std::string>& types = ListedTypes();
  // Seen by later ListMountPoints calls without arguments; LocalMountPoints keeps to its fixed
  // types.
  if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
}

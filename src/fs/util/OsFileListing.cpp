#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "fs/util/OsFile.h"
#include "fs/util/PathVector.h"
#include "util/Wildcard.h"
#include "util/linux/FolderRoots.h"
#include "util/posix/PosixUtil.h"

namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const {
    const int error = errno;
    closedir(directory);
    errno = error;
  }
};

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

int GetFileList(std::vector<std::string>* names, const char* folder, bool includeHidden) {
  std::unique_ptr<DIR, DirectoryCloser> directory(FolderRoots::OpenDirectory(folder));
  if (directory == nullptr) return errno;
  errno = 0;
  while (const struct dirent* entry = readdir(directory.get())) {
    const bool skip = includeHidden ? OsFile::IsDotName(entry->d_name) : entry->d_name[0] == '.';
    if (!skip) names->emplace_back(entry->d_name);
    errno = 0;
  }
  return errno;
}

namespace OsFile {

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool IsFilteredName(int filterKind, const char* name) {
  switch (filterKind) {
    case 0:
      return false;
    case 1:
      return name[0] == '.';
    case 2:
      return (name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.');
    default:
      return IsDotName(name);
  }
}

bool FindFiles(std::vector<std::string>* result, const std::string& folder,
               const std::string& pattern) {
  std::vector<std::string> names;
  if (GetFileList(&names, folder.c_str(), true) != 0) return false;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (WildcardMatch(pattern, *name)) result->push_back(std::move(*name));
  }
  return true;
}

bool IsDirectoryEmpty(const char* path, int* error) {
  std::unique_ptr<DIR, DirectoryCloser> directory(FolderRoots::OpenDirectory(path));
  if (directory == nullptr) {
    if (error != nullptr) *error = errno;
    return false;
  }
  errno = 0;
  while (const struct dirent* entry = readdir(directory.get())) {
    if (entry->d_name[0] != '.') {
      if (error != nullptr) *error = 0;
      return false;
    }
    errno = 0;
  }
  // A listing that broke off says nothing of the entries it did not reach.
  const int readError = errno;
  if (error != nullptr) *error = readError;
  return readError == 0;
}

int64_t GetFolderSize(const std::string& folder) {
  if (folder.empty() || !IsDirectory(folder.c_str())) return 0;
  const std::string prefix = WithTrailingSlash(folder);
  std::vector<std::string> names;
  FindFiles(&names, prefix, "*");
  int64_t total = 0;
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    struct stat status;
    if (Stat(path.c_str(), &status, false) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      total += GetFolderSize(path);
    } else if (S_ISREG(status.st_mode)) {
      total += status.st_size;
    }
  }
  return total;
}

int64_t GetFreeSpace(const char* path) {
  struct statvfs figures;
  if (statvfs(path, &figures) != 0) return -1;
  return static_cast<int64_t>(figures.f_bavail * figures.f_frsize);
}

int64_t GetAvailableSpace(const std::string& path) {
  if (IsCloudPath(path)) return kUnlimitedSpace;
  const PathVector components = PathVector::FromString(path, '/');
  std::string candidate = path;
  for (size_t count = components.Size(); count > 0;) {
    struct stat status;
    if (FolderRoots::Stat(candidate.c_str(), &status, false) == 0 ||
        (errno != ENOENT && errno != ENOTDIR))
      break;
    --count;
    candidate = count > 0 ? components.GetSubPath(count) : path;
  }
  return GetFreeSpace(candidate.c_str());
}

std::string GetPathFromFileId(const SyncFileId&) {
  return {};
}

bool CopyTree(const std::string& from, const std::string& to, bool) {
  if (from.empty() || to.empty() || !IsDirectory(from.c_str())) return false;
  const std::string source = WithTrailingSlash(from);
  const std::string destination = WithTrailingSlash(to);
  if (!CreateDirectories(destination)) return false;
  std::vector<std::string> names;
  if (!FindFiles(&names, source, "*")) return false;
  bool copied = true;
  for (const std::string& name : names) {
    const std::string sourcePath = source + name;
    const std::string destinationPath = destination + name;
    switch (GetEntryKind(sourcePath.c_str())) {
      case EntryKind::kNone:
        copied = false;
        break;
      case EntryKind::kDirectory:
        if (CopyTree(sourcePath, destinationPath)) {
          SetAttributes(destinationPath.c_str(), GetAttributes(sourcePath.c_str()));
        } else {
          copied = false;
        }
        break;
      case EntryKind::kFile:
        copied = CopyFile(sourcePath.c_str(), destinationPath.c_str()) && copied;
        break;
      default:
        break;
    }
  }
  return copied;
}

}  // namespace OsFile

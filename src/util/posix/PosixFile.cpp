#include "util/posix/PosixFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool ListFolder(const std::string& path, std::vector<std::string>* names) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return false;
  errno = 0;
  while (const dirent* entry = readdir(folder)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names->emplace_back(entry->d_name);
    }
  }
  const int error = errno;
  closedir(folder);
  errno = error;
  return error == 0;
}

bool GetFreeDiskSpace(const std::string& path, uint64_t* bytes) {
  struct statvfs figures;
  if (statvfs(path.c_str(), &figures) != 0) return false;
  *bytes = static_cast<uint64_t>(figures.f_bavail) * static_cast<uint64_t>(figures.f_frsize);
  return true;
}

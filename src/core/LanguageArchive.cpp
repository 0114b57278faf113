#include "core/LanguageArchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/Settings.h"
#include "fs/util/OsFile.h"
#include "lang/SyncLocalization.h"
#include "logging/Log.h"
#include "util/PathUtil.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/WholeFile.h"

namespace {

bool IsRegularFile(const std::string& path, struct stat& status) {
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Two names of one file: moving it onto itself would remove it.
bool IsSameFile(const std::string& source, const struct stat& sourceStatus,
                const std::string& target) {
  struct stat targetStatus;
  return source == target ||
         (stat(target.c_str(), &targetStatus) == 0 && targetStatus.st_dev == sourceStatus.st_dev &&
          targetStatus.st_ino == sourceStatus.st_ino);
}

}  // namespace

bool WriteLanguageArchive() {
  const std::span<const uint8_t> archive = CompiledLanguageArchive();
  const std::string path = Settings::GetStorageFilePath(SyncLocalization::kArchiveName);
  return WriteWholeFile(path.c_str(), archive.data(), archive.size());
}

bool InstallLanguageArchive() {
  const std::string executable = GetExecutablePath();
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string source =
      PathJoin(std::string_view(executable).substr(0, slash + 1), SyncLocalization::kArchiveName);
  const std::string target = Settings::GetStorageFilePath(SyncLocalization::kArchiveName);
  struct stat sourceStatus;
  if (!IsRegularFile(source, sourceStatus) || IsSameFile(source, sourceStatus, target)) {
    return false;
  }
  const std::string name(SyncLocalization::kArchiveName);
  LogAlways("Installing '%s' to '%s'.", name.c_str(), target.c_str());
  if (!OsFile::MoveFileReplace(source.c_str(), target.c_str())) return false;
  // Files of the storage folder are the agent's user's alone.
  chmod(target.c_str(), 0600);
  return true;
}

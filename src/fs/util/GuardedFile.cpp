#include "fs/util/GuardedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fs/util/OsFile.h"
#include "util/Bencoding.h"
#include "util/posix/WholeFile.h"

namespace {

// A dictionary from the guarded file at path into dict, or the load result
// that says why not, with the failed read's system error number in *error
// (0 when the file was read but holds no intact dictionary).
int LoadOne(const std::string& path, BencEntity& dict, int* error = nullptr) {
  size_t length = 0;
  int status = OsFile::kGuardedReadOk;
  char* bytes = OsFile::ReadGuardedFile(path.c_str(), &length, &status, 0);
  if (error != nullptr)
    *error = status == OsFile::kGuardedReadOk || status == OsFile::kGuardedMismatch ? 0 : errno;
  if (bytes == nullptr) {
    switch (status) {
      case OsFile::kGuardedMissing:
        return kGuardedNoFile;
      case OsFile::kGuardedMismatch:
        return kGuardedNotParsed;
      default:
        return kGuardedUnreadableFile;
    }
  }
  BencEntity parsed;
  const bool read = Bencoding::Parse(bytes, parsed, bytes + length) != nullptr && parsed.IsDict();
  free(bytes);
  if (!read) return kGuardedNotParsed;
  dict = std::move(parsed);
  return kGuardedLoaded;
}

// The kept generation may come from a file that another program or an older
// version wrote with wider permissions.
void RestrictToOwner(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return;
  fchmod(descriptor, 0600);
  close(descriptor);
}

}  // namespace

int LoadGuardedBencodedFile(const std::string& path, BencEntity& dict, int* error) {
  int pathError = 0;
  if (error != nullptr) *error = 0;
  if (LoadOne(path + ".new", dict) == kGuardedLoaded) return kGuardedLoadedCopy;
  const int result = LoadOne(path, dict, &pathError);
  if (result == kGuardedLoaded) return kGuardedLoaded;
  if (LoadOne(path + ".old", dict) == kGuardedLoaded) return kGuardedLoadedCopy;
  if (error != nullptr) *error = pathError;
  return result;
}

namespace {

// SaveGuardedFile's steps; on false *error holds the failing step's system
// error number.
bool SaveSteps(const std::string& path, const void* data, size_t length, int* error) {
  const std::string newPath = path + ".new";
  const int descriptor =
      OsFile::Open(newPath.c_str(), OsFile::kCreateReplacing, OsFile::kAccessWrite, 0);
  if (descriptor < 0) {
    *error = errno;
    return false;
  }
  // 0600 whatever the file-creation mask.
  int failure = fchmod(descriptor, 0600) == 0 ? 0 : errno;
  if (failure == 0) failure = OsFile::WriteGuarded(descriptor, data, length);
  if (failure == 0 && fsync(descriptor) != 0) failure = errno;
  if (close(descriptor) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    *error = failure;
    return false;
  }

  BencEntity check;
  int readError = 0;
  if (LoadOne(newPath, check, &readError) != kGuardedLoaded) {
    // A file that reads back other than written is an input/output failure.
    *error = readError != 0 ? readError : EIO;
    return false;
  }

  const std::string oldPath = path + ".old";
  if (OsFile::MoveFileReplacing(path.c_str(), oldPath.c_str())) RestrictToOwner(oldPath);
  if (!OsFile::MoveFile(newPath.c_str(), path.c_str())) {
    *error = errno;
    return false;
  }
  SyncParentFolder(path);
  return true;
}

}  // namespace

bool SaveGuardedFile(const std::string& path, const void* data, size_t length, int* error) {
  int failure = 0;
  const bool saved = SaveSteps(path, data, length, &failure);
  if (error != nullptr) *error = saved ? 0 : failure;
  return saved;
}

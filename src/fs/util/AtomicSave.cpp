#include "fs/util/AtomicSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "fs/util/OsFile.h"
#include "util/linux/FolderRoots.h"
#include "util/posix/RandomSource.h"
#include "util/posix/WholeFile.h"
#include "util/string/HexText.h"

namespace {

// Random names collide only when something else races for them.
constexpr int kTemporaryNameAttempts = 16;
constexpr size_t kTemporaryRandomBytes = 6;

// The owner's bits of a creation mask are never applied (only its group and
// other bits are saved), so a file the agent writes stays writable by it.
bool RestoreOwnerBits(int descriptor, mode_t permissions) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  const mode_t current = status.st_mode & 0777;
  const mode_t wanted = current | (permissions & 0700);
  return wanted == current || fchmod(descriptor, wanted) == 0;
}

// A random name beside path (in temporary).
bool RandomNameBeside(const std::string& path, std::string& temporary) {
  unsigned char random[kTemporaryRandomBytes];
  if (ReadRandomBytes(random, sizeof(random)) != sizeof(random)) return false;
  temporary = path + '.' + LowerHex(random, sizeof(random));
  return true;
}

// The mode is given at open, so that the process's own creation mask applies
// as well as the saved one until start-up has taken it.
int OpenWithMasks(const char* name, int flags, mode_t permissions) {
  return FolderRoots::Open(name, flags | O_WRONLY | O_CLOEXEC,
                           permissions & ~OsFile::GetCreationMask());
}

// Opens the new file at name (O_EXCL: never through a link) with the owner's
// bits restored; -1, with errno set and nothing left at name, on failure.
int CreateNew(const std::string& name, mode_t permissions) {
  const int descriptor = OpenWithMasks(name.c_str(), O_CREAT | O_EXCL, permissions);
  if (descriptor < 0 || RestoreOwnerBits(descriptor, permissions)) return descriptor;
  const int error = errno;
  close(descriptor);
  FolderRoots::Unlink(name.c_str());
  errno = error;
  return -1;
}

// Creates a new file beside path under a random name (in temporary); -1, with
// errno set, when it cannot be made.
int CreateRandomlyNamedBeside(const std::string& path, mode_t permissions, std::string& temporary) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    if (!RandomNameBeside(path, temporary)) return -1;
    const int descriptor = CreateNew(temporary, permissions);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

// A file without a name in path's folder: it gets one only once its bytes
// are complete and on disk, so a process killed while writing leaves nothing
// behind. -1 where the file system makes none, or where /proc, through which
// it is named, is not mounted.
int CreateUnnamedBeside(const std::string& path, mode_t permissions) {
  static const bool namable = access("/proc/self/fd", F_OK) == 0;
  if (!namable) return -1;
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int descriptor = OpenWithMasks(folder.c_str(), O_TMPFILE, permissions);
  if (descriptor < 0 || RestoreOwnerBits(descriptor, permissions)) return descriptor;
  close(descriptor);
  return -1;
}

// Names the unnamed file beside path under a random name (in temporary).
// Through /proc: linking a descriptor by itself needs a privilege the agent
// may lack.
bool NameUnnamedBeside(int descriptor, const std::string& path, std::string& temporary) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    if (!RandomNameBeside(path, temporary)) return false;
    if (FolderRoots::LinkDescriptor(descriptor, temporary.c_str()) == 0) {
      return true;
    }
    if (errno != EEXIST) break;
  }
  temporary.clear();
  return false;
}

// The temporary of a save to path, open for writing: its name in temporary,
// empty while it has none (unnamed). -1, with errno set, on failure.
int CreateTemporary(const std::string& path, const AtomicSaveOptions& options, bool mayBeUnnamed,
                    std::string& temporary, bool& unnamed) {
  unnamed = false;
  if (options.temporarySuffix != nullptr) {
    temporary = path + options.temporarySuffix;
    if (FolderRoots::Unlink(temporary.c_str()) != 0 && errno != ENOENT) return -1;
    return CreateNew(temporary, options.permissions);
  }
  const int descriptor = mayBeUnnamed ? CreateUnnamedBeside(path, options.permissions) : -1;
  if (descriptor >= 0) {
    unnamed = true;
    return descriptor;
  }
  return CreateRandomlyNamedBeside(path, options.permissions, temporary);
}

// Keeps the regular file at path as kept, with the permissions of the new file
// (at temporary); a path that holds no regular file is left to the rename.
void KeepPrevious(const std::string& path, const std::string& kept, const std::string& temporary) {
  struct stat current;
  struct stat fresh;
  if (FolderRoots::Stat(path.c_str(), &current, false) != 0 || !S_ISREG(current.st_mode) ||
      FolderRoots::Rename(path.c_str(), kept.c_str(), 0) != 0 ||
      FolderRoots::Stat(temporary.c_str(), &fresh, true) != 0) {
    return;
  }
  // It may come from another program or an older version with wider rights.
  const int descriptor = FolderRoots::Open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (descriptor < 0) return;
  fchmod(descriptor, fresh.st_mode & 0777);
  close(descriptor);
}

// SaveAtomically's steps: 0, or the failing step's error number.
int SaveSteps(const std::string& path, const AtomicSaveOptions& options, bool mayBeUnnamed = true) {
  std::string temporary;
  bool unnamed = false;
  const int descriptor = CreateTemporary(path, options, mayBeUnnamed, temporary, unnamed);
  if (descriptor < 0) return errno;
  int error = options.write(descriptor);
  if (error == 0 && fsync(descriptor) != 0) error = errno;
  if (error == 0 && unnamed && !NameUnnamedBeside(descriptor, path, temporary)) {
    // A file system that makes unnamed files may still refuse links to them
    // (some FUSE mounts, a policy against hard links): the content is
    // written again under a random name.
    close(descriptor);
    return SaveSteps(path, options, false);
  }
  if (close(descriptor) != 0 && error == 0) error = errno;
  // A file only partly written is never worth keeping.
  const bool keepOnFailure = error == 0 && options.temporarySuffix != nullptr;
  if (error == 0 && options.check) error = options.check(temporary);
  if (error == 0 && options.keptSuffix != nullptr) {
    KeepPrevious(path, path + options.keptSuffix, temporary);
  }
  if (error == 0 && FolderRoots::Rename(temporary.c_str(), path.c_str(), 0) != 0) error = errno;
  if (error == 0) {
    SyncParentFolder(path);
    return 0;
  }
  if (!keepOnFailure && !temporary.empty()) FolderRoots::Unlink(temporary.c_str());
  return error;
}

}  // namespace

bool SaveAtomically(const std::string& path, const AtomicSaveOptions& options, int* error) {
  const int failure = SaveSteps(path, options);
  if (error != nullptr) *error = failure;
  return failure == 0;
}

bool IsTemporaryNameOf(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + 1 + 2 * kTemporaryRandomBytes || !name.starts_with(base) ||
      name[base.size()] != '.') {
    return false;
  }
  for (const char digit : name.substr(base.size() + 1)) {
    if ((digit < '0' || digit > '9') && (digit < 'a' || digit > 'f')) return false;
  }
  return true;
}

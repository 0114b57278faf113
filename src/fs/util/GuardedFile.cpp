#include "fs/util/GuardedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "fs/util/AtomicSave.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/Bencoding.h"
#include "util/linux/FolderRoots.h"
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
  const int descriptor = FolderRoots::Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (descriptor < 0) return;
  fchmod(descriptor, 0600);
  close(descriptor);
}

}  // namespace

namespace {

const char* NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// A save killed after it wrote "<path>.new" left either the whole new content
// (it was read back before the renames) or a part of it.
void FinishInterruptedSave(const std::string& path) {
  const std::string newPath = path + ".new";
  BencEntity check;
  const int result = LoadOne(newPath, check);
  if (result == kGuardedNoFile) return;
  if (result != kGuardedLoaded) {
    if (FolderRoots::Unlink(newPath.c_str()) == 0) {
      LogAlways("%s: removed the unfinished save %s", NameOf(path), NameOf(newPath));
    }
    return;
  }
  const std::string oldPath = path + ".old";
  if (OsFile::MoveFileReplace(path.c_str(), oldPath.c_str())) RestrictToOwner(oldPath);
  if (OsFile::MoveFileReplace(newPath.c_str(), path.c_str())) {
    SyncParentFolder(path);
    LogAlways("%s: finished the interrupted save of %s", NameOf(path), NameOf(newPath));
  }
}

// The damaged files that could not be set aside, by device and inode: the
// next save of such a file replaces it without keeping it as "<path>.old",
// which holds the only good copy. Any thread, under the mutex.
class UnrotatedFiles {
 public:
  void Add(const std::string& path) {
    struct stat status;
    if (FolderRoots::Stat(path.c_str(), &status, false) != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    files_.insert({status.st_dev, status.st_ino});
  }
  // True when the file at path is one of them, which is forgotten then.
  bool Take(const std::string& path) {
    struct stat status;
    if (FolderRoots::Stat(path.c_str(), &status, false) != 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.erase({status.st_dev, status.st_ino}) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<dev_t, ino_t>> files_;
};

UnrotatedFiles& Unrotated() {
  // Never destroyed: a save may run while static objects go away.
  static UnrotatedFiles* files = new UnrotatedFiles;
  return *files;
}

// Moves the damaged state file at path out of the way of the next save's
// rotation, logged with what the load did instead (loaded). One that cannot
// be moved is kept from that rotation.
void SetDamagedFileAside(const std::string& path, const std::string& damage, const char* loaded) {
  const std::string aside = OsFile::MoveAside(path, "damaged");
  if (aside.empty()) {
    const std::string reason = strerror(errno);
    Unrotated().Add(path);
    LogAlways("%s cannot be read (%s): %s; the file could not be set aside: %s", NameOf(path),
              damage.c_str(), loaded, reason.c_str());
    return;
  }
  SyncParentFolder(path);
  LogAlways("%s cannot be read (%s): %s; the file is kept as %s", NameOf(path), damage.c_str(),
            loaded, NameOf(aside));
}

}  // namespace

int LoadGuardedStateFile(const std::string& path, BencEntity& dict, int* error,
                         DamagedWithoutCopy withoutCopy) {
  FinishInterruptedSave(path);
  int pathError = 0;
  if (error != nullptr) *error = 0;
  const int result = LoadOne(path, dict, &pathError);
  if (result == kGuardedLoaded) return kGuardedLoaded;
  const std::string oldPath = path + ".old";
  const std::string damage = pathError != 0 ? strerror(pathError) : "the file is damaged";
  if (LoadOne(oldPath, dict) == kGuardedLoaded) {
    if (result == kGuardedNoFile) {
      LogAlways("%s is missing: loaded from the kept copy %s", NameOf(path), NameOf(oldPath));
      return kGuardedLoadedCopy;
    }
    const std::string loaded = std::string("loaded from the kept copy ") + NameOf(oldPath);
    SetDamagedFileAside(path, damage, loaded.c_str());
    return kGuardedLoadedCopy;
  }
  if (result != kGuardedNoFile && withoutCopy == DamagedWithoutCopy::kSetAside) {
    SetDamagedFileAside(path, damage, "no kept copy loads, starting without it");
  }
  if (error != nullptr) *error = pathError;
  return result;
}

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

// The guarded save of a dictionary's bytes, with the options of the caller's
// file layout.
bool SaveGuarded(const std::string& path, AtomicSaveOptions options, const void* data,
                 size_t length, int* error) {
  options.write = [data, length](int descriptor) {
    return OsFile::WriteGuardedData(descriptor, data, length);
  };
  options.check = [](const std::string& temporary) {
    BencEntity check;
    int readError = 0;
    if (LoadOne(temporary, check, &readError) == kGuardedLoaded) return 0;
    // A file that reads back other than written is an input/output failure.
    return readError != 0 ? readError : EIO;
  };
  return SaveAtomically(path, options, error);
}

}  // namespace

bool SaveGuardedBencodedFile(const std::string& path, const void* data, size_t length, int* error) {
  AtomicSaveOptions options;
  options.temporarySuffix = ".new";
  const bool unrotated = Unrotated().Take(path);
  options.keptSuffix = unrotated ? nullptr : ".old";
  const bool saved = SaveGuarded(path, options, data, length, error);
  // A failed save left the damaged file where it was.
  if (!saved && unrotated) Unrotated().Add(path);
  return saved;
}

int LoadGuardedBencoded(const std::string& path, BencEntity& dict) {
  if (!OsFile::Exists(path.c_str())) return kGuardedNoFile;
  return LoadOne(path, dict);
}

bool WriteGuardedBencodedInPlace(const std::string& path, const BencodedDict& dict) {
  // One rename over the path: it holds the old file or the new one at every
  // moment, for loaders that read no side files.
  const ByteVector bytes = dict.Serialize();
  return SaveGuarded(path, AtomicSaveOptions(), bytes.data(), bytes.size(), nullptr);
}

ByteVector ReadFileToByteVector(const std::string& path, uint64_t sizeLimit) {
  size_t length = 0;
  std::unique_ptr<char, decltype(&free)> bytes(OsFile::ReadAll(path.c_str(), &length, sizeLimit),
                                               &free);
  if (bytes == nullptr) return ByteVector();
  return ByteVector(bytes.get(), length);
}

bool WriteByteVectorToFile(const std::string& path, const ByteVector& bytes) {
  return WriteWholeFile(path.c_str(), bytes.data(), bytes.size());
}

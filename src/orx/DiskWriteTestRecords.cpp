#include "orx/DiskWriteTestRecords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/Settings.h"
#include "logging/Log.h"
#include "orx/TestFolder.h"
#include "util/posix/WholeFile.h"

namespace {

// A test folder's path is no longer than a path may be.
constexpr size_t kMaxNoteBytes = 4096;

// Our own names only ("<prefix>-YYYYMMDD-HHMMSS-<counter>"), so a changed
// note can never name another folder.
bool IsTestFolderName(const std::string& name) {
  const std::string prefix = std::string(kTestFolderPrefix) + "-";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t at = prefix.size();
  const auto digits = [&](size_t least, size_t most) {
    size_t count = 0;
    while (at < name.size() && count < most && name[at] >= '0' && name[at] <= '9') {
      ++at;
      ++count;
    }
    return count >= least;
  };
  const auto dash = [&] { return at < name.size() && name[at++] == '-'; };
  return digits(8, 8) && dash() && digits(6, 6) && dash() && digits(1, 10) && at == name.size();
}

}  // namespace

std::string DiskWriteTestRecords::Folder() {
  const std::string& storage = Settings::GetStoragePath();
  if (storage.empty()) return std::string();
  return storage + (storage.back() == '/' ? "" : "/") + "disk-write-tests";
}

std::string DiskWriteTestRecords::NoteFor(const std::string& testFolder) {
  const std::string folder = Folder();
  if (folder.empty()) return std::string();
  return folder + "/" + std::filesystem::path(testFolder).filename().native();
}

std::string DiskWriteTestRecords::Note(const std::string& testFolder) {
  const std::string folder = Folder();
  if (folder.empty()) return std::string();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    LogDebug(LogCategory::kFiles, "DISK_WRITE_SPEED: cannot make '%s': %s", folder.c_str(),
             strerror(errno));
    return std::string();
  }
  const std::string note = NoteFor(testFolder);
  if (!ReplaceWholeFile(note, testFolder)) {
    LogDebug(LogCategory::kFiles, "DISK_WRITE_SPEED: cannot write '%s': %s", note.c_str(),
             strerror(errno));
    return std::string();
  }
  return note;
}

void DiskWriteTestRecords::Remove(const std::string& note) {
  if (!note.empty()) unlink(note.c_str());
}

std::vector<DiskWriteTestRecords::Left> DiskWriteTestRecords::Find() {
  std::vector<Left> found;
  const std::string folder = Folder();
  if (folder.empty()) return found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string note = entry.path().native();
    const std::string name = entry.path().filename().native();
    std::string named;
    const bool read = ReadWholeFile(note, kMaxNoteBytes, named) == 0;
    const std::filesystem::path path(named);
    if (read && path.is_absolute() && path.lexically_normal() == path && path.filename() == name &&
        IsTestFolderName(name)) {
      found.push_back({note, named});
    } else {
      LogDebug(LogCategory::kFiles, "DISK_WRITE_SPEED: dropped note '%s'", note.c_str());
      Remove(note);
    }
  }
  return found;
}

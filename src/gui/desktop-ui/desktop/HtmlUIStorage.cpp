#include "gui/desktop-ui/desktop/HtmlUIStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>

#include <atomic>
#include <memory>
#include <vector>

#include "fs/util/NormalizePath.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/MemoryData.h"
#include "util/posix/PosixUtil.h"

// The page's archive, linked in by the build.
extern "C" const uint8_t qm_webui_archive[];
extern "C" const int32_t qm_webui_archive_size;

namespace {

constexpr const char* kArchiveUrl = "vrsyncui://sync/";
constexpr size_t kNameBufferSize = 1024;
constexpr size_t kChunkSize = 8192;

// The stamp of the last platform archive unpacked (ExtractUI); the platform's
// archive stamp is always -1 here, and it has no archive to unpack.
std::atomic<int64_t> lastExtractedStamp{0};
constexpr int64_t kPlatformArchiveStamp = -1;

std::string OverlayKey(const std::string& name) {
  return !name.empty() && name[0] == '/' ? name : "/" + name;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t length = strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// An entry name that stays inside the folder it is unpacked into.
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string component = name.substr(start, end - start);
    if (component == ".." || component == "." || (component.empty() && end != name.size())) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool ReadEntryInChunks(unzFile archive, ByteVector& out, uint64_t limit) {
  out.clear();
  uint8_t chunk[kChunkSize];
  while (true) {
    const int count = unzReadCurrentFile(archive, chunk, sizeof(chunk));
    if (count < 0) return false;
    if (count == 0) return true;
    if (out.size() + static_cast<size_t>(count) > limit) return false;
    out.insert(out.end(), chunk, chunk + count);
  }
}

bool CheckEntryNames(unzFile archive, uint64_t count) {
  if (count == 0) return true;
  if (unzGoToFirstFile(archive) != UNZ_OK) return false;
  for (uint64_t i = 0; i < count; ++i) {
    char name[kNameBufferSize];
    unz_file_info info;
    if (unzGetCurrentFileInfo(archive, &info, name, sizeof(name), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot get file info");
      return false;
    }
    if (!IsSafeEntryName(name)) {
      LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: unsafe entry name (%s)", name);
      return false;
    }
    if (i + 1 < count && unzGoToNextFile(archive) != UNZ_OK) {
      LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot get next file in zip");
      return false;
    }
  }
  return unzGoToFirstFile(archive) == UNZ_OK;
}

bool WriteArchiveEntry(unzFile archive, const std::string& relative, const std::string& target) {
  if (unzOpenCurrentFile(archive) != UNZ_OK) {
    LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot open file in zip (%s)",
               relative.c_str());
    return false;
  }
  const size_t slash = target.rfind('/');
  if (slash != std::string::npos && !OsFile::CreateDirectories(target.substr(0, slash))) {
    unzCloseCurrentFile(archive);
    LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot build path (%s)",
               relative.c_str());
    return false;
  }
  const int descriptor =
      open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    unzCloseCurrentFile(archive);
    LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot open file for write (%s)",
               target.c_str());
    return false;
  }
  bool ok = true;
  uint8_t chunk[kChunkSize];
  while (true) {
    const int count = unzReadCurrentFile(archive, chunk, sizeof(chunk));
    if (count < 0) {
      LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot read file in zip (%s)",
                 relative.c_str());
      ok = false;
      break;
    }
    if (count == 0) break;
    if (WriteAll(descriptor, chunk, static_cast<size_t>(count)) != 0) {
      LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot write file (%s)",
                 target.c_str());
      ok = false;
      break;
    }
  }
  close(descriptor);
  // The CRC check happens at the close of a fully read entry.
  if (unzCloseCurrentFile(archive) != UNZ_OK && ok) {
    LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot read file in zip (%s)",
               relative.c_str());
    ok = false;
  }
  return ok;
}

bool ExtractEntries(unzFile archive, uint64_t count, const std::string& folder) {
  for (uint64_t i = 0; i < count; ++i) {
    char name[kNameBufferSize];
    unz_file_info info;
    if (unzGetCurrentFileInfo(archive, &info, name, sizeof(name), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot get file info");
      return false;
    }
    const std::string relative = name;
    const std::string target = folder + "/" + relative;
    if (EndsWith(relative, "/")) {
      if (!OsFile::CreateDirectories(target)) {
        LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot build path (%s)",
                   relative.c_str());
        return false;
      }
    } else if (!WriteArchiveEntry(archive, relative, target)) {
      return false;
    }
    if (i + 1 < count && unzGoToNextFile(archive) != UNZ_OK) {
      LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot get next file in zip");
      return false;
    }
  }
  return true;
}

}  // namespace

HtmlUIStorage& HtmlUIStorage::GetInstance() {
  static auto* storage = new HtmlUIStorage();
  return *storage;
}

void HtmlUIStorage::SetUIFolder(const std::string& folder) {
  if (folder.empty()) ASSERT_FAILED();
  fromArchive_ = false;
  folder_ = folder;
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
}

void HtmlUIStorage::UseEmbeddedArchive() {
  fromArchive_ = true;
  archive_.Open(
      std::make_shared<MemoryData>(qm_webui_archive, static_cast<uint64_t>(qm_webui_archive_size)));
}

UIFileResult HtmlUIStorage::ReadFile(const std::string& name, ByteVector& out) {
  if (const auto found = overrides_.find(OverlayKey(name)); found != overrides_.end()) {
    out = found->second;
    return UI_FILE_FOUND;
  }
  if (fromArchive_) {
    if (archive_.ReadFile(name, out)) return UI_FILE_FOUND;
    return archive_.GetState() == ZipArchiveReader::kStateNotFound ? UI_FILE_NOT_FOUND
                                                                   : UI_FILE_FAILED;
  }
  if (folder_.empty()) return UI_FILE_NOT_FOUND;
  return ReadFromFolder(name, out);
}

UIFileResult HtmlUIStorage::ReadFromFolder(const std::string& name, ByteVector& out) const {
  const std::string root = NormalizePath(folder_);
  const std::string path = NormalizePath(folder_ + name);
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
      (root != "/" && path[root.size()] != '/')) {
    return UI_FILE_FAILED;
  }
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return UI_FILE_FAILED;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
    close(descriptor);
    return UI_FILE_FAILED;
  }
  // The whole size or nothing: a file shortened while it is read is not
  // served as if it were complete.
  ByteVector bytes;
  bytes.resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count =
        pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    done += static_cast<size_t>(count);
  }
  close(descriptor);
  if (done != bytes.size()) return UI_FILE_FAILED;
  out = std::move(bytes);
  return UI_FILE_FOUND;
}

std::string HtmlUIStorage::GetUrl(const std::string& name) const {
  return folder_.empty() ? kArchiveUrl + name : folder_ + name;
}

void HtmlUIStorage::SetOverride(const std::string& name, ByteVector&& bytes) {
  if (name.empty() || bytes.empty()) return;
  overrides_[OverlayKey(name)] = std::move(bytes);
}

void HtmlUIStorage::LoadAdditionalUIZip(const std::string& path) {
  if (!OsFile::Exists(path.c_str())) return;
  unzFile archive = unzOpen64(path.c_str());
  if (archive == nullptr) {
    LogMessage(LogCategory::kZipAndDesktopUi, "Additional UI zip: cannot open zip file \"%s\"",
               path.c_str());
    return;
  }
  unz_global_info64 global;
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) {
    unzClose(archive);
    LogMessage(LogCategory::kZipAndDesktopUi, "Additional UI zip: cannot get zip file global info");
    return;
  }
  for (uint64_t i = 0; i < global.number_entry; ++i) {
    char name[kNameBufferSize];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(archive, &info, name, sizeof(name), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      unzClose(archive);
      LogMessage(LogCategory::kZipAndDesktopUi, "Additional UI zip: cannot get file info");
      return;
    }
    const std::string entry = name;
    if (entry.empty()) {
      unzClose(archive);
      LogMessage(LogCategory::kZipAndDesktopUi, "Additional UI zip: empty file name");
      return;
    }
    if (!EndsWith(entry, "/") && !EndsWith(entry, ".html") && !EndsWith(entry, ".js")) {
      if (unzOpenCurrentFile(archive) != UNZ_OK) {
        unzClose(archive);
        LogMessage(LogCategory::kZipAndDesktopUi,
                   "Additional UI zip: cannot open file in zip \"%s\"", entry.c_str());
        return;
      }
      // The header's size is the archive's word only: the bytes are read in
      // chunks against the bound.
      ByteVector bytes;
      const bool read = info.uncompressed_size <= kMaxOverrideSize &&
                        ReadEntryInChunks(archive, bytes, kMaxOverrideSize);
      const bool closed = unzCloseCurrentFile(archive) == UNZ_OK;
      if (!read || !closed) {
        unzClose(archive);
        LogMessage(LogCategory::kZipAndDesktopUi,
                   "Additional UI zip: cannot read file from zip \"%s\"", entry.c_str());
        return;
      }
      SetOverride(entry, std::move(bytes));
    }
    if (i + 1 < global.number_entry && unzGoToNextFile(archive) != UNZ_OK) {
      unzClose(archive);
      LogMessage(LogCategory::kZipAndDesktopUi, "Additional UI zip: cannot get next file in zip");
      return;
    }
  }
  unzClose(archive);
}

bool ExtractUI(const std::string& folder) {
  if (kPlatformArchiveStamp == lastExtractedStamp.load() && OsFile::IsDirectory(folder.c_str())) {
    return true;
  }
  // This platform keeps no UI archive file.
  LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: invalid zip path");
  return false;
}

bool ExtractUIFrom(const std::string& archivePath, const std::string& folder) {
  if (archivePath.empty()) {
    LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: invalid zip path");
    return false;
  }
  unzFile archive = unzOpen64(archivePath.c_str());
  if (archive == nullptr) {
    LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot open zip file (%s)",
               archivePath.c_str());
    return false;
  }
  unz_global_info global;
  if (unzGetGlobalInfo(archive, &global) != UNZ_OK) {
    unzClose(archive);
    LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot get zip file global info");
    return false;
  }
  if (!CheckEntryNames(archive, global.number_entry)) {
    unzClose(archive);
    return false;
  }
  const std::string fresh = folder + ".new";
  const std::string old = folder + ".tmp";
  OsFile::DeleteTree(fresh.c_str());
  bool ok = OsFile::CreateDirectories(fresh);
  if (!ok) {
    LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot build path (%s)",
               fresh.c_str());
  }
  ok = ok && ExtractEntries(archive, global.number_entry, fresh);
  unzClose(archive);
  if (!ok) {
    OsFile::DeleteTree(fresh.c_str());
    return false;
  }
  const bool hadFolder = OsFile::IsDirectory(folder.c_str());
  OsFile::DeleteTree(old.c_str());
  if ((hadFolder && !OsFile::MoveFile(folder.c_str(), old.c_str())) ||
      !OsFile::MoveFile(fresh.c_str(), folder.c_str())) {
    LogMessage(LogCategory::kZipAndDesktopUi, "Extract UI error: cannot replace folder (%s)",
               folder.c_str());
    if (hadFolder && !OsFile::IsDirectory(folder.c_str())) {
      OsFile::MoveFile(old.c_str(), folder.c_str());
    }
    OsFile::DeleteTree(fresh.c_str());
    return false;
  }
  if (hadFolder) OsFile::DeleteTree(old.c_str());
  return true;
}

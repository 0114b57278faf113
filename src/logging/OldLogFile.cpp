#include "logging/OldLogFile.h"

#include "fs/util/OsFile.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "logging/LogClass.h"

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;
constexpr int kCompressionLevel = 9;
constexpr mode_t kOldLogFileMode = 0600;
// Entries of this size or more need the zip64 extension.
constexpr int64_t kZip64Threshold = 0xFFFFFFFF;

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An optional "-" and decimal digits that fit in 64 signed bits.
bool ParseTime(std::string_view text, int64_t* time) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return false;
  // Accumulated as a negative number, whose range includes INT64_MIN.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative && value == INT64_MIN) return false;
  *time = negative ? value : -value;
  return true;
}

// Reads until size bytes or the end; -1 on a failure.
ssize_t ReadFull(int descriptor, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(descriptor, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

struct FileError {
  int32_t code;
  std::string message;
};

}  // namespace

std::unique_ptr<OldLogFile> OldLogFile::Parse(const std::string& fileName) {
  std::string rest = fileName;
  bool compressed = true;
  if (EndsWith(rest, kPendingSuffix)) {
    rest.resize(rest.size() - strlen(kPendingSuffix));
    compressed = false;
  }
  if (!EndsWith(rest, kArchiveSuffix)) return nullptr;
  rest.resize(rest.size() - strlen(kArchiveSuffix));
  const size_t dot = rest.rfind('.');
  if (dot == std::string::npos) return nullptr;
  int64_t time = 0;
  if (!ParseTime(std::string_view(rest).substr(dot + 1), &time)) return nullptr;
  auto entry = std::make_unique<OldLogFile>();
  entry->time = time;
  entry->compressed = compressed;
  entry->name = rest.substr(0, dot);
  return entry;
}

// The time is written signed, so that every name Parse accepts reads back
// to the same file.
std::string OldLogFile::ArchiveName() const {
  return name + "." + std::to_string(time) + kArchiveSuffix;
}

std::string OldLogFile::PendingName() const {
  return ArchiveName() + kPendingSuffix;
}

bool OldLogFile::Compress(const std::string& folder, LogClass& owner) {
  const std::string archivePath = folder + "/" + ArchiveName();
  const std::string sourcePath = folder + "/" + PendingName();
  if (unlink(archivePath.c_str()) != 0 && errno != ENOENT) return false;

  zipFile zip = nullptr;
  int source = -1;
  std::vector<char> buffer;
  auto fail = [&](FileError error) {
    if (zip != nullptr) zipClose(zip, nullptr);
    if (source >= 0) close(source);
    owner.ReportError(error.code, error.message);
    owner.DeleteFile(archivePath);
    return false;
  };
  const std::string writeFailed = "Failed writing zip, filename=" + archivePath;

  // Made first with the agent's private mode, which the zip writer's fopen
  // keeps.
  const int created =
      open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOldLogFileMode);
  if (created >= 0) close(created);
  if (created >= 0) zip = zipOpen64(archivePath.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return fail({errno, "Failed to create zip file " + archivePath});

  source = open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat sourceInfo;
  if (source < 0 || fstat(source, &sourceInfo) != 0) {
    return fail({errno, "Failed to open compression source, filename=" + sourcePath});
  }
  const int zip64 = sourceInfo.st_size >= kZip64Threshold ? 1 : 0;
  int result = zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, kCompressionLevel, zip64);
  if (result != ZIP_OK) return fail({result, writeFailed});

  buffer.resize(kCopyBufferSize);
  for (;;) {
    const ssize_t got = ReadFull(source, buffer.data(), buffer.size());
    if (got < 0) return fail({errno, writeFailed});
    if (got > 0) {
      result = zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(got));
      if (result != ZIP_OK) return fail({result, writeFailed});
    }
    if (static_cast<size_t>(got) < buffer.size()) break;
  }
  result = zipCloseFileInZip(zip);
  if (result != ZIP_OK) return fail({result, writeFailed});
  result = zipClose(zip, nullptr);
  zip = nullptr;
  if (result != ZIP_OK) return fail({result, writeFailed});

  close(source);
  unlink(sourcePath.c_str());
  compressed = true;
  return true;
}

/*
 * Turns a list file into pattern texts and caches them until the file changes. GetPatterns creates
 * a missing file, compares time and size with the last read and, on a difference, runs ReadFile,
 * which hands the text to ParseText. WriteFile and WriteNames produce content that the same parser
 * reads back.
 */
#include "core/FileFeed.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "fs/util/OsFile.h"
#include "util/BencEntity.h"
#include "util/posix/WholeFile.h"

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
// Given apart because the array above also holds a terminating NUL.
constexpr size_t kByteOrderMarkSize = 3;

}  // namespace

void PatternList::FileFeed::Deserialize(const BencodedDict& dict) {
  filePath_ = dict.GetString("file_path");
}

void PatternList::FileFeed::Serialize(BencEntity& dict) const {
  dict.AsDict().InsertUtf8String("file_path", filePath_);
}

std::vector<std::string> PatternList::FileFeed::GetPatterns(bool& changed) {
  // Created before the Stat below, so the default content is read in this same call.
  if (OsFile::IsNotFound(filePath_.c_str())) CreateDefaultFile();
  // The time to the nanosecond: a rewrite within the same second is seen.
  struct stat status;
  if (OsFile::Stat(filePath_.c_str(), &status, false) != 0) return patterns_;
  const FileModTime modTime{status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  // Only ever sets changed to true, so the caller must initialise it. The stamps are stored before
  // reading: a file that cannot be read yields no patterns and is not tried again until it
  // changes.
  if (modTime != lastModTime_ || size != lastSize_) {
    changed = true;
    lastModTime_ = modTime;
    lastSize_ = size;
    patterns_.clear();
    ReadFile();
  }
  return patterns_;
}

void PatternList::FileFeed::ReadFile() {
  size_t length = 0;
  char* text = OsFile::ReadAll(filePath_.c_str(), &length, kMaxFileSize);
  if (text == nullptr) return;
  size_t skip = 0;
  if (length > kByteOrderMarkSize && memcmp(text, kByteOrderMark, kByteOrderMarkSize) == 0) {
    skip = kByteOrderMarkSize;
  }
  ParseText(text + skip, length - skip);
  // Frees the pointer as returned, not the one moved past the mark.
  free(text);
}

void PatternList::FileFeed::ParseText(char* text, size_t length) {
  size_t position = 0;
  while (position < length && text[position] != '\0') {
    const size_t start = position;
    while (position < length && text[position] != '\0' && text[position] != '\n' &&
           text[position] != '\r') {
      ++position;
    }
    // The text "a", CR, LF, "#b", LF, "c" yields a and c.
    if (position > start && text[start] != '#')
      patterns_.emplace_back(text + start, position - start);
    while (position < length && (text[position] == '\n' || text[position] == '\r')) ++position;
  }
}

void PatternList::FileFeed::WriteFile(std::string_view content) {
  std::string bytes(kByteOrderMark, kByteOrderMarkSize);
  bytes.append(content);
  WriteWholeFile(filePath_.c_str(), bytes.data(), bytes.size());
}

void PatternList::FileFeed::WriteNames(std::string_view header,
                                       std::span<const char* const> names) {
  // The header must end in a line break, or the first name joins its last line.
  std::string content(header);
  for (const char* name : names) {
    if (name[0] == '#') content += "**/";
    content += name;
    content += '\n';
  }
  WriteFile(content);
}

#include "orx/TestFolder.h"

#include <iomanip>
#include <sstream>
#include <system_error>

#include <boost/regex.hpp>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "orx/TestFile.h"

namespace fs = std::filesystem;

namespace {

// Lives as long as the process, so folder numbers keep growing across tests
// and two folders made in one second never share a name.
std::atomic<int32_t> folderCounter{1};

constexpr const char kStampFormat[] = "%Y%m%d-%H%M%S";
// Directory names come from outside the process: Boost's matcher keeps its
// state on the heap (std::regex of libstdc++ recurses once per character).
constexpr const char kStampPattern[] =
    "20[2-9][0-9][0-1][0-9][0-3][0-9]-[0-2][0-9][0-5][0-9][0-5][0-9]";

std::string formatLocal(time_t when, const char* format) {
  struct tm local {};
  localtime_r(&when, &local);
  std::ostringstream out;
  out << std::put_time(&local, format);
  return out.str();
}

bool isDirectoryEntry(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_type type = entry.symlink_status(ec).type();
  if (ec) throw fs::filesystem_error("status", entry.path(), ec);
  if (type == fs::file_type::directory) return true;
  if (type != fs::file_type::symlink && type != fs::file_type::none &&
      type != fs::file_type::unknown)
    return false;
  // Follows the link, as a link to an old test folder is one too.
  const fs::file_status target = fs::status(entry.path(), ec);
  return !ec && fs::is_directory(target);
}

}  // namespace

TestFolder::TestFolder(int32_t id, const DiskWriteTestParams& params) : id_(id), params_(params) {
  const std::string stamp = getCurrentFolderTimestamp();
  const int32_t number = folderCounter.fetch_add(1);
  folderPath_ =
      params_.path / (std::string(kTestFolderPrefix) + "-" + stamp + "-" + std::to_string(number));
}

std::shared_ptr<TestFile> TestFolder::createNextFile() {
  // A negative count (refused by the holder) must still hand out nothing.
  const uint64_t count = params_.fileCount > 0 ? static_cast<uint64_t>(params_.fileCount) : 0;
  if (handedOut_.load() >= count) {
    exhausted_.store(true);
    return nullptr;
  }
  const uint64_t number = handedOut_.fetch_add(1) + 1;
  if (number > count) {
    handedOut_.fetch_sub(1);
    exhausted_.store(true);
    return nullptr;
  }
  const std::string name = "test" + std::to_string(id_) + "-file" + std::to_string(number) + ".tmp";
  return std::make_shared<TestFile>(folderPath_ / name, params_.fileSize, params_.unbuffered,
                                    makeHandle_);
}

int32_t TestFolder::findOldFolders(std::set<fs::path>& found) const {
  return findOldTestFolders(params_.path, kTestFolderPrefix, 3, found);
}

int32_t findOldTestFolders(const fs::path& base, const std::string& prefix, int32_t yearsBack,
                           std::set<fs::path>& found) {
  return findOldTestFoldersAt(base, prefix, yearsBack, found, time(nullptr));
}

int32_t findOldTestFoldersAt(const fs::path& base, const std::string& prefix, int32_t yearsBack,
                             std::set<fs::path>& found, time_t now) {
  std::error_code ec;
  if (!fs::is_directory(base, ec)) {
    LogDebug(LogCategory::kFiles, "TEST_FOLDER: Error: Invalid base directory: %s", base.c_str());
    return -1;
  }
  struct tm local {};
  localtime_r(&now, &local);
  const int32_t year = local.tm_year + 1900 - 2000;
  std::string years;
  for (int32_t back = 0; back <= yearsBack; ++back) {
    if (!years.empty()) years += "|";
    years += std::to_string(year - back);
  }
  const boost::regex pattern(
      "^" + prefix + "-20(" + years +
          ")[0-1][0-9][0-3][0-9]-[0-2][0-9][0-5][0-9][0-5][0-9]-[0-9]{1,10}$",
      boost::regex::ECMAScript);
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
      if (!isDirectoryEntry(entry)) continue;
      const std::string name = entry.path().filename().native();
      if (boost::regex_match(name, pattern)) found.insert(base / name);
    }
  } catch (const fs::filesystem_error& error) {
    LogDebug(LogCategory::kFiles, "TEST_FOLDER: Error: %s", error.what());
    return -1;
  }
  return 0;
}

int64_t getTestFolderAgeSeconds(const fs::path& path) {
  return getTestFolderAgeSecondsAt(path, time(nullptr));
}

int64_t getTestFolderAgeSecondsAt(const fs::path& path, time_t now) {
  const std::string name = path.filename().native();
  if (name.empty()) return 0;
  const std::string stamp = extractFolderTimestamp(name);
  if (stamp.empty()) return 0;
  const int64_t a = parseFolderTimestamp(stamp);
  const int64_t b = parseFolderTimestamp(formatFolderTimestamp(now));
  return (b - a) / 1000000000;
}

std::string extractFolderTimestamp(const std::string& name) {
  static const boost::regex pattern(kStampPattern, boost::regex::ECMAScript);
  boost::smatch match;
  if (!boost::regex_search(name, match, pattern)) return "";
  return match.str(0);
}

int64_t parseFolderTimestamp(const std::string& stamp) {
  struct tm parsed {};
  std::istringstream in(stamp);
  in >> std::get_time(&parsed, kStampFormat);
  if (in.fail()) return 0;
  parsed.tm_isdst = 0;
  const time_t seconds = mktime(&parsed);
  if (seconds == static_cast<time_t>(-1)) return 0;
  return static_cast<int64_t>(seconds) * 1000000000;
}

std::string formatFolderTimestamp(time_t when) {
  return formatLocal(when, kStampFormat);
}

std::string formatDateTimeString(time_t when) {
  return formatLocal(when, "%Y-%m-%d %H:%M:%S");
}

std::string getCurrentFolderTimestamp() {
  return formatFolderTimestamp(time(nullptr));
}

std::string getCurrentDateTimeString() {
  return formatDateTimeString(time(nullptr));
}

std::string addThousandsSeparators(const std::string& number) {
  if (number.empty()) return number;
  const size_t dot = number.find('.');
  if (dot == 0) return number;
  const size_t k = dot == std::string::npos ? number.size() : dot;
  std::string out;
  size_t group = k % 3 == 0 ? 3 : k % 3;
  for (size_t i = 0; i < k;) {
    if (i != 0) out += ',';
    out.append(number, i, group);
    i += group;
    group = 3;
  }
  out.append(number, k, std::string::npos);
  return out;
}

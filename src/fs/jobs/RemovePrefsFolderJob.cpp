#include "fs/jobs/RemovePrefsFolderJob.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "logging/Log.h"

namespace {

// The items the agent itself keeps in a preferences folder.
constexpr const char* kAgentItems[] = {"IgnoreList", "StreamsList", "Streams", "tmp_files",
                                       "Archive"};

// A database file of the folder and its journals: the share id, then ".db"
// somewhere in the rest ("<id>.db", "<id>.7.db-wal", "<id>.files2.db").
bool IsDatabaseName(const std::string& name, const std::string& prefix) {
  if (prefix.empty() || name.size() <= prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  return name.find(".db", prefix.size()) != std::string::npos;
}

void LogFailure(const std::string& path, const std::error_code& error) {
  LogDebug(LogCategory::kFiles, "RemovePrefsFolderJob: Unable to remove prefs folder %s - %s",
           path.c_str(), error.message().c_str());
}

}  // namespace

RemovePrefsFolderJob::RemovePrefsFolderJob(std::string prefsPath, std::string rootPath,
                                           std::string dbPrefix)
    : prefsPath_(std::move(prefsPath)),
      rootPath_(std::move(rootPath)),
      dbPrefix_(std::move(dbPrefix)) {
  LogDebug(LogCategory::kFiles, "RemovePrefsFolderJob: Start");
}

bool RemovePrefsFolderJob::IsStrictlyInside(const std::string& path, const std::string& root) {
  namespace fs = std::filesystem;
  if (path.empty() || root.empty()) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  std::error_code error;
  const fs::path canonicalRoot = fs::canonical(root, error);
  if (error) return false;
  // The folder's own name is taken as it is: a link there was refused above.
  const fs::path given = fs::path(path).lexically_normal();
  const fs::path name = given.has_filename() ? given.filename() : given.parent_path().filename();
  const fs::path parent =
      given.has_filename() ? given.parent_path() : given.parent_path().parent_path();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path canonicalParent = fs::canonical(parent, error);
  if (error) return false;
  const std::string full = (canonicalParent / name).string();
  const std::string base = canonicalRoot.string();
  const std::string prefix = base == "/" ? base : base + "/";
  return full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0;
}

bool RemovePrefsFolderJob::Execute() {
  LogDebug(LogCategory::kFiles, "RemovePrefsFolderJob: Removing %s", prefsPath_.c_str());
  struct stat info {};
  if (lstat(prefsPath_.c_str(), &info) != 0) {
    LogFailure(prefsPath_, std::error_code(errno, std::generic_category()));
    return true;
  }
  if (!S_ISDIR(info.st_mode)) {
    // A link or a file in its place is not the agent's to follow or delete.
    LogFailure(prefsPath_, std::make_error_code(std::errc::not_a_directory));
    return true;
  }
  if (!IsStrictlyInside(prefsPath_, rootPath_)) {
    RemoveAgentItems();
    return true;
  }
  std::error_code error;
  std::filesystem::remove_all(prefsPath_, error);
  if (error) LogFailure(prefsPath_, error);
  return true;
}

void RemovePrefsFolderJob::RemoveAgentItems() {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<fs::path> items;
  fs::directory_iterator it(prefsPath_, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    bool ours = IsDatabaseName(name, dbPrefix_);
    for (const char* agentItem : kAgentItems) ours = ours || name == agentItem;
    if (ours) items.push_back(it->path());
  }
  if (error) {
    LogFailure(prefsPath_, error);
    return;
  }
  for (const fs::path& item : items) {
    // remove_all deletes a link itself, never what it points at.
    std::error_code removeError;
    fs::remove_all(item, removeError);
    if (removeError) LogFailure(item.string(), removeError);
  }
  // The folder goes only when the user kept nothing else in it.
  if (fs::is_empty(prefsPath_, error) && !error) fs::remove(prefsPath_, error);
  if (error) LogFailure(prefsPath_, error);
}

bool RemovePrefsFolderJob::Complete() {
  LogDebug(LogCategory::kFiles, "RemovePrefsFolderJob: End");
  return true;
}

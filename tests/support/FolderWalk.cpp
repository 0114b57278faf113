/*
 * Walks the tree depth first without following links and hands the regular files to the callback;
 * an entry that fails lstat is skipped but turns the result false.
 */
#include "support/FolderWalk.h"

#include <filesystem>
#include <system_error>

bool ForEachRegularFile(const std::string& folder,
                        const std::function<void(const std::string&, const struct stat&)>& each) {
  namespace fs = std::filesystem;
  bool whole = true;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = it->path().lexically_relative(folder).string();
    if (it.depth() == 0 && relative == ".sync") {
      // Must come before the increment, which would otherwise descend. A deeper "a/.sync" is
      // walked normally.
      it.disable_recursion_pending();
      continue;
    }
    struct stat status {};
    if (lstat(it->path().c_str(), &status) != 0) {
      whole = false;
      continue;
    }
    if (S_ISREG(status.st_mode)) each(relative, status);
  }
  return whole && !error;
}

#include "fs/util/NormalizePath.h"

#include "util/posix/PosixUtil.h"

namespace {

// "/" stays "/".
void StripTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

std::string NormalizePath(const std::string& path) {
  if (IsCloudPath(path)) {
    std::string cloud = path;
    StripTrailingSlashes(cloud);
    return cloud;
  }
  return CanonicalLocalPath(path, false);
}

std::string CanonicalLocalPath(const std::string& path, bool keepAsIs) {
  std::string collapsed;
  collapsed.reserve(path.size());
  for (char c : path) {
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  }
  // Trailing separators go before the system resolves the path, so that a
  // file named with a "/" after it is not mistaken for a missing path.
  StripTrailingSlashes(collapsed);
  if (collapsed.empty()) return path;
  // Every link is resolved, so that the result names none a further look
  // could follow, but for one another user could swap: the result then keeps
  // it (RealPath), for a walk that follows no link to refuse.
  std::string canonical = RealPath(collapsed.c_str(), keepAsIs);
  if (canonical.empty()) return path;
  StripTrailingSlashes(canonical);
  return canonical;
}

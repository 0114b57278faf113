#include "fs/util/NormalizePath.h"

#include "util/posix/PosixUtil.h"

namespace {

void StripTrailingSlashes(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
}

}  // namespace

std::string NormalizePath(const std::string& path) {
  if (IsCloudPath(path)) {
    std::string cloud = path;
    StripTrailingSlashes(cloud);
    return cloud;
  }
  std::string collapsed;
  collapsed.reserve(path.size());
  for (char c : path) {
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  }
  StripTrailingSlashes(collapsed);
  if (collapsed.empty()) return path;
  // realpath() has resolved every link, so the result names no link that a
  // further look could follow.
  std::string resolved = RealPath(collapsed.c_str(), false);
  if (resolved.empty()) return path;
  if (resolved.size() > 1) StripTrailingSlashes(resolved);
  return resolved;
}

#include "fs/posix/FSBridgeImpl.h"

#include <utility>

#include "util/posix/PosixUtil.h"

namespace {

void StripTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace

FSBridgeImpl::FSBridgeImpl(int32_t kind, std::string rootPath)
    : kind_(kind), rootPath_(std::move(rootPath)) {}

// Trailing separators go before the system resolves the path, so that a file
// named with a "/" after it is not mistaken for a missing path.
std::string FSBridgeImpl::GetCanonicalPath(const std::string& path, bool keepAsIs) const {
  std::string collapsed;
  collapsed.reserve(path.size());
  for (char c : path) {
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  }
  StripTrailingSlashes(collapsed);
  if (collapsed.empty()) return path;
  std::string canonical = RealPath(collapsed.c_str(), keepAsIs);
  if (canonical.empty()) return path;
  StripTrailingSlashes(canonical);
  return canonical;
}

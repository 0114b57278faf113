#include "util/PathRelation.h"

#include <cstring>

#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/posix/PosixUtil.h"

namespace {

bool IsTextSubPath(std::string_view parent, std::string_view path) {
  return parent.size() < path.size() && path.substr(0, parent.size()) == parent &&
         path[parent.size()] == '/';
}

// The two paths as component lists, made absolute the way check asks; false
// when a path cannot be resolved for an access check.
bool ToComparablePaths(const char* parent, const char* path, PathCheck check, PathVector& parentOut,
                       PathVector& pathOut) {
  if (check == PathCheck::kText) {
    parentOut = MakeAbsolutePathVector(parent, '/');
    pathOut = MakeAbsolutePathVector(path, '/');
    return true;
  }
  std::string resolvedParent;
  std::string resolvedPath;
  if (!ResolveCanonicalPath(parent, resolvedParent) || !ResolveCanonicalPath(path, resolvedPath)) {
    return false;
  }
  parentOut = PathVector::FromString(resolvedParent, '/');
  pathOut = PathVector::FromString(resolvedPath, '/');
  return true;
}

}  // namespace

bool IsSubPath(std::string_view parent, std::string_view path, PathCheck check) {
  if (check == PathCheck::kText) return IsTextSubPath(parent, path);
  std::string resolvedParent;
  std::string resolvedPath;
  if (!ResolveCanonicalPath(parent, resolvedParent) || !ResolveCanonicalPath(path, resolvedPath)) {
    return false;
  }
  if (resolvedParent == "/") return resolvedPath != "/";
  return IsTextSubPath(resolvedParent, resolvedPath);
}

std::string_view GetRelativePathView(std::string_view path, std::string_view parent) {
  const size_t length = parent.size();
  if (path.size() == length) return std::string_view();
  ASSERT_OR_REPORT(path.size() > length + 1);
  ASSERT_OR_REPORT(path.size() > length && path[length] == '/');
  return path.size() > length + 1 ? path.substr(length + 1) : std::string_view();
}

std::string GetRelativePath(std::string_view path, std::string_view parent) {
  const std::string_view relative = GetRelativePathView(path, parent);
  return std::string(relative.substr(0, relative.find('\0')));
}

bool PathStartsWith(const char* parent, const char* path, PathCheck check) {
  PathVector parentPath;
  PathVector childPath;
  return ToComparablePaths(parent, path, check, parentPath, childPath) &&
         parentPath.IsAncestorOf(childPath);
}

bool PathCompare(const char* parent, const char* path, PathCheck check) {
  PathVector parentPath;
  PathVector childPath;
  return ToComparablePaths(parent, path, check, parentPath, childPath) &&
         (parentPath == childPath || parentPath.IsAncestorOf(childPath));
}

bool IsSamePath(const char* first, const char* second) {
  return ResolveRealPath(first, false) == ResolveRealPath(second, false);
}

#include "core/PathAccess.h"

#include <cstdlib>
#include <memory>

#include "fs/util/OsFile.h"
#include "fs/util/PathVector.h"
#include "util/PathUtil.h"
#include "util/posix/PosixUtil.h"

namespace {

struct FreeDeleter {
  void operator()(char* text) const { free(text); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

std::string Combine(const std::string& directory, const std::string& name) {
  const HeapText joined(PathCombineAlloc(directory.c_str(), name.c_str()));
  return joined != nullptr ? std::string(joined.get()) : std::string();
}

// A missing current directory leaves the relative path as it is; resolving
// it then fails, which refuses it wherever a policy decides.
std::string FullPath(const std::string& root, const std::string& path) {
  if (IsAbsolutePath(path.c_str())) return path;
  if (!root.empty()) return Combine(root, path);
  const HeapText current(GetCurrentDirectory());
  return Combine(current != nullptr ? current.get() : "", path);
}

// A path resolved to its canonical form, as components.
struct CanonicalPath {
  bool resolved = false;
  std::string text;
  PathVector components;

  explicit CanonicalPath(const std::string& path) {
    resolved = ResolveCanonicalPath(path, text);
    if (resolved) components = PathVector::FromString(text, '/');
  }
  bool IsFolder() const { return resolved && OsFile::IsDirectory(text.c_str()); }
};

// parent equals path or lies above it.
bool Contains(const CanonicalPath& parent, const CanonicalPath& path) {
  return parent.resolved && path.resolved &&
         (parent.components == path.components || parent.components.IsAncestorOf(path.components));
}

// The whitelist's verdict: true or false once an entry is a folder, empty
// when none is and the whitelist has no say.
int WhitelistVerdict(const std::string& root, const std::vector<std::string>& whitelist,
                     const CanonicalPath& full, int32_t mode) {
  bool counted = false;
  for (const std::string& entry : whitelist) {
    const CanonicalPath allowed(Combine(root, entry));
    if (!allowed.IsFolder()) continue;
    counted = true;
    if (Contains(allowed, full)) return 1;
    if (mode == kPathAccessBrowse && Contains(full, allowed)) return 1;
  }
  return counted ? 0 : -1;
}

bool CheckBelowRoot(const CanonicalPath& root, const CanonicalPath& full, int32_t mode) {
  if (!full.resolved) return false;
  const PathVector& path = full.components;
  switch (mode) {
    case kPathAccessUse:
    case kPathAccessBrowse:
      return root.components.IsAncestorOf(path);
    case kPathAccessCreate: {
      if (path.Size() < 2) return false;
      const PathVector parent = PathVector::FromString(path.Join(path.Size() - 1), '/');
      if (!root.components.IsAncestorOf(parent)) return false;
      // The folder right below the root must be there already: the new
      // folder may go deeper, but never makes a first-level folder.
      const std::string firstLevel = path.Join(root.components.Size() + 1);
      return OsFile::IsDirectory(firstLevel.c_str());
    }
  }
  return false;
}

}  // namespace

bool CheckPathAccess(const std::string& root, int32_t policy,
                     const std::vector<std::string>& whitelist, const std::string& path,
                     int32_t mode, std::string* canonical) {
  const std::string fullPath = FullPath(root, path);
  const CanonicalPath full(fullPath);
  if (canonical != nullptr) {
    const std::string text = full.resolved ? full.text : RealPath(fullPath.c_str(), false);
    if (!text.empty()) *canonical = text;
  }

  const int verdict = WhitelistVerdict(root, whitelist, full, mode);
  if (verdict >= 0) return verdict == 1;
  if (root.empty()) return true;

  const CanonicalPath rootPath(root);
  if (!rootPath.IsFolder()) return false;
  if (mode == kPathAccessBrowse && Contains(full, rootPath)) return true;
  switch (policy) {
    case kRootPolicyAll:
      return Contains(rootPath, full);
    case kRootPolicyBelowRoot:
      return CheckBelowRoot(rootPath, full, mode);
  }
  return false;
}

std::string AppendPathComponent(const std::string& directory, const std::string& name) {
  if (directory.empty()) return "/" + name;
  if (directory == "/" || directory == "\\") return directory + name;
  const char separator = directory[0] == '\\' ? '\\' : '/';
  return directory + separator + name;
}

std::string AppendPathComponent(const std::string& directory, const char* name) {
  return AppendPathComponent(directory, std::string(name != nullptr ? name : ""));
}

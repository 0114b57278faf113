#include <cstdint>
#include <string>

#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/util/NormalizePath.h"
#include "orx/ManagedClient.h"
#include "util/PathMacros.h"
#include "util/posix/PosixUtil.h"

namespace {

// Macros expanded, normalised, then every link resolved as far as the path
// exists, so that a link inside a directory cannot stand for a place outside
// it. Empty when the path cannot be resolved.
std::string ResolvedForAccess(const std::string& path) {
  const std::string normal = NormalizePath(ReplacePathMacros(path, {}));
  std::string resolved;
  if (!ResolveCanonicalPath(normal, resolved)) return std::string();
  return resolved;
}

}  // namespace

bool ManagedClient::IsRestrictedAccess() const {
  return runContext_ && runContext_->settings &&
         runContext_->settings->GetBool(TransferSettings::kMcRestrictedAccess);
}

const char* ManagedClient::LocalPathProblem(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "Invalid path: it holds a NUL character";
  if (path.empty() || path.front() != '/') return "Invalid path: it is not absolute";
  return nullptr;
}

bool ManagedClient::IsPathAllowed(const std::string& path) {
  if (path.empty()) return false;
  const PathMacroMap macros = PathMacros::Build({});
  auto storage = macros.find("%FOLDERS_STORAGE%");
  if (storage == macros.end() || storage->second.empty()) return false;
  const std::string root = ResolvedForAccess(storage->second);
  const std::string resolved = ResolvedForAccess(path);
  if (root.empty() || resolved.empty()) return false;
  if (resolved == root) return true;
  if (root == "/") return true;
  return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
         resolved[root.size()] == '/';
}

#include <charconv>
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

BaseTransfer* ManagedClient::GetTransferByJobId(const std::string& jobId) const {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || jobId.empty()) return nullptr;
  uint64_t id = 0;
  const char* end = jobId.data() + jobId.size();
  auto [stop, error] = std::from_chars(jobId.data(), end, id);
  if (error != std::errc() || stop != end) return nullptr;
  return manager->GetTransferByJobId(id);
}

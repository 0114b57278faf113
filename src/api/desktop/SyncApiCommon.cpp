#include "api/desktop/SyncApiCommon.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "cloud/util/CloudPath.h"
#include "core/PathAccess.h"
#include "core/SyncManager.h"
#include "util/BencEntity.h"
#include "util/ParseUtil.h"
#include "util/linux/LinkFreeWalk.h"

namespace SyncApiCommon {

void SetJsonReply(std::string& body, const BencEntity& value, std::string& contentType) {
  contentType = "application/json; charset=utf-8";
  body = value.ToJson();
}

int32_t GetBoolParam(const char* key, const BencEntity& params, bool* value) {
  const BencEntity* found = params.Find(key);
  if (found == nullptr) return kAbsent;
  switch (found->GetKind()) {
    case BENC_INT:
    case BENC_BIGINT:
    case BENC_BOOL:
      *value = found->GetBool(false);
      return kRead;
    default:
      break;
  }
  if (!found->IsString()) return kWrongType;
  const std::string text = found->GetString();
  if (strcasecmp(text.c_str(), "true") == 0 || text == "1") {
    *value = true;
    return kRead;
  }
  if (strcasecmp(text.c_str(), "false") == 0 || text == "0") {
    *value = false;
    return kRead;
  }
  return kBadText;
}

int32_t GetInt64Param(const char* key, const BencEntity& params, int64_t* value) {
  const BencEntity* found = params.Find(key);
  if (found == nullptr) return kAbsent;
  if (found->IsInteger()) {
    *value = found->GetInt64(0);
    return kRead;
  }
  if (!found->IsString()) return kWrongType;
  const std::string text = found->GetString();
  if (text.empty()) return kBadText;
  errno = 0;
  char* end = nullptr;
  const long long parsed = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return kBadText;
  *value = parsed;
  return kRead;
}

bool ReadUnsigned(const std::string& text, uint64_t* out) {
  const size_t first = text.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos || text[first] == '-') return false;
  return ParseUInt64(text.c_str(), out) == kParseNumberOk;
}

std::string ErrorCodeReply(int64_t code) {
  BencEntity reply(BENC_DICT);
  reply.InsertInt64("error", code);
  return reply.ToJson();
}

void MarkStateDirty() {
  if (SyncManager* manager = SyncManager::Instance()) manager->MarkConfigDirty();
}

bool IsLocalPathAllowed(const std::string& path) {
  if (CloudPath::IsCloudPath(path)) return true;
  const SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || path.empty() || path[0] != '/') return false;
  const int entry = OpenLinkFreeEntry(path);
  if (entry < 0) return false;
  CloseLinkFreeDirectory(entry);
  return manager->CheckPathAccess(path, kPathAccessUse);
}

bool AreFilePathsAllowed(const BencEntity& files, std::string* refused) {
  for (const auto& [path, value] : files.GetMapUnchecked()) {
    if (IsLocalPathAllowed(path)) continue;
    if (refused != nullptr) *refused = path;
    return false;
  }
  return true;
}

}  // namespace SyncApiCommon

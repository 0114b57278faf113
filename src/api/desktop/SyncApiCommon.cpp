#include "api/desktop/SyncApiCommon.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "util/BencEntity.h"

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

}  // namespace SyncApiCommon

#include "gui/webui/JSApiHelpers.h"

#include <string>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/NumberText.h"
#include "util/ParseUtil.h"

const std::string* JSApiTextParam(const BencodedDict& params, const char* name) {
  const BencEntity* value = params.Find(name);
  return value != nullptr && value->IsString() ? &value->GetStringRef() : nullptr;
}

bool JSApiBoolParam(const BencodedDict& params, const char* name, bool fallback) {
  const std::string* text = JSApiTextParam(params, name);
  return text == nullptr ? fallback : ParseBoolString(text->c_str());
}

bool JSApiGlobalBool(uint32_t key) {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr && manager->GetRunContext()->settings->GetBool(key);
}

BaseTransfer* FindTransferForRequest(const BencodedDict& params) {
  if (!CoreLock::IsHeld()) ASSERT_FAILED();
  SyncManager* manager = SyncManager::Instance();
  const BencEntity* idValue = params.Find("id");
  uint64_t id = 0;
  if (manager == nullptr || idValue == nullptr || !idValue->IsString() ||
      ParseUInt64(idValue->GetString().c_str(), &id) != kParseNumberOk || id == 0) {
    return nullptr;
  }
  const BencEntity* isFolder = params.Find("isfolder");
  if (isFolder != nullptr && isFolder->IsString() &&
      !ParseBoolString(isFolder->GetString().c_str())) {
    for (BaseTransfer* job : manager->GetTransferJobs()) {
      if (job->transferId == id) return job;
    }
    return nullptr;
  }
  return manager->FindTransferPosition(id, nullptr);
}

BaseTransfer* FindAnyTransferForRequest(const BencodedDict& params) {
  if (!CoreLock::IsHeld()) ASSERT_FAILED();
  SyncManager* manager = SyncManager::Instance();
  const std::string* text = JSApiTextParam(params, "id");
  uint64_t id = 0;
  if (manager == nullptr || text == nullptr || ParseUInt64(text->c_str(), &id) != kParseNumberOk ||
      id == 0) {
    return nullptr;
  }
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    if (transfer->transferId == id) return transfer;
  }
  return nullptr;
}

bool JSApiParseRate(const std::string& text, int32_t& rate) {
  int64_t value = 0;
  if (ParseInt64(text.c_str(), &value) != kParseNumberOk) return false;
  if (value < 1 && value != -1) return false;
  if (value > INT32_MAX) return false;
  rate = static_cast<int32_t>(value);
  return true;
}

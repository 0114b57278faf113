#include "gui/webui/desktop/SyncJSApi.h"

#include <memory>

#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/ConsentFreeActions.h"
#include "util/BencEntity.h"

namespace {

bool IsConsentFree(const std::string& name) { return ConsentFreeActions().count(name) != 0; }

}  // namespace

SyncJSApi::SyncJSApi() {
  Register("userlang", &SyncJSApi::ApiUserLang);
  Register("licenseagreed", &SyncJSApi::ApiLicenseAgreed);
  Register("setlicenseagreed", &SyncJSApi::ApiSetLicenseAgreed);
  Register("setcredentials", &SyncJSApi::ApiSetCredentials);
  Register("setuserlang", &SyncJSApi::ApiSetUserLang);
  Register("createtempfolder", &SyncJSApi::ApiCreateTempFolder);
  Register("checkforupdate", &SyncJSApi::ApiCheckForUpdate);
  Register("setemail", &SyncJSApi::ApiSetEmail);
  Register("isemailset", &SyncJSApi::ApiIsEmailSet);
  Register("isportfree", &SyncJSApi::ApiIsPortFree);
  Register("getsyncfolders", &SyncJSApi::ApiGetSyncFolders);
}

SyncJSApi::~SyncJSApi() = default;

std::string SyncJSApi::Text(const BencodedDict& params, const char* key) {
  const std::string* text = JSApiTextParam(params, key);
  return text != nullptr ? *text : std::string();
}

uint32_t SyncJSApi::CallAction(const std::string& name, const BencodedDict& params,
                               BencodedDict& reply, SyncApiActionSource source) {
  if (!IsUserTermsAccepted() && !IsConsentFree(name)) return Refuse(reply, kNeedConsentError);
  return BaseJSApi::CallAction(name, params, reply, source);
}

void SyncJSApi::ProcessCalls(const std::vector<std::shared_ptr<JSApiCallContext>>& calls) {
  if (IsUserTermsAccepted()) {
    BaseJSApi::ProcessCalls(calls);
    return;
  }
  std::vector<std::shared_ptr<JSApiCallContext>> allowed;
  for (const std::shared_ptr<JSApiCallContext>& call : calls) {
    if (IsConsentFree(call->action)) {
      allowed.push_back(call);
      continue;
    }
    call->reply.InsertString("error", kNeedConsentError);
    call->reply.InsertInt("status", 500);
    call->BuildResponse();
  }
  BaseJSApi::ProcessCalls(allowed);
}

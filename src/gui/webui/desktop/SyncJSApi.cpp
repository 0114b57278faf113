#include "gui/webui/desktop/SyncJSApi.h"

#include <memory>

#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/ConsentFreeActions.h"
#include "util/BencEntity.h"

namespace {

bool IsConsentFree(const std::string& name) {
  return ConsentFreeActions().count(name) != 0;
}

}  // namespace

SyncJSApi::SyncJSApi() {
  Register("userlang", &SyncJSApi::ApiUserLang);
  Register("licenseagreed", &SyncJSApi::ApiLicenseAgreed);
  Register("setlicenseagreed", &SyncJSApi::ApiSetLicenseAgreed);
  Register("setcredentials", &SyncJSApi::ApiSetCredentials);
  Register("setuserlang", &SyncJSApi::ApiSetUserLang);
  Register("addsyncfolder", &SyncJSApi::ApiAddSyncFolder);
  Register("getsuggestedpath", &SyncJSApi::ApiGetSuggestedPath);
  Register("createtempfolder", &SyncJSApi::ApiCreateTempFolder);
  Register("getfoldersstoragepath", &SyncJSApi::ApiGetFoldersStoragePath);
  Register("setfoldersstoragepath", &SyncJSApi::ApiSetFoldersStoragePath);
  Register("checknewversion", &SyncJSApi::ApiCheckNewVersion);
  Register("setsettings", &SyncJSApi::ApiSetSettings);
  Register("removefolder", &SyncJSApi::ApiRemoveFolder);
  Register("secret", &SyncJSApi::ApiSecret);
  Register("folderpref", &SyncJSApi::ApiFolderPref);
  Register("setfolderpref", &SyncJSApi::ApiSetFolderPref);
  Register("knownhosts", &SyncJSApi::ApiKnownHosts);
  Register("setknownhosts", &SyncJSApi::ApiSetKnownHosts);
  Register("updatepath", &SyncJSApi::ApiUpdatePath);
  Register("queue", &SyncJSApi::ApiQueue);
  Register("getarchivefilepath", &SyncJSApi::ApiGetArchiveFilePath);
  Register("advancedsettings", &SyncJSApi::ApiAdvancedSettings);
  Register("setadvancedsettings", &SyncJSApi::ApiSetAdvancedSettings);
  Register("logpath", &SyncJSApi::ApiLogPath);
  Register("checkforupdate", &SyncJSApi::ApiCheckForUpdate);
  Register("deletepath", &SyncJSApi::ApiDeletePath);
  Register("sendfeedback", &SyncJSApi::ApiSendFeedback);
  Register("sendstat", &SyncJSApi::ApiSendStat);
  Register("setemail", &SyncJSApi::ApiSetEmail);
  Register("isemailset", &SyncJSApi::ApiIsEmailSet);
  Register("setfilemode", &SyncJSApi::ApiSetFileMode);
  Register("isportfree", &SyncJSApi::ApiIsPortFree);
  Register("removepeer", &SyncJSApi::ApiRemovePeer);
  Register("getchartdata", &SyncJSApi::ApiGetChartData);
  Register("getsessionstats", &SyncJSApi::ApiGetSessionStats);
  Register("resetsessionstats", &SyncJSApi::ApiResetSessionStats);
  Register("getpeersstat", &SyncJSApi::ApiGetPeersStat);
  Register("getdisksinfo", &SyncJSApi::ApiGetDisksInfo);
  Register("getdiskchartdata", &SyncJSApi::ApiGetDiskChartData);
  Register("rescanfolder", &SyncJSApi::ApiRescanFolder);
  Register("getscheduler", &SyncJSApi::ApiGetScheduler);
  Register("getsyncfolders", &SyncJSApi::ApiGetSyncFolders);
  // This form adds to the common one only the shutting-down check that the
  // text form makes as well: their replies are the same.
  RegisterJson("getsyncfolders", &SyncJSApi::ApiGetSyncFoldersJson);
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

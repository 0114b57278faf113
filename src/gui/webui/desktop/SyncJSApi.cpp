/*
 * Puts the desktop page's actions on the BaseJSApi call table and holds back those that need the
 * user's consent. The constructor binds the action names to their handlers, with a ChangeSave
 * value for the text forms. Later calls come in by two routes, CallAction for one action and
 * ProcessCalls for a batch, and both test IsUserTermsAccepted and the consent-free names before
 * BaseJSApi gets the work. A held-back call is answered here and its handler does not run.
 */
#include "gui/webui/desktop/SyncJSApi.h"

#include <memory>

#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/ConsentFreeActions.h"
#include "util/BencEntity.h"

namespace {

// The set names the exceptions, so a newly registered action is held back before consent until its
// name is put into ConsentFreeActions.
bool IsConsentFree(const std::string& name) {
  return ConsentFreeActions().count(name) != 0;
}

}  // namespace

// The ChangeSave value has to fit what the handler changes: setsettings, addsyncfolder and
// resetsessionstats pass kKeepsBoth, plain readers pass kKeepsNothing, and so do some that act
// without changing a setting, such as rescanfolder.
SyncJSApi::SyncJSApi() {
  Register("userlang", &SyncJSApi::ApiUserLang, ChangeSave::kKeepsNothing);
  Register("licenseagreed", &SyncJSApi::ApiLicenseAgreed, ChangeSave::kKeepsNothing);
  Register("setlicenseagreed", &SyncJSApi::ApiSetLicenseAgreed, ChangeSave::kKeepsBoth);
  Register("setcredentials", &SyncJSApi::ApiSetCredentials, ChangeSave::kKeepsBoth);
  Register("setuserlang", &SyncJSApi::ApiSetUserLang, ChangeSave::kKeepsBoth);
  Register("addsyncfolder", &SyncJSApi::ApiAddSyncFolder, ChangeSave::kKeepsBoth);
  Register("getsuggestedpath", &SyncJSApi::ApiGetSuggestedPath, ChangeSave::kKeepsNothing);
  Register("createtempfolder", &SyncJSApi::ApiCreateTempFolder, ChangeSave::kKeepsNothing);
  Register("getfoldersstoragepath", &SyncJSApi::ApiGetFoldersStoragePath,
           ChangeSave::kKeepsNothing);
  Register("setfoldersstoragepath", &SyncJSApi::ApiSetFoldersStoragePath, ChangeSave::kKeepsBoth);
  Register("checknewversion", &SyncJSApi::ApiCheckNewVersion, ChangeSave::kKeepsNothing);
  Register("setsettings", &SyncJSApi::ApiSetSettings, ChangeSave::kKeepsBoth);
  Register("removefolder", &SyncJSApi::ApiRemoveFolder, ChangeSave::kKeepsBoth);
  Register("secret", &SyncJSApi::ApiSecret, ChangeSave::kKeepsNothing);
  Register("folderpref", &SyncJSApi::ApiFolderPref, ChangeSave::kKeepsNothing);
  Register("setfolderpref", &SyncJSApi::ApiSetFolderPref, ChangeSave::kKeepsBoth);
  Register("knownhosts", &SyncJSApi::ApiKnownHosts, ChangeSave::kKeepsNothing);
  Register("setknownhosts", &SyncJSApi::ApiSetKnownHosts, ChangeSave::kKeepsBoth);
  Register("updatepath", &SyncJSApi::ApiUpdatePath, ChangeSave::kKeepsBoth);
  Register("queue", &SyncJSApi::ApiQueue, ChangeSave::kKeepsNothing);
  Register("getarchivefilepath", &SyncJSApi::ApiGetArchiveFilePath, ChangeSave::kKeepsNothing);
  Register("advancedsettings", &SyncJSApi::ApiAdvancedSettings, ChangeSave::kKeepsNothing);
  Register("setadvancedsettings", &SyncJSApi::ApiSetAdvancedSettings, ChangeSave::kKeepsBoth);
  Register("logpath", &SyncJSApi::ApiLogPath, ChangeSave::kKeepsNothing);
  Register("checkforupdate", &SyncJSApi::ApiCheckForUpdate, ChangeSave::kKeepsNothing);
  Register("deletepath", &SyncJSApi::ApiDeletePath, ChangeSave::kKeepsNothing);
  Register("sendfeedback", &SyncJSApi::ApiSendFeedback, ChangeSave::kKeepsNothing);
  Register("sendstat", &SyncJSApi::ApiSendStat, ChangeSave::kKeepsNothing);
  Register("setemail", &SyncJSApi::ApiSetEmail, ChangeSave::kKeepsBoth);
  Register("isemailset", &SyncJSApi::ApiIsEmailSet, ChangeSave::kKeepsNothing);
  Register("setfilemode", &SyncJSApi::ApiSetFileMode, ChangeSave::kKeepsBoth);
  Register("isportfree", &SyncJSApi::ApiIsPortFree, ChangeSave::kKeepsNothing);
  Register("removepeer", &SyncJSApi::ApiRemovePeer, ChangeSave::kKeepsBoth);
  Register("getchartdata", &SyncJSApi::ApiGetChartData, ChangeSave::kKeepsNothing);
  Register("getsessionstats", &SyncJSApi::ApiGetSessionStats, ChangeSave::kKeepsNothing);
  Register("resetsessionstats", &SyncJSApi::ApiResetSessionStats, ChangeSave::kKeepsBoth);
  Register("getpeersstat", &SyncJSApi::ApiGetPeersStat, ChangeSave::kKeepsNothing);
  Register("getdisksinfo", &SyncJSApi::ApiGetDisksInfo, ChangeSave::kKeepsNothing);
  Register("getdiskchartdata", &SyncJSApi::ApiGetDiskChartData, ChangeSave::kKeepsNothing);
  Register("rescanfolder", &SyncJSApi::ApiRescanFolder, ChangeSave::kKeepsNothing);
  Register("getscheduler", &SyncJSApi::ApiGetScheduler, ChangeSave::kKeepsNothing);
  Register("getsyncfolders", &SyncJSApi::ApiGetSyncFolders, ChangeSave::kKeepsNothing);
  // This form adds to the common one only the shutting-down check that the
  // text form makes as well: their replies are the same.
  RegisterJson("getsyncfolders", &SyncJSApi::ApiGetSyncFoldersJson);
}

SyncJSApi::~SyncJSApi() = default;

// Missing and empty look the same in the result, so a handler that must tell them apart asks
// params.Find first.
std::string SyncJSApi::Text(const BencodedDict& params, const char* key) {
  const std::string* text = JSApiTextParam(params, key);
  return text != nullptr ? *text : std::string();
}

uint32_t SyncJSApi::CallAction(const std::string& name, const BencodedDict& params,
                               BencodedDict& reply, SyncApiActionSource source) {
  // The gate stands before the name is looked up in the table, so until consent even an unknown
  // name gets the consent error.
  if (!IsUserTermsAccepted() && !IsConsentFree(name)) return Refuse(reply, kNeedConsentError);
  return BaseJSApi::CallAction(name, params, reply, source);
}

// Consent is read once for the whole batch and the filter runs before any handler. A call that
// accepts the terms therefore does not free the other calls queued with it; they are refused and
// have to be sent again.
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
    // A refused call is answered on the spot and stays out of allowed, so it is not answered a
    // second time by the base class.
    call->reply.InsertString("error", kNeedConsentError);
    call->reply.InsertInt("status", 500);
    call->BuildResponse();
  }
  // The allowed calls keep their order from the batch; the list may be empty.
  BaseJSApi::ProcessCalls(allowed);
}

// The consent, credential and language actions of SyncJSApi.
#include <cctype>
#include <cstdlib>

#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "gui/desktop/WebUICredentials.h"
#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/ConsentFreeActions.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "lang/Languages.h"
#include "lang/SyncLocalization.h"
#include "util/BencEntity.h"
#include "util/NumberText.h"
#include "util/ParseUtil.h"

// Settings of the build (src/CMakeLists.txt).
extern const char kEulaUrl[];
extern const char kTosUrl[];
extern const char kPrivacyPolicyUrl[];

namespace {

// Compared for equality, so raising it voids earlier agreements: with 1 stored and 2 here,
// ApiLicenseAgreed reports usertermsagreed as false until the user agrees again.
constexpr int32_t kUserTermsVersion = 1;

// Reads the stored flag alone; whether a password exists is a separate question, answered by
// IsWebUIPasswordSet.
bool CredentialsSet() {
  return CoreSettings().is_webui_credentials_set.load() != 0;
}

// The version is stored for a refusal too, so it proves agreement only together with
// is_firstrun_window_shown. The campaign is used only when credentialsSet is true.
void StoreConsent(bool agree, int32_t campaign, bool credentialsSet) {
  CoreSettings().is_firstrun_window_shown.store(agree ? 1 : 0);
  CoreSettings().agreed_userterms_version.store(kUserTermsVersion);
  if (credentialsSet) {
    CoreSettings().is_webui_credentials_set.store(1);
    CoreSettings().campaign_code.store(campaign);
  }
  Settings::Save();
}

// A missing parameter is passed on as an empty text, leaving the verdict to SetWebUICredentials.
// "error" is in the reply on success as well; "message" appears only on failure.
SYNC_ERROR SetCredentialsFrom(const BencodedDict& params, BencodedDict& reply) {
  const auto text = [&params](const char* key) {
    const std::string* value = JSApiTextParam(params, key);
    return value != nullptr ? *value : std::string();
  };
  const SYNC_ERROR code = SetWebUICredentials(text("username"), text("oldpwd"), text("newpwd"));
  BencEntity* value = reply.InsertDict("value");
  value->InsertInt64("error", static_cast<int64_t>(code));
  if (code != SE_NO_ERROR) value->InsertString("message", SyncErrorToMessage(code));
  return code;
}

}  // namespace

uint32_t SyncJSApi::ApiUserLang(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  reply.InsertString("value", LanguageCodeFromId(CoreSettings().language.load()));
  return 200;
}

uint32_t SyncJSApi::ApiLicenseAgreed(const BencodedDict&, BencodedDict& reply,
                                     SyncApiActionSource source) {
  const bool shown = IsUserTermsAccepted();
  // The desktop page needs the shown flag and the current version; a web UI caller needs the
  // credentials flag as well. The same stored state can thus read as agreed for one and not for
  // the other.
  const bool agreed = shown &&
                      CoreSettings().agreed_userterms_version.load() == kUserTermsVersion &&
                      (source != kSyncApiSourceWebui || CredentialsSet());
  BencEntity* value = reply.InsertDict("value");
  value->InsertBool("allowemptypassword", IsEmptyPasswordAllowed());
  // Both names carry the same value.
  value->InsertBool("usertermsagreed", agreed);
  value->InsertBool("licenseagreed", agreed);
  value->InsertBool("passwordset", IsWebUIPasswordSet());
  value->InsertBool("iswebuicredentialsset", CredentialsSet());
  value->InsertBool("isfirstrunwindowshown", shown);
  value->InsertBool("iswebui", source == kSyncApiSourceWebui);
  if (shown)
    value->InsertInt("agreedusertermsversion", CoreSettings().agreed_userterms_version.load());
  value->InsertInt("currentusertermsversion", kUserTermsVersion);
  value->InsertString("eulaurl", kEulaUrl);
  value->InsertString("tosurl", kTosUrl);
  value->InsertString("privacypolicyurl", kPrivacyPolicyUrl);
  return 200;
}

uint32_t SyncJSApi::ApiSetLicenseAgreed(const BencodedDict& params, BencodedDict& reply,
                                        SyncApiActionSource source) {
  const bool webui = source == kSyncApiSourceWebui;
  // Consent that is already complete for this source cannot be given or withdrawn again, except in
  // debug mode, where the dialog can be repeated.
  if (IsUserTermsAccepted() && (!webui || CredentialsSet()) && !IsDebugMode() &&
      CoreSettings().agreed_userterms_version.load() == kUserTermsVersion) {
    return Refuse(reply, "User has already agreed to the user terms");
  }
  if (params.Find("value") == nullptr) return Refuse(reply, "'value' parameter is required");
  const bool agree = ParseBoolString(Text(params, "value").c_str());
  // Starts from the stored code, so a missing or malformed "cc" keeps it.
  int32_t campaign = CoreSettings().campaign_code.load();
  int64_t code = 0;
  if (params.Find("cc") != nullptr &&
      ParseInt64(Text(params, "cc").c_str(), &code) == kParseNumberOk) {
    campaign = static_cast<int32_t>(code);
  }
  if (webui && agree) {
    if (params.Find("username") != nullptr) {
      // Consent is stored only once the credentials were taken. On failure the status is still 200
      // and the page finds the code in "value".
      if (SetCredentialsFrom(params, reply) == SE_NO_ERROR) StoreConsent(true, campaign, true);
      return 200;
    }
    // Without a user name in the request, credentials set earlier will do: a stored name, with a
    // password or with empty passwords allowed.
    const std::string userName = WebUISettings().webui_username.Get();
    if (!userName.empty() && (IsWebUIPasswordSet() || IsEmptyPasswordAllowed())) {
      reply.InsertDict("value")->InsertInt64("error", 0);
      StoreConsent(true, campaign, true);
      return 200;
    }
    return Refuse(reply, "'username' parameter is required");
  }
  // A web UI call gets this far only when it refuses, and that refusal is not stored; a desktop
  // answer is stored either way.
  if (!webui) {
    reply.InsertDict("value")->InsertInt64("error", 0);
    StoreConsent(agree, campaign, false);
  }
  if (agree) return 200;
  // The stored answer comes first, as this asks the whole program to quit. Debug mode keeps it
  // running.
  if (!IsDebugMode()) RequestQuit(0, "the user terms were not accepted", false);
  reply.InsertString("error", "User doesn't agree with the user terms");
  return 200;
}

// Changes credentials without recording consent. The result is in "value"; the status is 200 even
// when they were refused.
uint32_t SyncJSApi::ApiSetCredentials(const BencodedDict& params, BencodedDict& reply,
                                      SyncApiActionSource source) {
  if (source != kSyncApiSourceWebui) return Refuse(reply, "Action is not available");
  if (params.Find("username") == nullptr) return Refuse(reply, "'username' parameter is required");
  SetCredentialsFrom(params, reply);
  return 200;
}

uint32_t SyncJSApi::ApiSetUserLang(const BencodedDict& params, BencodedDict& reply,
                                   SyncApiActionSource) {
  if (params.Find("value") == nullptr) return Refuse(reply, "'value' parameter is required");
  const std::string text = Text(params, "value");
  int32_t id = 0;
  // Takes a numeric id or a language code. "12" gives 12; "-1" wraps in strtoul and comes back as
  // -1 through the cast. The unsigned char cast is needed because isdigit is undefined for
  // negative char values. An empty text goes to the code lookup.
  if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
    id = static_cast<int32_t>(std::strtoul(text.c_str(), nullptr, 10));
  } else {
    id = LanguageIdFromCode(text);
  }
  CoreSettings().language.store(id);
  SyncLocalization::Load(id);
  return 200;
}

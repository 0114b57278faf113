#include "gui/webui/desktop/ConsentFreeActions.h"

#include "core/SettingsRecords.h"

const std::set<std::string>& ConsentFreeActions() {
  static const std::set<std::string> kActions = {
      "userlang", "getsysteminfo", "version", "getappinfo", "licenseagreed", "setlicenseagreed",
  };
  return kActions;
}

bool IsUserTermsAccepted() {
  return CoreSettings().is_firstrun_window_shown.load() != 0;
}

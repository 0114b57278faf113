#include "core/SettingsFilesError.h"

#include "core/ErrorInfo.h"
#include "util/FormatArgs.h"

namespace {

std::string SettingsFilesText(int systemError) {
  std::string text;
  FormatString(text, "%s. %s", SyncErrorToMessage(SE_SETTINGS_NO_ACCESS).c_str(),
               ErrorInfo::FromSystemError(systemError).ToString().c_str());
  return text;
}

}  // namespace

SettingsFilesError::SettingsFilesError(int systemError)
    : CoreError(kCode, SettingsFilesText(systemError), kDelaySeconds) {}

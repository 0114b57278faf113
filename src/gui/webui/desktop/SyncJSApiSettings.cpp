// The settings, update, log, schedule, feedback and statistics actions of
// SyncJSApi.
#include <mutex>

#include "core/ApplySettingsChange.h"
#include "core/CoreLock.h"
#include "core/SessionStatController.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/WebuiListen.h"
#include "feedback/FeedbackController.h"
#include "gui/SyncUIListener.h"
#include "gui/desktop/AutoUpdater.h"
#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "logging/LogGlobal.h"
#include "orx/BandwidthSchedule.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/NumberText.h"
#include "util/ParseUtil.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

// A switch of setsettings that is present: its text as a boolean.
bool SwitchParam(const BencodedDict& params, const char* key, bool* value) {
  const std::string* text = JSApiTextParam(params, key);
  if (text == nullptr) return false;
  *value = ParseBoolString(text->c_str());
  return true;
}

// A chart's "from" and "to": decimal text, 0 when absent or no number.
int64_t TimeParam(const BencodedDict& params, const char* key) {
  const std::string* text = JSApiTextParam(params, key);
  int64_t value = 0;
  if (text == nullptr || ParseInt64(text->c_str(), &value) != kParseNumberOk) return 0;
  return value;
}

// A chart kind from 0 to last; false when absent, no number or outside.
bool ChartKindParam(const BencodedDict& params, int64_t last, uint32_t* kind) {
  const std::string* text = JSApiTextParam(params, "type");
  int64_t value = 0;
  if (text == nullptr || ParseInt64(text->c_str(), &value) != kParseNumberOk || value < 0 ||
      value > last) {
    return false;
  }
  *kind = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

uint32_t SyncJSApi::ApiCheckNewVersion(const BencodedDict&, BencodedDict& reply,
                                       SyncApiActionSource) {
  if (CoreSettings().display_new_version.load() == 0) return 200;
  BencEntity* version = reply.InsertDict("version");
  version->InsertInt64("version", AutoUpdater::Instance().GetNewVersion());
  version->InsertString("url", AutoUpdater::Instance().GetDownloadUrl());
  return 200;
}

uint32_t SyncJSApi::ApiSetSettings(const BencodedDict& params, BencodedDict& reply,
                                   SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  CoreSettingsRecord& core = CoreSettings();
  if (const std::string* name = JSApiTextParam(params, "devicename"); name != nullptr) {
    manager->SetDeviceName(*name);
  }
  if (const std::string* text = JSApiTextParam(params, "listeningport"); text != nullptr) {
    int64_t port = 0;
    if (ParseInt64(text->c_str(), &port) == kParseNumberOk &&
        (port == 0 || (port >= 1025 && port <= 65535))) {
      core.bind_port.store(static_cast<int32_t>(port));
    }
  }
  BandwidthSchedule& schedule = manager->GetBandwidthSchedule();
  int32_t rate = 0;
  if (const std::string* text = JSApiTextParam(params, "dlrate"); text != nullptr) {
    if (!JSApiParseRate(*text, rate)) return Refuse(reply, "'dlrate' value is invalid");
    schedule.SetDownloadLimit(rate, BandwidthSchedule::kUser);
  }
  if (const std::string* text = JSApiTextParam(params, "ulrate"); text != nullptr) {
    if (!JSApiParseRate(*text, rate)) return Refuse(reply, "'ulrate' value is invalid");
    schedule.SetUploadLimit(rate, BandwidthSchedule::kUser);
  }
  bool on = false;
  if (SwitchParam(params, "portmapping", &on)) core.upnp.store(on ? 1 : 0);
  if (SwitchParam(params, "silent_update", &on)) core.silent_auto_updates.store(on ? 1 : 0);
  if (SwitchParam(params, "check_update", &on)) {
    core.check_update.store(on ? 1 : 0);
    SyncPlatformAPI::SetCheckUpdate(on);
  }
  if (SwitchParam(params, "display_new_version", &on)) core.display_new_version.store(on ? 1 : 0);
  if (SwitchParam(params, "show_notifications", &on)) {
    core.notify_complete.store(on ? 1 : 0);
    SyncUIListenerController::GetInstance()->SetNotificationsEnabled(on);
  }
  if (SwitchParam(params, "show_copy_key", &on)) core.show_copy_key.store(on ? 1 : 0);
  if (SwitchParam(params, "debug_logging", &on)) manager->SetDebugLogEnabled(on);
  if (SwitchParam(params, "webui_localhost", &on))
    WebuiListen::SetHost(on ? "127.0.0.1" : "0.0.0.0");
  if (const std::string* text = JSApiTextParam(params, "webui_port"); text != nullptr) {
    int64_t port = 0;
    if (ParseInt64(text->c_str(), &port) == kParseNumberOk && port >= 1 && port <= 65535) {
      WebuiListen::SetPort(static_cast<uint32_t>(port));
    }
  }
  ApplySettingsChange(false, true);
  return 200;
}

uint32_t SyncJSApi::ApiLogPath(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  std::string name = LogGetFileName();
  if (name.empty()) name = "sync.log";
  reply.InsertString("value", name[0] == '/' ? name : Settings::GetStorageFileRealPath(name));
  return 200;
}

uint32_t SyncJSApi::ApiGetScheduler(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  BandwidthSchedule& schedule = manager->GetBandwidthSchedule();
  BencEntity* value = reply.InsertDict("value");
  value->InsertBool("enabled", schedule.IsEnabled(BandwidthSchedule::kUser));
  schedule.SerializeRules(BandwidthSchedule::kUser, value->InsertList("rules")->AsList());
  return 200;
}

namespace {

// A flag given as text ("true", "1", ...) or as a boolean value.
bool FeedbackFlag(const BencodedDict& params, const char* textKey, const char* valueKey) {
  const BencEntity* value = params.Find(textKey);
  if (value != nullptr && value->IsString()) {
    return ParseBoolString(std::string(value->GetStringView()).c_str());
  }
  return params.GetBool(valueKey, false);
}

}  // namespace

uint32_t SyncJSApi::ApiSendFeedback(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource) {
  const std::string* email = JSApiTextParam(params, "email");
  if (email == nullptr) return Refuse(reply, "'email' parameter is required");
  const std::string* feedback = JSApiTextParam(params, "feedback");
  if (feedback == nullptr) return Refuse(reply, "'feedback' parameter is required");
  const std::string* issue = JSApiTextParam(params, "issue");
  const bool sendLogs = FeedbackFlag(params, "sendlogs", "sendlogs");
  const bool anonymous = FeedbackFlag(params, "anonymous", "anonymousstr");
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  if (FeedbackController* controller = FeedbackController::Current()) {
    controller->SendFeedback(*email, issue != nullptr ? *issue : std::string(), *feedback, sendLogs,
                             anonymous);
  }
  return 200;
}

uint32_t SyncJSApi::ApiSendStat(const BencodedDict& params, BencodedDict& reply,
                                SyncApiActionSource) {
  const std::string* name = JSApiTextParam(params, "eventname");
  if (name == nullptr || name->empty()) return Refuse(reply, "'eventname' parameter is required");
  const std::string* action = JSApiTextParam(params, "eventaction");
  if (action == nullptr || action->empty()) {
    return Refuse(reply, "'eventaction' parameter is required");
  }
  if (const std::string* extra = JSApiTextParam(params, "extra");
      extra != nullptr && !extra->empty() && !JsonToBenc(*extra).IsDict()) {
    return Refuse(reply, "'extra' parameter is not a valid JSON dictionary.");
  }
  // The usage statistics keep no events in this agent: a checked event goes
  // where it would with statistics switched off.
  return 200;
}

uint32_t SyncJSApi::ApiGetChartData(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource) {
  uint32_t kind = 0;
  if (!ChartKindParam(params, 3, &kind)) return Refuse(reply, "invalid chart type");
  std::lock_guard<std::recursive_mutex> lock(ApiMutex());
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  manager->GetSessionStatController().GetChartData(kind, reply.InsertList("value")->AsList(),
                                                   TimeParam(params, "from"),
                                                   TimeParam(params, "to"));
  return 200;
}

uint32_t SyncJSApi::ApiGetDiskChartData(const BencodedDict& params, BencodedDict& reply,
                                        SyncApiActionSource) {
  uint32_t kind = 0;
  if (!ChartKindParam(params, 4, &kind)) return Refuse(reply, "invalid chart type");
  const std::string* idText = JSApiTextParam(params, "id");
  int64_t driveId = 0;
  if (idText == nullptr || ParseInt64(idText->c_str(), &driveId) != kParseNumberOk) {
    return Refuse(reply, "invalid disk id");
  }
  std::lock_guard<std::recursive_mutex> lock(ApiMutex());
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  manager->GetSessionStatController().GetDiskChartData(
      kind, driveId, reply.InsertList("value")->AsList(), TimeParam(params, "from"),
      TimeParam(params, "to"));
  return 200;
}

uint32_t SyncJSApi::ApiGetSessionStats(const BencodedDict&, BencodedDict& reply,
                                       SyncApiActionSource) {
  std::lock_guard<std::recursive_mutex> lock(ApiMutex());
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  manager->GetSessionStatController().GetSessionStats(reply.InsertDict("value")->AsDict());
  return 200;
}

uint32_t SyncJSApi::ApiResetSessionStats(const BencodedDict&, BencodedDict& reply,
                                         SyncApiActionSource) {
  std::lock_guard<std::recursive_mutex> lock(ApiMutex());
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  manager->GetSessionStatController().ResetSessionStats();
  return 200;
}

uint32_t SyncJSApi::ApiGetDisksInfo(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  std::lock_guard<std::recursive_mutex> lock(ApiMutex());
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  manager->GetSessionStatController().GetDisksInfo(reply.InsertList("value")->AsList());
  return 200;
}

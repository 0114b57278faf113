// The actions of every web UI: information, pause, the folder and job lists,
// settings, history, the page's stored text and log, the schedule, shutdown
// and core errors.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/ApplySettingsChange.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/RunContext.h"
#include "core/SessionStatController.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SuspendState.h"
#include "core/SyncConfig.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "core/WebuiListen.h"
#include "feedback/BaseFeedback.h"
#include "feedback/FeedbackController.h"
#include "fs/util/NormalizePath.h"
#include "gui/desktop-ui/desktop/DesktopUI.h"
#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/WebUIContext.h"
#include "gui/webui/desktop/BaseJSApi.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogSecrets.h"
#include "logging/SyncEvent.h"
#include "logging/SyncLogController.h"
#include "orx/BandwidthSchedule.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/JsonObjectBuilder.h"
#include "util/NumberText.h"
#include "util/ParseBounds.h"
#include "util/ParseUtil.h"
#include "util/Version.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/SystemResources.h"

namespace {

// The page's debug flag: written by "setdebugmode", read by "debugmode".
std::atomic<bool> webuiDebugMode{false};

// The longest a page's "sleep" waits.
constexpr uint64_t kMaxSleepMs = 10000;
// The most of a page's "log" text one line carries.
constexpr size_t kMaxPageLogText = 4096;

// A number of "history": refused only when it is not a whole number and its
// leading digits give less than 1.
bool ParseHistoryNumber(const BencodedDict& params, const char* name, int64_t& value) {
  // Zero stands for a parameter that was not given, and ApiHistory reads zero as "no bound" for
  // all three of its numbers.
  value = 0;
  const std::string* text = JSApiTextParam(params, name);
  if (text == nullptr) return true;
  const int result = ParseInt64(text->c_str(), &value);
  // A clean whole number passes whatever its sign, so "-5" is accepted here as -5 and its meaning
  // is left to ApiHistory. Only text that fails this strict parse goes on to the leading digits:
  // "12abc" is accepted as 12, while "abc" has no digits to give and is refused.
  if (result == kParseNumberOk) return true;
  value = ParseDecimalInt64(text->c_str());
  return value >= 1;
}

// Control characters (CR and LF among them) as escapes, so that one page
// text stays one log line.
std::string EscapeForLog(std::string_view text) {
  // The limit is applied to the raw text, before escaping. Escapes make the text grow, a control
  // character from one byte to four, so the finished line can be longer than kMaxPageLogText.
  std::string kept(text);
  LogSecrets::Instance().CutForLog(kept, kMaxPageLogText);
  std::string out;
  for (const char c : kept) {
    // Plain char may be signed, and then the bytes of UTF-8 text from 0x80 up would be negative
    // and pass the "below 0x20" test. The cast keeps them out of the escapes, so non-English text
    // goes to the log unchanged.
    const auto byte = static_cast<unsigned char>(c);
    // Doubling the backslash keeps the escapes unambiguous: a page that sends the four characters
    // \x0a is logged as \\x0a, while a real line feed is logged as \x0a.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      // The escape is always four characters and the closing zero, so a line feed becomes \x0a and
      // fits the buffer with room to spare.
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Takes no lock and does not check for shutdown, so it still answers after Stop. The system's
// names and the vendor are read anew on each call; the language and the last three values are
// fixed.
uint32_t BaseJSApi::ApiGetSystemInfo(const BencodedDict&, BencodedDict& reply,
                                     SyncApiActionSource) {
  BencEntity* value = reply.InsertDict("value");
  value->InsertString("os", SyncPlatformAPI::GetOSName());
  value->InsertString("language", "en");
  value->InsertString("username", SyncPlatformAPI::GetSystemUserName());
  value->InsertString("hostname", SyncPlatformAPI::GetHostName());
  value->InsertString("vendor", CoreSettings().vendor.Get());
  value->InsertBool("is_server", false);
  value->InsertInt("cc", 0);
  value->InsertBool("use_bits", false);
  return 200;
}

uint32_t BaseJSApi::ApiVersion(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  const Version version = Version::Current();
  // The build number follows in brackets after a space, as one text that the page can show without
  // putting it together.
  reply.InsertString("value",
                     version.ToString(3) + " (" + std::to_string(version.GetBuild()) + ")");
  return 200;
}

uint32_t BaseJSApi::ApiGetAppInfo(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  BencEntity* value = reply.InsertDict("value");
  value->InsertBool("placeholders_enabled", false);
  value->InsertInt64("install", Settings::GetInstallTime());
  value->InsertInt("branding", 3);
  return 200;
}

// Lists what holds the agent paused and whether the page may change it. Without a manager the list
// is empty but still present, and "allowed" is answered all the same.
uint32_t BaseJSApi::ApiPause(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BencEntity* value = reply.InsertDict("value");
  BencEntity* sources = value->InsertList("sources");
  if (SyncManager* manager = SyncManager::Instance(); manager != nullptr) {
    std::vector<SuspendState::Source> active = manager->GetPauseState().GetSources();
    // Ordering by the enum's value makes the reply independent of the order in which the pause
    // state hands out its sources, so equal states give equal replies.
    std::sort(active.begin(), active.end());
    for (const SuspendState::Source source : active) {
      sources->AsList().AppendInt(static_cast<int32_t>(source));
    }
  }
  // This is the same setting that ApiSetPause enforces, so a page that reads false here can expect
  // its "setpause" to be refused.
  value->InsertBool("allowed", JSApiGlobalBool(TransferSettings::kAllowPauseFromUi));
  return 200;
}

uint32_t BaseJSApi::ApiSetPause(const BencodedDict& params, BencodedDict& reply,
                                SyncApiActionSource) {
  // The parameter is checked before the core lock is taken, so a call without it is refused
  // without this handler waiting for the core.
  const std::string* text = JSApiTextParam(params, "value");
  if (text == nullptr) return Refuse(reply, "'value' parameter is required");
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  // The setting covers both directions: when it is off, a call to resume is refused just like a
  // call to pause.
  if (!JSApiGlobalBool(TransferSettings::kAllowPauseFromUi)) {
    return Refuse(reply, "pausing is not allowed");
  }
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  // Both branches name only the user's own source. Another source that is active is not named in
  // the resume, so "pause" may still list sources after a successful call with a false value.
  if (ParseBoolString(text->c_str())) {
    manager->Pause(SuspendState::kUser, 0);
  } else {
    manager->Resume(SuspendState::kUser);
  }
  return 200;
}

namespace {

// Looks at the first character only and is case-sensitive: "1", "10" and "true" turn discovery on,
// while "True", "yes", an empty text and a missing parameter leave it off. The other flags of this
// interface go through other parsers, so their accepted words may differ.
bool WantsDiscovery(const BencodedDict& params) {
  const std::string* text = JSApiTextParam(params, "discovery");
  return text != nullptr && !text->empty() && ((*text)[0] == '1' || (*text)[0] == 't');
}

// One record of the folder list, for either output.
template <typename Record>
void FillListedFolder(BaseTransfer& folder, bool discovery, SyncManager& manager, Record& record) {
  // One body serves both the dictionary and the JSON text, so a field added here reaches both
  // replies. Keep it that way: the text form has to match what CallAction would give.
  BaseJSApi::FillFolderInfo(folder, discovery, record);
  // The id goes out as text because a script's numbers are exact only up to 2^53, and a larger id
  // would come back from the page with changed digits.
  record.InsertString("folderid", std::to_string(folder.transferId));
  record.InsertBool("is_local", false);
  const std::string virtualFolder = folder.GetVirtualFolder();
  // A virtual folder, where there is one, takes the place of the real path in the reply.
  record.InsertString("path", virtualFolder.empty() ? folder.GetPath() : virtualFolder);
  record.InsertString("name", folder.GetDisplayName());
  // A folder without a settings node of its own reads the agent's.
  const std::shared_ptr<TransferSettings> settings =
      folder.settings != nullptr ? folder.settings : manager.GetRunContext()->settings.Get();
  // With neither settings of the folder nor the agent's at hand, deletions count as not synced,
  // which gives "synclevel" 1 and "sync_deletions" 0.
  const bool syncDeletions =
      settings != nullptr && settings->GetBool(TransferSettings::kSyncDeletions);
  // Level 2 needs both a folder that is not selective and synced deletions. A selective folder
  // with synced deletions therefore reports level 1 together with "sync_deletions" 1, so neither
  // value can be worked out from the other.
  record.InsertInt("synclevel", !folder.selective && syncDeletions ? 2 : 1);
  record.InsertInt("sync_deletions", syncDeletions ? 1 : 0);
}

}  // namespace

// Holds the core lock over the whole walk, since the folders are raw pointers into the manager.
// Any change to which folders are listed, or to the early exits, has to be made in
// ApiGetSyncFoldersJson as well.
uint32_t BaseJSApi::ApiGetSyncFolders(const BencodedDict& params, BencodedDict& reply,
                                      SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  // The list is inserted before the manager is looked at, so while the core is still starting the
  // page gets an empty "folders" rather than a reply without it.
  BencEntity* folders = reply.InsertList("folders");
  const bool discovery = WantsDiscovery(params);
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || !SyncManager::IsStarted()) return 200;
  for (BaseTransfer* folder : manager->GetSyncFolders()) {
    // A folder whose deletion is pending drops out of the list at once, although the manager still
    // returns it.
    if (folder->IsDeletePending()) continue;
    FillListedFolder(*folder, discovery, *manager, *folders->AsList().AppendDict());
  }
  return 200;
}

// The text twin of ApiGetSyncFolders: the same lock, refusal, filter and records, but each record
// is written straight into one string instead of a dictionary tree.
uint32_t BaseJSApi::ApiGetSyncFoldersJson(const BencodedDict& params, JsonObjectBuilder& reply,
                                          SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  const bool discovery = WantsDiscovery(params);
  std::string list = "[";
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr && SyncManager::IsStarted()) {
    // One builder is used for all folders in turn. This relies on AppendTo leaving it empty for
    // the next record; otherwise the fields of one folder would run into the next.
    JsonObjectBuilder record;
    for (BaseTransfer* folder : manager->GetSyncFolders()) {
      if (folder->IsDeletePending()) continue;
      // A size of 1 means that only the opening bracket has been written, so the comma goes before
      // each record but the first. Testing the text, not a loop index, stays right when skipped
      // folders come first.
      if (list.size() > 1) list.push_back(',');
      FillListedFolder(*folder, discovery, *manager, record);
      record.AppendTo(list);
    }
  }
  list.push_back(']');
  // The list is already JSON and goes in as it stands; inserted as a string it would reach the
  // page quoted. With no folders the text is "[]", which matches the empty list of the dictionary
  // form.
  reply.InsertJsonText("folders", list);
  return 200;
}

uint32_t BaseJSApi::ApiGetStatuses(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (RefuseWhenShuttingDown(reply)) return 500;
  BencEntity* value = reply.InsertDict("value");
  SyncManager* manager = SyncManager::Instance();
  const bool started = manager != nullptr && SyncManager::IsStarted();
  // Until the core has started the reply holds "loading" alone, and this handler returns before it
  // takes the core lock. A page must read "speed", "errors" and "warnings" only when "loading" is
  // false.
  value->InsertBool("loading", !started);
  if (!started) return 200;
  ScopedCoreLock core;
  BencEntity* speed = value->InsertDict("speed");
  speed->InsertInt64("downspeed", static_cast<int64_t>(manager->GetDownloadRate()));
  speed->InsertInt64("upspeed", static_cast<int64_t>(manager->GetUploadRate()));
  value->InsertInt64("errors", static_cast<int64_t>(manager->GetCoreState().ActiveErrorCount()));
  value->InsertInt64("warnings",
                     static_cast<int64_t>(manager->GetCoreState().ActiveWarningCount()));
  return 200;
}

// Works without a manager too, but the reply is then thinner: the device name is empty,
// "history_max_events" is 0, and the two rate limits are left out altogether.
uint32_t BaseJSApi::ApiSettings(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  BencEntity* value = reply.InsertDict("value");
  value->InsertString("devicename", manager != nullptr ? manager->GetDeviceName() : "");
  const std::shared_ptr<TransferSettings> settings =
      manager != nullptr ? manager->GetRunContext()->settings.Get() : nullptr;
  value->InsertInt("listeningport", CoreSettings().bind_port.load());
  value->InsertBool("portmapping", CoreSettings().upnp.load() != 0);
  if (manager != nullptr) {
    BandwidthSchedule& schedule = manager->GetBandwidthSchedule();
    value->InsertInt("dlrate", schedule.GetDownloadLimit(BandwidthSchedule::kUser));
    value->InsertInt("ulrate", schedule.GetUploadLimit(BandwidthSchedule::kUser));
  }
  value->InsertBool("check_update", CoreSettings().check_update.load() != 0);
  value->InsertBool("silent_update", false);
  value->InsertBool("show_notifications", CoreSettings().notify_complete.load() != 0);
  value->InsertBool("display_new_version", CoreSettings().display_new_version.load() != 0);
  value->InsertBool("show_copy_key", CoreSettings().show_copy_key.load() != 0);
  value->InsertBool("autostart", false);
  value->InsertBool("debug_logging", IsLogEnabled(LogCategory::kStandard));
  const std::shared_ptr<SyncConfig> config = manager != nullptr ? manager->GetConfig() : nullptr;
  // The fields ending in "_config" carry no values. They tell the page which settings the
  // configuration provides or which are read-only.
  value->InsertBool("webui_config", config != nullptr && !config->GetWebUIListen().empty());
  value->InsertBool("folders_storage_path_config", Settings::IsReadOnly("folders_storage_path"));
  value->InsertBool("files_default_path_config", Settings::IsReadOnly("files_default_path"));
  // A configured port counts only when it is above 0, so a configuration that leaves it at 0
  // reports false.
  value->InsertBool("listeningport_config", config != nullptr && config->GetListeningPort() > 0);
  // The host is compared as text, so only the literal IPv4 loopback address gives true;
  // "localhost" or "::1" would give false.
  value->InsertBool("webui_localhost", WebuiListen::GetHost() == "127.0.0.1");
  value->InsertInt64("webui_port", WebuiListen::GetPort());
  value->InsertInt64(
      "history_max_events",
      settings != nullptr ? settings->GetInt(TransferSettings::kHistoryMaxEvents) : 0);
  return 200;
}

uint32_t BaseJSApi::ApiOsType(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  reply.InsertString("value", SyncPlatformAPI::GetOSName());
  return 200;
}

// All four parameters are checked before the core lock is taken, and the first bad one decides the
// error. The events are then walked in the asked order and filtered by the visitor, which also
// ends the walk.
uint32_t BaseJSApi::ApiHistory(const BencodedDict& params, BencodedDict& reply,
                               SyncApiActionSource) {
  int64_t start = 0;
  int64_t startId = 0;
  int64_t length = 0;
  if (!ParseHistoryNumber(params, "start", start)) return Refuse(reply, "'start' value is invalid");
  if (!ParseHistoryNumber(params, "startid", startId)) {
    return Refuse(reply, "'startid' value is invalid");
  }
  if (!ParseHistoryNumber(params, "length", length)) {
    return Refuse(reply, "'length' value is invalid");
  }
  // A missing "order" keeps 0, newest first, and 1 means oldest first. Any other number and any
  // text that is no number are refused.
  uint64_t order = 0;
  if (const std::string* text = JSApiTextParam(params, "order");
      text != nullptr && (ParseUInt64(text->c_str(), &order) != kParseNumberOk || order > 1)) {
    return Refuse(reply, "'order' value is invalid");
  }
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BencEntity* list = reply.InsertList("value");
  SyncManager* manager = SyncManager::Instance();
  SyncLogController* history = manager != nullptr ? manager->GetSyncLogController() : nullptr;
  // Without a history controller the answer is an empty list with 200, not an error.
  if (history == nullptr) return 200;
  int64_t count = 0;
  // Returning true goes on to the next event, false ends the walk. An event below either bound is
  // skipped without being counted, and the walk continues past it, because with the oldest first
  // the wanted events come after the skipped ones.
  auto visit = [&](const SyncEvent& event) {
    if (start >= 1 && event.timestamp < start) return true;
    if (startId >= 1 && event.id < startId) return true;
    // The page shows a peer's id as text, never as its raw bytes.
    list->AsList().Append(event.ToDict(true));
    ++count;
    // A negative length ends the walk after the first matching event, and 0 sets no limit. For
    // length 2, start 100 and timestamps 130, 120, 110, the first event leaves the count at 1 and
    // goes on, the second makes it 2 and stops, so 110 is not visited.
    if (length < 0) return false;
    return length == 0 || count < length;
  };
  if (order == 0) {
    history->ForEachNewestFirst(visit);
  } else {
    history->ForEachOldestFirst(visit);
  }
  return 200;
}

// Returns the text that "setlocalstorage" stored. It lives in the core's settings, not in the
// browser, so another browser reads the same text.
uint32_t BaseJSApi::ApiLocalStorage(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  reply.InsertString("value", CoreSettings().webui_local_storage.Get());
  return 200;
}

uint32_t BaseJSApi::ApiSetLocalStorage(const BencodedDict& params, BencodedDict& reply,
                                       SyncApiActionSource) {
  const std::string* text = JSApiTextParam(params, "value");
  // Empty text is refused like a missing parameter, so this action can replace the stored text but
  // not empty it.
  if (text == nullptr || text->empty()) return Refuse(reply, "'value' parameter is required");
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  // The new text has to be in the settings before ApplySettingsChange runs, since that call takes
  // no value and works from the settings.
  CoreSettings().webui_local_storage.Set(*text);
  ApplySettingsChange(false, true);
  return 200;
}

uint32_t BaseJSApi::ApiLog(const BencodedDict& params, BencodedDict& reply, SyncApiActionSource) {
  const BencEntity* value = params.Find("value");
  if (value == nullptr) return Refuse(reply, "'value' parameter is required");
  // A value that is not a string is not refused; it logs a line with nothing after "JS: ".
  // Escaping also turns a zero byte into \x00, so c_str() below does not cut the text short there.
  const std::string text = value->IsString() ? EscapeForLog(value->GetStringView()) : std::string();
  // The page's text is an argument of the format, not the format itself, so a percent sign in it
  // is printed as it is.
  LogMessage(LogCategory::kJavaScriptApi, "JS: %s", text.c_str());
  return 200;
}

uint32_t BaseJSApi::ApiDebugMode(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  reply.InsertBool("value", webuiDebugMode.load());
  return 200;
}

uint32_t BaseJSApi::ApiSetDebugMode(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource) {
  const std::string* text = JSApiTextParam(params, "value");
  if (text == nullptr) return Refuse(reply, "'value' parameter is required");
  // The flag is atomic, so neither side needs a lock. It lives in memory only, is shared by every
  // instance of the interface in the process, and is false again after a restart.
  webuiDebugMode.store(ParseBoolString(text->c_str()));
  return 200;
}

uint32_t BaseJSApi::ReadSleepTime(const BencodedDict& params, BencodedDict& reply,
                                  uint64_t& milliseconds) {
  const std::string* text = JSApiTextParam(params, "time");
  if (text == nullptr) return Refuse(reply, "'time' parameter is required");
  milliseconds = 0;
  if (ParseUInt64(text->c_str(), &milliseconds) != kParseNumberOk) {
    return Refuse(reply, "'time' parameter value is invalid");
  }
  // The mask comes before the cap, so a very large number wraps first: 4294968296, which is 2^32 +
  // 1000, waits 1000 ms and not the full 10 s, while 25000 is simply cut to 10000.
  milliseconds = std::min<uint64_t>(milliseconds & 0xffffffffu, kMaxSleepMs);
  return 200;
}

// The web UI's "sleep" never comes here: its connection holds the answer
// back instead of the core thread (WebuiConnection). Any other caller's
// thread sleeps.
uint32_t BaseJSApi::ApiSleep(const BencodedDict& params, BencodedDict& reply, SyncApiActionSource) {
  uint64_t milliseconds = 0;
  const uint32_t status = ReadSleepTime(params, reply, milliseconds);
  // No lock is taken here, so the wait itself does not make this handler hold up the core. A
  // refused time returns at once with its error already in the reply.
  if (status == 200) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return status;
}

uint32_t BaseJSApi::ApiGetWebUiContext(const BencodedDict&, BencodedDict& reply,
                                       SyncApiActionSource) {
  reply.InsertString("context", GetWebUIContext());
  return 200;
}

uint32_t BaseJSApi::ApiGetDriveInfo(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource) {
  const std::string* path = JSApiTextParam(params, "path");
  // A missing path is treated as an empty one and goes the same way, so this action has no refusal
  // for parameters.
  const std::string normalized = NormalizePath(path != nullptr ? *path : std::string());
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  const SystemResources* resources = manager != nullptr ? manager->GetSystemResources() : nullptr;
  // A path no known drive holds answers zeros, as the resources do.
  reply.InsertInt64("total", resources != nullptr
                                 ? static_cast<int64_t>(resources->GetCapacityForPath(normalized))
                                 : 0);
  reply.InsertInt64("free", resources != nullptr
                                ? static_cast<int64_t>(resources->GetFreeSpaceForPath(normalized))
                                : 0);
  return 200;
}

// Replaces or clears the user's bandwidth schedule. The permission is checked before the
// parameters, so clearing needs it as much as setting.
uint32_t BaseJSApi::ApiSetScheduler(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  if (!JSApiGlobalBool(TransferSettings::kMcCanManageBandwidthLimit)) {
    return Refuse(reply, "Bandwidth management is forbidden");
  }
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  BandwidthSchedule& schedule = manager->GetBandwidthSchedule();
  const std::string* rules = JSApiTextParam(params, "rules");
  // "enabled" counts as true when absent. A call without "rules" clears the schedule even when it
  // says enabled, so a page that means to keep the schedule must send the rules again.
  if (!JSApiBoolParam(params, "enabled", true) || rules == nullptr) {
    schedule.ClearSchedule(BandwidthSchedule::kUser);
    return 200;
  }
  BencJson::Parser parser(0, ParseBounds::kHttpBody.treeBytes);
  // The text is parsed in full before the schedule is touched, so a refusal leaves the earlier
  // rules in force. The count must be checked here because front() below is undefined on an empty
  // vector.
  if (!parser.ParseText(rules->data(), rules->size()) || parser.Root().AsList().GetCount() == 0) {
    return Refuse(reply, "'rules' value is invalid");
  }
  const BencEntity& top = parser.Root().GetVectorUnchecked().front();
  // Stands in when the first value of the text is not a list: "{}" is handed on as no rules
  // instead of being refused. It is a named local so that the reference passed to ParseRules stays
  // valid during the call.
  const BencEntity empty(BENC_LIST);
  bool changed = false;
  schedule.ParseRules(top.IsList() ? top.AsList() : empty.AsList(), BandwidthSchedule::kUser,
                      &changed);
  return 200;
}

uint32_t BaseJSApi::ApiShutdown(const BencodedDict& params, BencodedDict& reply,
                                SyncApiActionSource) {
  // "force" counts as true when absent. With false, the quit is only requested: no core lock, no
  // check for a shutdown under way, and an active feedback upload is left alone.
  if (!JSApiBoolParam(params, "force", true)) {
    RequestQuit(0, "shutdown asked through the web UI", false);
    return 200;
  }
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  // An upload of the user's feedback would keep the agent waiting for it.
  if (FeedbackController* feedback = FeedbackController::Current()) {
    // The shared pointer keeps the feedback object alive through Cancel, even if the controller
    // lets go of it meanwhile.
    if (const std::shared_ptr<BaseFeedback> active = feedback->GetActiveFeedback()) {
      active->Cancel();
    }
  }
  RequestQuit(0, "shutdown asked through the web UI", true);
  return 200;
}

uint32_t BaseJSApi::ApiShutdownCancelled(const BencodedDict&, BencodedDict& reply,
                                         SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  DesktopUI::GetInstance().OnShutdownCancelled();
  return 200;
}

// The job list applies fewer filters than the folder list: it does not ask whether the core has
// started and does not skip jobs with a pending deletion.
uint32_t BaseJSApi::ApiGetSyncJobs(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BencEntity* jobs = reply.InsertDict("value")->InsertList("jobs");
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return 200;
  for (BaseTransfer* job : manager->GetTransferJobs()) {
    BencodedDict& record = *jobs->AsList().AppendDict();
    record.InsertBool("is_connected", true);
    // Types 0 and 1 give "master" 1 and every other type gives 0. The raw type is sent as well, so
    // the page can still tell the two apart.
    record.InsertInt("master", job->GetTransferType() == 0 || job->GetTransferType() == 1 ? 1 : 0);
    record.InsertString("name", job->GetDisplayName());
    record.InsertInt("state", job->jobState);
    record.InsertInt("type", job->GetTransferType());
    record.InsertString("path", job->GetPath());
    FillFolderInfo(*job, false, record);
  }
  return 200;
}

uint32_t BaseJSApi::ApiOpenJobLocation(const BencodedDict&, BencodedDict&, SyncApiActionSource) {
  return 200;
}

uint32_t BaseJSApi::ApiRecheckLockedFiles(const BencodedDict& params, BencodedDict& reply,
                                          SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  // The raw pointer is valid only while the core keeps the transfer, so the lookup and the recheck
  // stay under the same core lock.
  BaseTransfer* transfer = FindAnyTransferForRequest(params);
  if (transfer == nullptr) return Refuse(reply, "can't find transfer by id");
  // Without a loaded files controller there is nothing to recheck yet.
  if (transfer->filesController != nullptr) transfer->RecheckLockedFiles();
  return 200;
}

uint32_t BaseJSApi::ApiGetCoreErrors(const BencodedDict&, BencodedDict& reply,
                                     SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  // Before the start this is an error with 500, unlike "getstatuses", which answers 200 with
  // "loading". A page that polls both has to handle the two answers separately.
  if (manager == nullptr || !SyncManager::IsStarted()) {
    return Refuse(reply, "Core is not initialized yet");
  }
  BencEntity* list = reply.InsertList("value");
  for (const CoreErrorInfo& error : manager->GetCoreState().GetErrors(false)) {
    BencodedDict& entry = *list->AsList().AppendDict();
    entry.InsertInt("type", error.kind);
    entry.InsertInt64("error", static_cast<int64_t>(error.code));
    entry.InsertString("message", error.message);
    entry.InsertInt64("time", error.lastUpdated);
    entry.InsertInt("priority", error.priority);
    // "extra" is left out, not sent empty, when the error carries no further information. The
    // entry gets a copy, so the reply does not depend on the error record afterwards.
    if (error.extraInfo != nullptr) entry.InsertCopy("extra", *error.extraInfo);
  }
  return 200;
}

uint32_t BaseJSApi::ApiGetPerformanceWarnings(const BencodedDict&, BencodedDict& reply,
                                              SyncApiActionSource) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || !SyncManager::IsStarted()) {
    return Refuse(reply, "Core is not initialized yet");
  }
  // The list is inserted first and filled in place, so having no warnings still gives an empty
  // "value".
  manager->GetSessionStatController().GetPerformanceWarnings(reply.InsertList("value")->AsList());
  return 200;
}

// Gives derived classes read access to a flag that is otherwise visible in this source file alone.
bool BaseJSApi::IsDebugMode() {
  return webuiDebugMode.load();
}

// A derived class's constructor runs after this one, so registering a name again there replaces
// the handler given here. CallAction matches names exactly, so these spellings are part of what
// the page depends on.
BaseJSApi::BaseJSApi() {
  Register("getsysteminfo", &BaseJSApi::ApiGetSystemInfo, ChangeSave::kKeepsNothing);
  Register("version", &BaseJSApi::ApiVersion, ChangeSave::kKeepsNothing);
  Register("getappinfo", &BaseJSApi::ApiGetAppInfo, ChangeSave::kKeepsNothing);
  Register("pause", &BaseJSApi::ApiPause, ChangeSave::kKeepsNothing);
  Register("setpause", &BaseJSApi::ApiSetPause, ChangeSave::kKeepsState);
  Register("getsyncfolders", &BaseJSApi::ApiGetSyncFolders, ChangeSave::kKeepsNothing);
  // Has to come after the Register call for the same name, because Register erases any text form
  // stored under it. In the other order the folder list would still work, but only through the
  // dictionary.
  RegisterJson("getsyncfolders", &BaseJSApi::ApiGetSyncFoldersJson);
  Register("getstatuses", &BaseJSApi::ApiGetStatuses, ChangeSave::kKeepsNothing);
  Register("settings", &BaseJSApi::ApiSettings, ChangeSave::kKeepsNothing);
  Register("ostype", &BaseJSApi::ApiOsType, ChangeSave::kKeepsNothing);
  Register("history", &BaseJSApi::ApiHistory, ChangeSave::kKeepsNothing);
  Register("localstorage", &BaseJSApi::ApiLocalStorage, ChangeSave::kKeepsNothing);
  // The stored text is a core setting, hence the settings file here, while "setpause" and
  // "setscheduler" change what is kept with the state. A wrong choice would save the wrong file
  // before the action is answered as done.
  Register("setlocalstorage", &BaseJSApi::ApiSetLocalStorage, ChangeSave::kKeepsSettings);
  Register("log", &BaseJSApi::ApiLog, ChangeSave::kKeepsNothing);
  Register("debugmode", &BaseJSApi::ApiDebugMode, ChangeSave::kKeepsNothing);
  // Although it changes something, it keeps nothing: the debug flag is not written to a file, so
  // there is nothing to save before the answer.
  Register("setdebugmode", &BaseJSApi::ApiSetDebugMode, ChangeSave::kKeepsNothing);
  Register("sleep", &BaseJSApi::ApiSleep, ChangeSave::kKeepsNothing);
  Register("getwebuicontext", &BaseJSApi::ApiGetWebUiContext, ChangeSave::kKeepsNothing);
  Register("getdriveinfo", &BaseJSApi::ApiGetDriveInfo, ChangeSave::kKeepsNothing);
  Register("getfileslist", &BaseJSApi::ApiGetFilesList, ChangeSave::kKeepsNothing);
  Register("setscheduler", &BaseJSApi::ApiSetScheduler, ChangeSave::kKeepsState);
  Register("shutdown", &BaseJSApi::ApiShutdown, ChangeSave::kKeepsNothing);
  Register("shutdowncancelled", &BaseJSApi::ApiShutdownCancelled, ChangeSave::kKeepsNothing);
  Register("getsyncjobs", &BaseJSApi::ApiGetSyncJobs, ChangeSave::kKeepsNothing);
  Register("getwarnings", &BaseJSApi::ApiGetWarnings, ChangeSave::kKeepsNothing);
  Register("getwarninginfo", &BaseJSApi::ApiGetWarningInfo, ChangeSave::kKeepsNothing);
  Register("ignorewarning", &BaseJSApi::ApiIgnoreWarning, ChangeSave::kKeepsNothing);
  Register("openjoblocation", &BaseJSApi::ApiOpenJobLocation, ChangeSave::kKeepsNothing);
  Register("rechecklockedfiles", &BaseJSApi::ApiRecheckLockedFiles, ChangeSave::kKeepsNothing);
  Register("getcoreerrors", &BaseJSApi::ApiGetCoreErrors, ChangeSave::kKeepsNothing);
  Register("getperformancewarnings", &BaseJSApi::ApiGetPerformanceWarnings,
           ChangeSave::kKeepsNothing);
  Register("getinvalidatedfileswarningtree", &BaseJSApi::ApiGetInvalidatedFilesWarningTree,
           ChangeSave::kKeepsNothing);
  Register("fixinvalidatedfiles", &BaseJSApi::ApiFixInvalidatedFiles, ChangeSave::kKeepsNothing);
  Register("ignoreinvalidatedfiles", &BaseJSApi::ApiIgnoreInvalidatedFiles,
           ChangeSave::kKeepsNothing);
}

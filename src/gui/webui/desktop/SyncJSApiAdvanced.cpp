// The advanced settings page's actions of SyncJSApi: the settings store's
// advanced keys and the typed transfer settings shown on the page.
#include <memory>
#include <vector>

#include "api/ApiSettingsKeys.h"
#include "core/ApplySettingsChange.h"
#include "core/RunContext.h"
#include "core/SettingDescriptor.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/PerTypeStore.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "util/BencEntity.h"

namespace {

// Key flags of the typed transfer settings.
constexpr uint32_t kShownOnPage = 0x80;
// One changed key with this bit is enough to ask ApplySettingsChange for a network reload.
constexpr uint32_t kNeedsNetworkReload = 0x2;

// Turns a store key's type number into the word the page sees. Several types share a word, and a
// type without a case is still listed, as "unknown".
const char* StoreTypeName(uint32_t type) {
  switch (type) {
    case 0:
    case 7:
      return "string";
    case 1:
    case 2:
    case 6:
      return "number";
    case SETTING_BOOL:
      return "boolean";
    default:
      return "unknown";
  }
}

// Borrowed from the run context, which keeps ownership, so it is fetched anew for each request.
// Null while the manager, its context or the settings are not there; both handlers then go on with
// the store's keys alone.
TransferSettings* AgentSettings() {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || manager->GetRunContext() == nullptr) return nullptr;
  return manager->GetRunContext()->settings.get();
}

}  // namespace

// Two sources fill one list: first the store's advanced keys, then the typed transfer settings
// flagged for the page.
uint32_t SyncJSApi::ApiAdvancedSettings(const BencodedDict&, BencodedDict& reply,
                                        SyncApiActionSource) {
  BencodedList& items = reply.InsertList("value")->AsList();
  std::vector<SettingId> ids;
  Settings::CollectKeys(ids, SETTING_GROUP_ADVANCED);
  for (const SettingId id : ids) {
    const SettingDescriptor* key = Settings::GetKey(id);
    if (key == nullptr) continue;
    BencodedDict& item = *items.AppendDict();
    item.InsertString("name", key->name);
    item.InsertString("type", StoreTypeName(key->Type()));
    if (key->Type() == SETTING_BOOL) {
      item.InsertBool("value", Settings::GetBoolValue(id) > 0);
      item.InsertBool("default_value", Settings::GetDefaultText(id) == "true");
    } else {
      // Values other than booleans go out as text even when "type" says "number".
      item.InsertString("value", Settings::GetValueText(id));
      item.InsertString("default_value", Settings::GetDefaultText(id));
    }
  }
  TransferSettings* agent = AgentSettings();
  if (agent == nullptr) return 200;
  // A separate set holding nothing but registered defaults, because the agent's own set gives the
  // values in force.
  auto defaults = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*defaults);
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    const TransferSettings::BaseVal* current = agent->Find(index);
    // A key with flags 0x82 is listed, since 0x82 & 0x80 is 0x80; one with 0x02 gives 0 and is
    // skipped.
    if (current == nullptr || (current->GetFlags() & kShownOnPage) == 0) continue;
    // Matched by name, so the two sets need not hold a key at the same index. A key without a
    // default is dropped before its item is appended, which leaves no half-filled item in the
    // list.
    const int64_t defaultIndex = defaults->FindIndex(current->GetName());
    if (defaultIndex < 0) continue;
    const TransferSettings::BaseVal* fallback = defaults->Find(static_cast<uint64_t>(defaultIndex));
    if (fallback == nullptr) continue;
    BencodedDict& item = *items.AppendDict();
    item.InsertString("name", current->GetName());
    // Both writers fill the same item under different names; the first also writes the type, so
    // the second must not.
    PerTypeStore value(item, "value", true);
    current->Accept(value);
    PerTypeStore defaultValue(item, "default_value", false);
    fallback->Accept(defaultValue);
  }
  return 200;
}

uint32_t SyncJSApi::ApiSetAdvancedSettings(const BencodedDict& params, BencodedDict& reply,
                                           SyncApiActionSource) {
  bool stored = false;
  std::vector<SettingId> ids;
  // The console group can be set here although ApiAdvancedSettings does not list it.
  Settings::CollectKeys(ids, SETTING_GROUP_CONSOLE | SETTING_GROUP_ADVANCED);
  for (const SettingId id : ids) {
    const SettingDescriptor* key = Settings::GetKey(id);
    if (key == nullptr || params.Find(key->name) == nullptr) continue;
    const std::string* given = JSApiTextParam(params, key->name);
    const std::string text = given != nullptr ? *given : std::string();
    // Four exact texts are understood, and stored as "1" or "0". Any other text leaves stored
    // false.
    if (key->Type() == SETTING_BOOL) {
      if (text == "true" || text == "1") {
        ApiSettingsKeys::Instance().ApplyValue(static_cast<int32_t>(id), "1");
        stored = true;
      } else if (text == "false" || text == "0") {
        ApiSettingsKeys::Instance().ApplyValue(static_cast<int32_t>(id), "0");
        stored = true;
      }
    } else {
      // A text the key refuses is logged and dropped; the request stands.
      ApiSettingsKeys::Instance().ApplyValue(static_cast<int32_t>(id), text);
      stored = true;
    }
    // The search ends at the first store key the request names, whatever became of its value.
    break;
  }
  bool networkReload = false;
  if (TransferSettings* agent = AgentSettings(); agent != nullptr) {
    for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
      const TransferSettings::BaseVal* current = agent->Find(index);
      if (current == nullptr || params.Find(current->GetName()) == nullptr) continue;
      // Later keys without the bit do not clear the flag.
      if (current->GetFlags() & kNeedsNetworkReload) networkReload = true;
      const std::string* given = JSApiTextParam(params, current->GetName().c_str());
      stored = agent->SetValueFromText(index, given != nullptr ? given->c_str() : "");
    }
  }
  if (!stored) return Refuse(reply, "Failed to set property");
  Settings::Save();
  ApplySettingsChange(networkReload, true);
  return 200;
}

// getSettings: the settings catalogue, every typed transfer setting and the
// console and advanced keys of the settings store, each with its type, its
// default, what a change restarts and, on request, its value and read-only
// flag. Answers at once on the core thread.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/RunContext.h"
#include "core/SettingDescriptor.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "util/BencMask.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

namespace {

constexpr uint32_t kRestartCoreBit = 0x100;
constexpr uint32_t kRestartTransferBit = 0x200;
constexpr uint32_t kMultilineBit = 0x400;
constexpr uint32_t kStoreGroups = SETTING_GROUP_CONSOLE | SETTING_GROUP_ADVANCED;
constexpr char kMask[] = "***";

// A setting whose text is a secret (a password, a token, a key): its value
// never reaches the console.
bool IsSecretSetting(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (Bencoding::IsSensitiveKey(name) || Bencoding::IsSensitiveKey(last)) return true;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos;
}

void InsertRestart(BencodedDict& entry, uint32_t flags) {
  BencodedDict& restart = entry.InsertDict("restart")->AsDict();
  restart.InsertBool("core", (flags & kRestartCoreBit) != 0);
  restart.InsertBool("transfer", (flags & kRestartTransferBit) != 0);
}

// Writes one typed setting into its entry: with describe its type word and
// restart flags, with withValue its value under key.
class PerTypeSerialize final : public TransferSettings::IVisitor {
 public:
  PerTypeSerialize(BencodedDict& entry, const char* key, bool describe, bool withValue)
      : entry_(entry), key_(key), describe_(describe), withValue_(withValue) {}

  void Visit(const TransferSettings::TypedVal<std::string>& value) override {
    Describe(value, (value.GetFlags() & kMultilineBit) != 0 ? "multiline-string" : "string");
    if (withValue_) entry_.InsertString(key_, Shown(value, value.GetValue()));
  }
  void Visit(const TransferSettings::TypedVal<bool>& value) override {
    Describe(value, "boolean");
    if (withValue_) entry_.InsertBool(key_, value.GetValue());
  }
  void Visit(const TransferSettings::TypedVal<int>& value) override {
    Describe(value, "number");
    if (withValue_) entry_.InsertInt(key_, value.GetValue());
  }
  void Visit(const TransferSettings::TypedVal<double>& value) override {
    Describe(value, "double");
    if (!withValue_) return;
    std::string text;
    FormatString(text, "%f", value.GetValue());
    entry_.InsertString(key_, text);
  }
  void Visit(const TransferSettings::TypedVal<std::vector<std::string>>& value) override {
    Describe(value, "stringList");
    if (!withValue_) return;
    BencodedList& list = entry_.InsertList(key_)->AsList();
    for (const std::string& item : value.GetValue()) {
      const std::string shown = Shown(value, item);
      list.AppendString(shown.data(), shown.size());
    }
  }
  void Visit(const TransferSettings::TypedVal<std::chrono::milliseconds>& value) override {
    Describe(value, "milliseconds");
    if (withValue_) entry_.InsertInt64(key_, value.GetValue().count());
  }

 private:
  void Describe(const TransferSettings::BaseVal& value, const char* type) {
    if (!describe_) return;
    entry_.InsertString("type", type);
    InsertRestart(entry_, value.GetFlags());
  }
  static std::string Shown(const TransferSettings::BaseVal& value, const std::string& text) {
    return IsSecretSetting(value.GetName()) ? std::string(kMask) : text;
  }

  BencodedDict& entry_;
  const char* const key_;
  const bool describe_;
  const bool withValue_;
};

void AddTypedSettings(BencodedDict& settings, TransferSettings& agent, bool values) {
  auto defaults = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*defaults);
  std::shared_ptr<TransferSettings> root = agent.GetRoot();
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    const TransferSettings::BaseVal* registered = root ? root->Find(index) : nullptr;
    if (registered == nullptr) continue;
    const int64_t known = defaults->FindIndex(registered->GetName());
    if (known < 0) continue;
    const TransferSettings::BaseVal* defaultValue = defaults->Find(static_cast<uint64_t>(known));
    if (defaultValue == nullptr) continue;
    BencodedDict& entry = settings.InsertDict(registered->GetName().c_str())->AsDict();
    PerTypeSerialize describe(entry, "default", true, true);
    defaultValue->Accept(describe);
    if (!values) continue;
    if (const TransferSettings::BaseVal* current = agent.Find(index)) {
      PerTypeSerialize value(entry, "value", false, true);
      current->Accept(value);
      entry.InsertBool("readOnly", current->IsReadOnly());
    }
  }
}

// The default or the current value of a store key of a known type.
void InsertStoreValue(BencodedDict& entry, const char* key, const SettingDescriptor& descriptor,
                      bool current) {
  switch (descriptor.Type()) {
    case SETTING_CSTRING:
    case SETTING_RAW: {
      std::string text = current ? descriptor.Variable<SettingValue<std::string>>().Get()
                                 : descriptor.DefaultText();
      if (current && IsSecretSetting(descriptor.name)) text = kMask;
      entry.InsertString(key, text);
      break;
    }
    case SETTING_INT32:
      entry.InsertInt(key, current ? descriptor.Variable<std::atomic<int32_t>>().load()
                                   : static_cast<int32_t>(descriptor.defaultValue));
      break;
    case SETTING_INT8:
      entry.InsertInt(key, current ? descriptor.Variable<std::atomic<uint8_t>>().load()
                                   : static_cast<uint8_t>(descriptor.defaultValue));
      break;
    case SETTING_BOOL:
      entry.InsertBool(key, current ? descriptor.Variable<std::atomic<bool>>().load()
                                    : descriptor.defaultValue != 0);
      break;
    case SETTING_INT64:
      entry.InsertInt64(key, current ? descriptor.Variable<std::atomic<int64_t>>().load()
                                     : descriptor.defaultValue);
      break;
    default:
      break;
  }
}

const char* StoreTypeWord(SettingType type) {
  switch (type) {
    case SETTING_CSTRING:
    case SETTING_RAW:
      return "string";
    case SETTING_INT32:
    case SETTING_INT8:
    case SETTING_INT64:
      return "number";
    case SETTING_BOOL:
      return "boolean";
    default:
      return "unknown";
  }
}

void AddStoreSettings(BencodedDict& settings, bool values) {
  std::vector<SettingId> keys;
  Settings::CollectKeys(keys, kStoreGroups);
  for (SettingId id : keys) {
    const SettingDescriptor* descriptor = Settings::GetKey(id);
    if (descriptor == nullptr) continue;
    BencodedDict& entry = settings.InsertDict(descriptor->name)->AsDict();
    const char* type = StoreTypeWord(descriptor->Type());
    entry.InsertString("type", type);
    InsertRestart(entry, descriptor->flags);
    if (std::string_view(type) != "unknown") {
      InsertStoreValue(entry, "default", *descriptor, false);
      if (values) InsertStoreValue(entry, "value", *descriptor, true);
    }
    if (values) entry.InsertBool("readOnly", descriptor->readOnly.load());
  }
}

}  // namespace

bool MCActionsHandler::ActionGetSettings(const std::string& token, const BencodedDict& message) {
  const bool values = message.GetBool("values", false);
  std::shared_ptr<ManagedClient> client = client_.lock();
  std::shared_ptr<TransferSettings> node;
  if (client && client->GetRunContext()) node = client->GetRunContext()->settings.Get();
  TransferSettings* agent = node ? node.get() : &TransferSettings::Global();
  BencEntity reply(BENC_DICT);
  BencodedDict& settings = reply.AsDict().InsertDict("settings")->AsDict();
  AddTypedSettings(settings, *agent, values);
  AddStoreSettings(settings, values);
  SendActionInfo(token, reply.ToJson(), kActionReply, nullptr, true);
  return true;
}

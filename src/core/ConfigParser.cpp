#include "core/ConfigParser.h"

#include <yajl/yajl_parse.h>

#include <cstdarg>
#include <cstring>
#include <limits>
#include <utility>

#include "core/ConfigSecretMask.h"
#include "core/PidFile.h"
#include "gui/desktop/WebUICredentials.h"
#include "gui/webui/WebUIContext.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/NumberText.h"

namespace {

using Parser = SyncConfig::ConfigParser;
using ValueType = ConfigTypedSettings::ValueType;

constexpr const char* kOutermostKey = "SYNC_CONFIG";
constexpr const char* kLocalAddrsKey = "proxy_server_local_addrs";
constexpr int64_t kMaxPort = 65535;

Parser& Of(void* context) {
  return *static_cast<Parser*>(context);
}

std::string_view TextOf(const unsigned char* text, size_t length) {
  return std::string_view(reinterpret_cast<const char*>(text), length);
}

int OnNull(void* context) {
  return Of(context).OnNull() ? 1 : 0;
}

int OnBoolean(void* context, int value) {
  return Of(context).OnBoolean(value != 0) ? 1 : 0;
}

int OnInteger(void* context, long long value) {
  return Of(context).OnInteger(value) ? 1 : 0;
}

int OnDouble(void* context, double value) {
  return Of(context).OnDouble(value) ? 1 : 0;
}

int OnString(void* context, const unsigned char* text, size_t length) {
  return Of(context).OnString(TextOf(text, length)) ? 1 : 0;
}

int OnStartMap(void* context) {
  return Of(context).OnStartMap() ? 1 : 0;
}

int OnMapKey(void* context, const unsigned char* text, size_t length) {
  return Of(context).OnMapKey(TextOf(text, length)) ? 1 : 0;
}

int OnEndMap(void* context) {
  return Of(context).OnEndMap() ? 1 : 0;
}

int OnStartArray(void* context) {
  return Of(context).OnStartArray() ? 1 : 0;
}

int OnEndArray(void* context) {
  return Of(context).OnEndArray() ? 1 : 0;
}

const yajl_callbacks kCallbacks = {
    OnNull,     OnBoolean, OnInteger, OnDouble,     nullptr,    OnString,
    OnStartMap, OnMapKey,  OnEndMap,  OnStartArray, OnEndArray,
};

bool IsTagName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool IsArrayItemContext(int32_t context) {
  return context == kContextKnownHosts || context == kContextDirWhitelist ||
         context == kContextLocalAddrs || context == kContextRelayAddrs;
}

bool IsAddressKey(std::string_view key) {
  return key == "addr" || key == "addr6" || key == "addrs";
}

const char* ConfigTypeWord(ConfigValueType type) {
  switch (type) {
    case ConfigValueType::String:
      return "string";
    case ConfigValueType::Integer:
      return "integer";
    case ConfigValueType::Boolean:
      return "boolean";
    default:
      return "";
  }
}

// Whether a typed setting of valueType takes a JSON value of type, and the
// word that names what it takes. Doubles and durations have no JSON form in
// the file.
bool TypedSettingTakes(ValueType valueType, ConfigValueType type, const char** word) {
  switch (valueType) {
    case ValueType::kBoolean:
      *word = "boolean";
      return type == ConfigValueType::Boolean;
    case ValueType::kInteger:
      *word = "integer";
      return type == ConfigValueType::Integer;
    case ValueType::kString:
      *word = "string";
      return type == ConfigValueType::String;
    case ValueType::kStringList:
      *word = "array";
      return type == ConfigValueType::Array;
    case ValueType::kDouble:
      ASSERT_FAILED();
      *word = "double";
      return false;
    case ValueType::kMilliseconds:
      ASSERT_FAILED();
      *word = "milliseconds";
      return false;
  }
  return false;
}

}  // namespace

bool Parser::Parse(const char* text, size_t length) {
  config_.error_.clear();
  yajl_handle handle = yajl_alloc(&kCallbacks, nullptr, this);
  if (handle == nullptr) return Fail("Out of memory while parsing config");
  yajl_config(handle, yajl_allow_comments, 1);
  done_ = false;
  // Without the end-of-input call an unclosed outermost object is no JSON
  // error: the done flag tells it below.
  const yajl_status status =
      yajl_parse(handle, reinterpret_cast<const unsigned char*>(text), length);
  if (status == yajl_status_error) {
    // The verbose text quotes the bytes around the error; it quotes them
    // from a copy with the credentials masked, as it reaches the log.
    const std::string shown = MaskConfigSecrets(std::string_view(text, length));
    unsigned char* message = yajl_get_error(
        handle, 1, reinterpret_cast<const unsigned char*>(shown.data()), shown.size());
    config_.error_ = message != nullptr ? reinterpret_cast<const char*>(message) : "parse error";
    if (message != nullptr) yajl_free_error(handle, message);
  }
  yajl_free(handle);
  if (status != yajl_status_ok) return false;
  if (!done_) {
    config_.error_ = "Unexpected end of config file (are you missing '}') ?";
    return false;
  }
  return true;
}

bool Parser::OnNull() {
  if (stack_.empty()) return Fail("Invalid null value");
  return Fail("Invalid value for key '%s'", stack_.back().key.c_str());
}

bool Parser::OnDouble(double value) {
  if (stack_.empty()) return Fail("Invalid value %f", value);
  return Fail("Invalid value %f for key '%s'", value, stack_.back().key.c_str());
}

bool Parser::OnBoolean(bool value) {
  if (stack_.empty()) return Fail("Invalid key '%s'", value ? "true" : "false");
  return OnScalar(Scalar{ConfigValueType::Boolean, value, 0, {}});
}

bool Parser::OnInteger(int64_t value) {
  if (stack_.empty()) return Fail("Invalid key '%Ld'", value);
  return OnScalar(Scalar{ConfigValueType::Integer, false, value, {}});
}

bool Parser::OnString(std::string_view value) {
  if (stack_.empty()) return Fail("Invalid key '%s'", std::string(value).c_str());
  // The values are paths, names and addresses: a NUL would cut them short
  // wherever they reach the system.
  if (value.find('\0') != std::string_view::npos) {
    return Fail("Invalid value for key '%s'", stack_.back().key.c_str());
  }
  return OnScalar(Scalar{ConfigValueType::String, false, 0, value});
}

bool Parser::OnScalar(const Scalar& value) {
  ConfigFrame frame = std::move(stack_.back());
  stack_.pop_back();
  if (IsDeprecatedConfigKey(frame.key)) return true;
  const bool arrayItem = IsArrayItemContext(frame.context);
  const bool checked = arrayItem && value.type == ConfigValueType::String;
  if (!checked && !CheckKeyType(frame.key, value.type)) return false;
  if (!Store(frame, value)) return false;
  if (arrayItem || (frame.context & kFolderConfigFamily) != 0) stack_.push_back(std::move(frame));
  return true;
}

bool Parser::OnStartMap() {
  if (!OpenContainer()) return false;
  if (stack_.empty()) {
    stack_.push_back(ConfigFrame{kContextGlobal, kOutermostKey, {}});
    return true;
  }
  ConfigFrame& top = stack_.back();
  if (!CheckKeyContext(top.key, top.context)) return false;
  if (top.key == "webui") {
    top.context = kContextWebUI;
  } else if (top.key == "shared_folders") {
    top.context = kContextFolder;
  } else if (top.key == "management_server") {
    top.context = kContextManagementServer;
  } else if (top.key == "tags") {
    top.context = kContextTags;
  } else if (top.key == "folder_config") {
    top.context = kContextFolderConfig;
  } else if ((top.context & kFolderConfigFamily) == 0) {
    return Fail("Invalid type of '%s'. Must not be map", top.key.c_str());
  }
  return true;
}

bool Parser::OnMapKey(std::string_view name) {
  std::string key(name);
  if (stack_.empty()) return Fail("Unexpected key '%s'. Must be inside {  }", key.c_str());
  // Keys of address objects leave their frames behind; the stack never
  // needs more frames than there are open containers.
  if (stack_.size() > kMaxDepth) return Fail("Config nested too deeply (more than 512 levels)");
  const int check = CheckKey(key);
  if (check == kKeyInvalid) return false;
  const int32_t context = stack_.back().context;
  if (check == kKeyDeprecated) {
    LogDebug(LogCategory::kCore | LogCategory::kDetail29,
             "Warning: config option '%s' is deprecated", key.c_str());
  } else if (!CheckKeyContext(key, context)) {
    return false;
  }
  stack_.push_back(ConfigFrame{context, std::move(key), {}});
  return true;
}

bool Parser::OnEndMap() {
  CloseContainer();
  if (stack_.empty()) return Fail("Unexpected end of map");
  ConfigFrame& top = stack_.back();
  switch (top.context) {
    case kContextWebUI:
    case kContextManagementServer:
    case kContextTags:
    case kContextRelayAddrs:
      stack_.pop_back();
      return true;
    case kContextFolder:
      if (!top.folder.dir.empty() && !top.folder.secret.empty()) {
        config_.sharedFolders_.push_back(std::move(top.folder));
      } else {
        LogDebug(LogCategory::kCore | LogCategory::kDetail29,
                 "Shared folder in config must have secret and path!");
      }
      // Assigning wipes the secret of a dropped object.
      top.folder = SyncConfig::SharedFolder();
      top.context = kContextGlobal;
      return true;
    case kContextGlobal:
      if (top.key != kOutermostKey) break;
      stack_.pop_back();
      if (!stack_.empty()) return Fail("Unexpected end of config");
      done_ = true;
      return true;
    default:
      if ((top.context & kFolderConfigFamily) == 0) break;
      stack_.pop_back();
      return true;
  }
  return Fail("Unexpected end of map");
}

bool Parser::OnStartArray() {
  if (!OpenContainer()) return false;
  if (stack_.empty()) return Fail("Unexpected begin of array. Must be inside { }");
  ConfigFrame& top = stack_.back();
  if (!CheckKeyContext(top.key, top.context)) return false;
  if (top.key == "known_hosts") {
    top.context = kContextKnownHosts;
  } else if (top.key == "shared_folders") {
    // Its objects set the frame's context one by one.
  } else if (top.key == kLocalAddrsKey) {
    top.context = kContextLocalAddrs;
    top.folder.localAddrs.clear();
  } else if (top.key == "addrs" && top.context == kContextRelays) {
    top.context = kContextRelayAddrs;
    config_.relays_.emplace_back();
  } else if (top.key == "dir_whitelist") {
    top.context = kContextDirWhitelist;
  } else if (top.key == "trackers") {
    top.context = kContextTrackers;
  } else if (top.key == "relays") {
    top.context = kContextRelays;
  } else if (top.key == "mobile_push_proxies") {
    top.context = kContextMobileProxies;
  } else {
    return Fail("Invalid type of '%s'. Must not be array", top.key.c_str());
  }
  return true;
}

bool Parser::OnEndArray() {
  CloseContainer();
  if (stack_.empty()) return Fail("Unexpected end of array");
  ConfigFrame& top = stack_.back();
  if (top.context == kContextRelayAddrs) return true;
  if (top.context == kContextLocalAddrs) {
    // A later array replaces an earlier one: no read-only test here.
    ConfigTypedSettings& typed = *config_.typedSettings_;
    const int64_t index = typed.FindIndex(top.key);
    if (index >= 0) typed.SetConfigStringListSetting(index, top.folder.localAddrs);
  }
  stack_.pop_back();
  return true;
}

int Parser::CheckKey(const std::string& name) {
  if (!stack_.empty() && stack_.back().context == kContextTags) {
    if (IsTagName(name)) return kKeyValid;
    Fail("Invalid tag name '%s' (allowed charachters: A..Z,0..9,_)", name.c_str());
    return kKeyInvalid;
  }
  int32_t id = 0;
  uint32_t settingType = 0;
  if (FindConfigKey(name) != nullptr || config_.typedSettings_->FindIndex(name) >= 0 ||
      config_.storeSettings_.Contains(name, &id, &settingType)) {
    return kKeyValid;
  }
  if (IsDeprecatedConfigKey(name)) return kKeyDeprecated;
  FailInvalidKey(name);
  return kKeyInvalid;
}

bool Parser::CheckKeyContext(const std::string& name, int32_t context) {
  if (context == kContextTags) return true;
  const ConfigKeyRow* row = FindConfigKey(name);
  if (row != nullptr && (row->mask & context) != 0) return true;
  int32_t id = 0;
  uint32_t settingType = 0;
  if (config_.typedSettings_->FindIndex(name) >= 0 ||
      config_.storeSettings_.Contains(name, &id, &settingType)) {
    if (context == kContextGlobal) return true;
    return Fail("Invalid key context: '%s' must be in %s", name.c_str(),
                ConfigSectionText(kContextGlobal));
  }
  if (row == nullptr) return FailInvalidKey(name);
  const char* section = ConfigSectionText(row->mask);
  if (section == nullptr) {
    ASSERT_FAILED();
    section = "";
  }
  return Fail("Invalid key context: '%s' must be in %s", name.c_str(), section);
}

bool Parser::CheckKeyType(const std::string& name, ConfigValueType type) {
  if (!stack_.empty() && stack_.back().context == kContextTags) {
    if (type == ConfigValueType::String) return true;
    return Fail("Invalid type for tag '%s' (only string value allowed)", name.c_str());
  }
  if (ConfigKeyTakesType(name, type)) return true;
  const char* word = "";
  const int64_t index = config_.typedSettings_->FindIndex(name);
  if (index >= 0) {
    if (TypedSettingTakes(config_.typedSettings_->GetValueType(index), type, &word)) return true;
    return Fail("Invalid key type: '%s' must be %s", name.c_str(), word);
  }
  int32_t id = 0;
  uint32_t settingType = 0;
  if (config_.storeSettings_.Contains(name, &id, &settingType)) {
    const ConfigValueType wanted = SettingTypeToConfigType(settingType);
    if (wanted == type) return true;
    return Fail("Invalid key type: '%s' must be %s", name.c_str(), ConfigTypeWord(wanted));
  }
  // A scalar key of the table given a value of another type: named as the
  // settings are, not as an unknown key. (A list or object key given an item
  // of the wrong kind stays an invalid key: its value is a list already.)
  const ConfigKeyRow* row = FindConfigKey(name);
  if (row != nullptr &&
      (row->type == ConfigValueType::String || row->type == ConfigValueType::Integer ||
       row->type == ConfigValueType::Boolean)) {
    return Fail("Invalid key type: '%s' must be %s", name.c_str(), ConfigTypeWord(row->type));
  }
  return FailInvalidKey(name);
}

bool Parser::FailInvalidKey(const std::string& name) {
  return Fail("Invalid key '%s'", name.c_str());
}

bool Parser::FailInvalidValue(const std::string& name, const std::string& value) {
  return Fail("Invalid value '%s' for key '%s'", value.c_str(), name.c_str());
}

bool Parser::Store(ConfigFrame& frame, const Scalar& value) {
  const std::string& key = frame.key;
  if (IsArrayItemContext(frame.context) && value.type != ConfigValueType::String) {
    return FailInvalidKey(key);
  }
  switch (frame.context) {
    case kContextGlobal:
      return StoreGlobal(key, value);
    case kContextFolder:
      if (stack_.empty()) return FailInvalidKey(key);
      return StoreFolderKey(key, value);
    case kContextWebUI:
      return StoreWebUIKey(key, value);
    case kContextManagementServer:
      return StoreManagementServerKey(key, value);
    case kContextTags:
      config_.orx_->agentTags.emplace(key, std::string(value.text));
      return true;
    case kContextKnownHosts:
      if (stack_.empty()) return FailInvalidKey(key);
      stack_.back().folder.knownHosts.emplace_back(value.text);
      return true;
    case kContextDirWhitelist:
      config_.dirWhitelist_.emplace_back(value.text);
      return true;
    case kContextLocalAddrs:
      frame.folder.localAddrs.emplace_back(value.text);
      return true;
    case kContextRelayAddrs:
      // The array's start made the entry.
      config_.relays_.back().emplace_back(value.text);
      return true;
    case kContextFolderConfig:
      // An address directly in `folder_config` belongs to no list.
      return IsAddressKey(key) || FailInvalidKey(key);
    case kContextTrackers:
    case kContextRelays:
    case kContextMobileProxies:
      return StoreAddress(frame.context, key, value);
    default:
      return FailInvalidKey(key);
  }
}

bool Parser::StoreGlobal(const std::string& key, const Scalar& value) {
  const int64_t index = config_.typedSettings_->FindIndex(key);
  if (index >= 0) return StoreTypedSetting(key, index, value);
  int32_t id = 0;
  uint32_t settingType = 0;
  if (config_.storeSettings_.Contains(key, &id, &settingType)) {
    return StoreSettingsStoreEntry(key, id, settingType, value);
  }
  return StoreGlobalTableKey(key, value);
}

bool Parser::StoreTypedSetting(const std::string& key, int64_t index, const Scalar& value) {
  ConfigTypedSettings& typed = *config_.typedSettings_;
  if (typed.IsReadOnly(index)) {
    LogDebug(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed", key.c_str());
    return true;
  }
  const ValueType valueType = typed.GetValueType(index);
  if (valueType == ValueType::kBoolean && value.type == ConfigValueType::Boolean) {
    typed.SetConfigBoolSetting(index, value.boolean);
    return true;
  }
  // A table key may share its name with an integer setting and take a
  // boolean (`overwrite_changes`): it gives 1 or 0, as in a folder.
  if (valueType == ValueType::kInteger && value.type != ConfigValueType::String) {
    int32_t number = value.boolean ? 1 : 0;
    if (value.type == ConfigValueType::Integer && !ToInt32(key, value, &number)) return false;
    typed.SetConfigIntSetting(index, number);
    return true;
  }
  if (valueType == ValueType::kString && value.type == ConfigValueType::String) {
    typed.SetConfigStringSetting(index, std::string(value.text));
    return true;
  }
  const char* word = "";
  TypedSettingTakes(valueType, value.type, &word);
  return Fail("Invalid key type: '%s' must be %s", key.c_str(), word);
}

bool Parser::StoreSettingsStoreEntry(const std::string& key, int32_t id, uint32_t settingType,
                                     const Scalar& value) {
  ConfigStoreSettings& store = config_.storeSettings_;
  std::string text;
  switch (value.type) {
    case ConfigValueType::String:
      text = value.text;
      break;
    case ConfigValueType::Boolean:
      text.assign(1, value.boolean ? '1' : '0');
      break;
    default: {
      constexpr uint32_t kInt64Setting = 6;
      if (settingType == kInt64Setting) {
        FormatString(text, "%Ld", value.integer);
        break;
      }
      int32_t number = 0;
      if (!ToInt32(key, value, &number)) return false;
      FormatString(text, "%d", number);
      break;
    }
  }
  store.AppendPending(id, text);
  return true;
}

bool Parser::StoreGlobalTableKey(const std::string& key, const Scalar& value) {
  SyncConfig& config = config_;
  if (value.type == ConfigValueType::String) {
    std::string text(value.text);
    if (key == "device_name") {
      config.deviceName_ = std::move(text);
    } else if (key == "agree_to_EULA") {
      config.consentAnswer_ = std::move(text);
    } else if (key == "storage_path") {
      config.storagePath_ = std::move(text);
    } else if (key == "pid_file") {
      PidFile::SetPath(text);
    } else if (key == "directory_root") {
      config.directoryRoot_ = std::move(text);
    } else if (key == "directory_root_policy") {
      if (text == "all") {
        config.directoryRootPolicy_ = 0;
      } else if (text == "belowroot") {
        config.directoryRootPolicy_ = 1;
      } else {
        return FailInvalidValue(key, text);
      }
      config.directoryRootPolicyGiven_ = true;
    } else if (key == "cmd_pipe_name") {
      config.cmdPipeName_ = std::move(text);
    } else if (key == "ftests_interceptor_pipe") {
      config.testInterceptorPipe_ = std::move(text);
    } else {
      return FailInvalidKey(key);
    }
    return true;
  }
  if (value.type == ConfigValueType::Boolean) {
    const int32_t given = value.boolean ? 1 : 0;
    if (key == "use_gui") {
      config.useGui_ = value.boolean;
      config.tray_ = value.boolean;
    } else if (key == "check_for_updates") {
      config.checkForUpdates_ = given;
    } else if (key == "display_new_version") {
      config.displayNewVersion_ = given;
    } else if (key == "use_upnp") {
      config.useUpnp_ = given;
    } else {
      return FailInvalidKey(key);
    }
    return true;
  }
  int32_t number = 0;
  if (key == "listening_port") {
    // 0 asks for a port chosen at network start; -1 would silently mean
    // "not given".
    if (value.integer < 0 || value.integer > kMaxPort) {
      return FailInvalidValue(key, std::to_string(value.integer));
    }
    config.listeningPort_ = static_cast<int32_t>(value.integer);
  } else if (key == "upload_limit") {
    if (!ToInt32(key, value, &number)) return false;
    config.uploadLimit_ = number;
  } else if (key == "download_limit") {
    if (!ToInt32(key, value, &number)) return false;
    config.downloadLimit_ = number;
  } else {
    return FailInvalidKey(key);
  }
  return true;
}

bool Parser::StoreFolderKey(const std::string& key, const Scalar& value) {
  SyncConfig::SharedFolder& folder = stack_.back().folder;
  if (value.type == ConfigValueType::String) {
    if (key == "secret") {
      folder.secret.Assign(std::string(value.text));
    } else if (key == "dir") {
      folder.dir = value.text;
    } else {
      return FailInvalidKey(key);
    }
    return true;
  }
  if (key == "overwrite_changes") {
    int32_t number = value.boolean ? 1 : 0;
    if (value.type == ConfigValueType::Integer && !ToInt32(key, value, &number)) return false;
    folder.overwriteChanges = static_cast<uint32_t>(number);
    return true;
  }
  if (value.type != ConfigValueType::Boolean) return FailInvalidKey(key);
  if (key == "use_relay_server") {
    folder.useRelayServer = value.boolean;
  } else if (key == "use_tracker") {
    folder.useTracker = value.boolean;
  } else if (key == "search_lan") {
    folder.searchLan = value.boolean;
  } else if (key == "use_sync_trash") {
    folder.useSyncTrash = value.boolean;
  } else if (key == "selective_sync") {
    folder.selectiveSync = value.boolean;
  } else {
    return FailInvalidKey(key);
  }
  return true;
}

bool Parser::StoreWebUIKey(const std::string& key, const Scalar& value) {
  SyncConfig& config = config_;
  if (value.type == ConfigValueType::String) {
    if (key == "listen") {
      config.webUIListen_ = value.text;
      config.webUIListenGiven_ = true;
    } else if (key == "ssl_certificate") {
      config.webUICertificateFile_ = value.text;
    } else if (key == "ssl_private_key") {
      config.webUIPrivateKeyFile_ = value.text;
    } else if (key == "context") {
      SetWebUIContext(value.text);
    } else {
      return FailInvalidKey(key);
    }
    return true;
  }
  if (value.type != ConfigValueType::Boolean) return FailInvalidKey(key);
  if (key == "force_https") {
    config.forceHttps_ = value.boolean;
  } else if (key == "autostart") {
    config.webUIAutostart_ = value.boolean;
  } else if (key == "allow_empty_password") {
    SetAllowEmptyPassword(value.boolean);
  } else {
    return FailInvalidKey(key);
  }
  return true;
}

bool Parser::StoreManagementServerKey(const std::string& key, const Scalar& value) {
  SyncConfig::ORX& orx = *config_.orx_;
  if (value.type == ConfigValueType::Boolean && key == "disable_cert_check") {
    orx.disableCertCheck = value.boolean;
    return true;
  }
  if (value.type != ConfigValueType::String) return FailInvalidKey(key);
  if (key == "host") {
    orx.host = value.text;
  } else if (key == "bootstrap_token") {
    orx.bootstrapToken.Assign(std::string(value.text));
  } else if (key == "cert_authority_fingerprint") {
    if (value.text.size() % 2 != 0) return FailInvalidValue(key, std::string(value.text));
    auto fingerprint = std::make_shared<ByteVector>();
    HexToByteVector(value.text, *fingerprint);
    orx.pinnedCertAuthorityFingerprint = std::move(fingerprint);
  } else {
    return FailInvalidKey(key);
  }
  return true;
}

bool Parser::StoreAddress(int32_t context, const std::string& key, const Scalar& value) {
  if (!IsAddressKey(key) || value.type != ConfigValueType::String) return FailInvalidKey(key);
  std::vector<std::vector<ConfigAddress>>& lists = context == kContextTrackers ? config_.trackers_
                                                   : context == kContextRelays
                                                       ? config_.relays_
                                                       : config_.mobilePushProxies_;
  lists.push_back({ConfigAddress(value.text)});
  return true;
}

bool Parser::ToInt32(const std::string& key, const Scalar& value, int32_t* out) {
  if (value.integer < std::numeric_limits<int32_t>::min() ||
      value.integer > std::numeric_limits<int32_t>::max()) {
    std::string text;
    FormatString(text, "%Ld", value.integer);
    return FailInvalidValue(key, text);
  }
  *out = static_cast<int32_t>(value.integer);
  return true;
}

bool Parser::OpenContainer() {
  if (++depth_ <= kMaxDepth) return true;
  return Fail("Config nested too deeply (more than 512 levels)");
}

bool Parser::Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  config_.FailV(format, args);
  va_end(args);
  return false;
}

// The key tables of the settings store, the keys' value checks, and the typed
// access to the keys by id and by name.

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/Settings.h"
#include "logging/Log.h"
#include "net/TrackerController.h"
#include "net/http/HttpServer.h"
#include "net/util/InterfaceExpr.h"

namespace {

// ---- Value checks

// The whole text as a number with an optional base prefix (C rules, base 0).
int ReadWholeNumber(const char* text, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 0);
  if (end == text || *end != '\0') return kSettingNotWellFormed;
  if (errno == ERANGE) return kSettingOutOfRange;
  *out = value;
  return kSettingValid;
}

template <int64_t kLow, int64_t kHigh>
int ValidateRange(const char* text) {
  int64_t value = 0;
  const int code = ReadWholeNumber(text, &value);
  if (code != kSettingValid) return code;
  return value >= kLow && value <= kHigh ? kSettingValid : kSettingOutOfRange;
}

int ValidatePort(const char* text) {
  int64_t value = 0;
  const int code = ReadWholeNumber(text, &value);
  if (code != kSettingValid) return code;
  return value == 0 || (value >= 1025 && value <= 65535) ? kSettingValid : kSettingOutOfRange;
}

constexpr SettingValidator ValidateDays = ValidateRange<1, 1000>;
constexpr SettingValidator ValidateZeroOrOne = ValidateRange<0, 1>;
constexpr SettingValidator ValidateByte = ValidateRange<0, 255>;
constexpr SettingValidator ValidateUpdateRate = ValidateRange<100, 19999>;
constexpr SettingValidator ValidateNonNegative =
    ValidateRange<0, std::numeric_limits<int64_t>::max()>;
constexpr SettingValidator ValidatePositive = ValidateRange<1, std::numeric_limits<int64_t>::max()>;
constexpr SettingValidator ValidateInt32Range =
    ValidateRange<std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()>;

template <size_t N>
int ValidateWord(const char* text, const std::string_view (&words)[N]) {
  for (std::string_view word : words) {
    if (word == text) return kSettingValid;
  }
  return kSettingNotSupported;
}

int ValidateUtp2Congestion(const char* text) {
  static constexpr std::string_view kModes[] = {"wan", "const", "cubic", "linear"};
  return ValidateWord(text, kModes);
}

// ---- The tables

constexpr uint32_t kU = SETTING_USER_SETTABLE;
constexpr uint32_t kC = SETTING_GROUP_CONSOLE;
constexpr uint32_t kA = SETTING_GROUP_ADVANCED;
constexpr uint32_t kR = SETTING_RESTART_CORE;

// Where shared links point; the deployment may set its own.
constexpr const char* kShareLinkServer = "https://link.quorvex.com/";

constexpr bool IsTextType(SettingType type) {
  return type == SETTING_CSTRING || type == SETTING_RAW || type == SETTING_STDSTRING;
}

constexpr const char* TextDefault(const char* text) {
  return text;
}
constexpr const char* TextDefault(int64_t) {
  return nullptr;
}
constexpr int64_t NumberDefault(const char*) {
  return 0;
}
constexpr int64_t NumberDefault(int64_t value) {
  return value;
}

template <SettingType kType, typename Default>
SettingDescriptor MakeKey(const char* name, SettingVariable<kType>& variable, Default defaultValue,
                          uint32_t groups, SettingValidator validator) {
  using DefaultForm = std::conditional_t<IsTextType(kType), const char*, int64_t>;
  const auto value = static_cast<DefaultForm>(defaultValue);
  const uint64_t extra = kType == SETTING_BLOB_FIXED ? sizeof(SettingFixedBlob) : 0;
  return SettingDescriptor{name,     SettingBinding(&variable), kType | groups,
                           extra,    NumberDefault(value),      TextDefault(value),
                           validator};
}

#define QM_SETTING_ROW(type, variable, name, defaultValue, groups, validator) \
  MakeKey<SETTING_##type>(name, record.variable, defaultValue, groups, validator),

const SettingsTable& CoreTable() {
  static CoreSettingsRecord& record = CoreSettings();
  static SettingDescriptor keys[] = {QM_CORE_SETTING_KEYS(QM_SETTING_ROW)};
  static const SettingsTable table{keys, std::size(keys)};
  return table;
}

const SettingsTable& WebUITable() {
  static WebUISettingsRecord& record = WebUISettings();
  static SettingDescriptor keys[] = {QM_WEBUI_SETTING_KEYS(QM_SETTING_ROW)};
  static const SettingsTable table{keys, std::size(keys)};
  return table;
}

#undef QM_SETTING_ROW

const SettingDescriptor* FindByName(std::string_view name) {
  const SettingId id = Settings::FindKey(name);
  return id != kNoSetting ? Settings::GetKey(id) : nullptr;
}

// ---- Text forms

std::string DecimalText(int64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "%" PRId64, value);
  return text;
}

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

bool EqualsNoCase(const char* text, const char* word) {
  return strcasecmp(text, word) == 0;
}

// The type rule of Validate for the number and boolean types.
int ValidateTypedText(SettingType type, const char* text) {
  switch (type) {
    case SETTING_INT32:
      return ValidateInt32Range(text);
    case SETTING_INT8:
      return ValidateByte(text);
    case SETTING_INT64: {
      int64_t value = 0;
      return ReadWholeNumber(text, &value);
    }
    case SETTING_BOOL:
      return EqualsNoCase(text, "true") || EqualsNoCase(text, "false") || strcmp(text, "0") == 0 ||
                     strcmp(text, "1") == 0
                 ? kSettingValid
                 : kSettingNotWellFormed;
    default:
      return kSettingValid;
  }
}

}  // namespace

std::mutex& SettingValueLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

CoreSettingsRecord& CoreSettings() {
  static auto* record = new CoreSettingsRecord();
  return *record;
}

WebUISettingsRecord& WebUISettings() {
  static auto* record = new WebUISettingsRecord();
  return *record;
}

const SettingsTable& Settings::GetTable(uint32_t table) {
  if (table == 0) return CoreTable();
  ASSERT_OR_REPORT(table == 1);
  return WebUITable();
}

SettingId Settings::FindKey(std::string_view name) {
  for (uint32_t table = 0; table < kTableCount; ++table) {
    const SettingsTable& keys = GetTable(table);
    for (uint32_t row = 0; row < keys.count; ++row) {
      if (name == keys.keys[row].name) return MakeId(table, row);
    }
  }
  return kNoSetting;
}

const SettingDescriptor* Settings::GetKey(SettingId id) {
  const uint32_t table = id >> 16;
  const uint32_t row = id & 0xffff;
  if (id > kMaxSettingId || row >= GetTable(table).count) {
    ASSERT_FAILED();
    return nullptr;
  }
  return &GetTable(table).keys[row];
}

int Settings::GetKeyType(SettingId id) {
  const SettingDescriptor* key = GetKey(id);
  return key != nullptr ? static_cast<int>(key->Type()) : -1;
}

int Settings::GetBoolValue(SettingId id) {
  const SettingDescriptor* key = GetKey(id);
  if (key == nullptr || key->Type() != SETTING_BOOL) return -1;
  return key->Variable<std::atomic<bool>>().load() ? 1 : 0;
}

void Settings::CollectKeys(std::vector<SettingId>& out, uint32_t groupMask) {
  ASSERT_OR_REPORT(out.empty());
  const uint32_t groups = groupMask & 0x1f0;
  for (uint32_t table = 0; table < kTableCount; ++table) {
    const SettingsTable& keys = GetTable(table);
    for (uint32_t row = 0; row < keys.count; ++row) {
      if ((keys.keys[row].flags & groups) != 0) out.push_back(MakeId(table, row));
    }
  }
}

bool Settings::IsReadOnly(std::string_view name) {
  const SettingDescriptor* key = FindByName(name);
  return key != nullptr && key->readOnly.load();
}

bool Settings::SetReadOnly(std::string_view name, bool readOnly) {
  const SettingDescriptor* key = FindByName(name);
  if (key == nullptr) return false;
  key->readOnly.store(readOnly);
  return true;
}

bool Settings::RequiresCoreRestart(std::string_view name) {
  const SettingDescriptor* key = FindByName(name);
  return key != nullptr && (key->flags & SETTING_RESTART_CORE) != 0;
}

std::string Settings::GetValueText(SettingId id) {
  const SettingDescriptor* key = GetKey(id);
  if (key == nullptr) return std::string();
  switch (key->Type()) {
    case SETTING_CSTRING:
    case SETTING_RAW:
      return key->Variable<SettingValue<std::string>>().Get();
    case SETTING_INT32:
      return DecimalText(key->Variable<std::atomic<int32_t>>().load());
    case SETTING_INT8:
      return DecimalText(key->Variable<std::atomic<uint8_t>>().load());
    case SETTING_BOOL:
      return BoolText(key->Variable<std::atomic<bool>>().load());
    case SETTING_INT64:
      return DecimalText(key->Variable<std::atomic<int64_t>>().load());
    default:
      return std::string();
  }
}

std::string Settings::GetDefaultText(SettingId id) {
  const SettingDescriptor* key = GetKey(id);
  if (key == nullptr) return std::string();
  switch (key->Type()) {
    case SETTING_CSTRING:
    case SETTING_RAW:
      return key->DefaultText();
    case SETTING_INT32:
      return DecimalText(static_cast<int32_t>(key->defaultValue));
    case SETTING_INT8:
      return DecimalText(static_cast<uint8_t>(key->defaultValue));
    case SETTING_BOOL:
      return BoolText(key->defaultValue != 0);
    case SETTING_INT64:
      return DecimalText(key->defaultValue);
    default:
      return std::string();
  }
}

std::string Settings::NormalizeValueText(SettingId id, const std::string& text) {
  const SettingDescriptor* key = GetKey(id);
  if (key == nullptr) return text;
  switch (key->Type()) {
    case SETTING_BOOL:
      if (text == "1" || EqualsNoCase(text.c_str(), "true")) return "true";
      if (text == "0" || EqualsNoCase(text.c_str(), "false")) return "false";
      ASSERT_FAILED();
      return "false";
    case SETTING_BLOB_FIXED:
    case SETTING_BLOB:
    case SETTING_RAW:
    case SETTING_STDSTRING:
      ASSERT_FAILED();
      return text;
    default:
      return text;
  }
}

int Settings::Validate(SettingId id, const std::string& text, bool restricted) {
  const SettingDescriptor* key = GetKey(id);
  if (key == nullptr) return kSettingNotSupported;
  if (restricted && (key->flags & SETTING_USER_SETTABLE) == 0) return kSettingNotAllowed;
  if (key->validator != nullptr) {
    const int code = key->validator(text.c_str());
    if (code != kSettingValid) return code;
  }
  const int typed = ValidateTypedText(key->Type(), text.c_str());
  if (typed != kSettingValid || key->validator != nullptr) return typed;
  // Without a check of its own, an integer key whose default is not below
  // zero (a count, a size, an interval, a time, a port) takes nothing below
  // zero either.
  const bool integer = key->Type() == SETTING_INT32 || key->Type() == SETTING_INT64;
  if (integer && key->defaultValue >= 0 && strtoll(text.c_str(), nullptr, 0) < 0) {
    return kSettingOutOfRange;
  }
  return kSettingValid;
}

bool Settings::SetValue(SettingId id, const std::string& text) {
  const SettingDescriptor* key = GetKey(id);
  if (key == nullptr || Validate(id, text, false) != kSettingValid) return false;
  const char* value = text.c_str();
  int64_t number = 0;
  switch (key->Type()) {
    case SETTING_CSTRING:
      key->Variable<SettingValue<std::string>>().Set(value);
      return true;
    case SETTING_RAW:
      if (&key->Variable<SettingValue<std::string>>() == &WebUISettings().webui_password) {
        return HttpServer::SetWebUIPassword(value);
      }
      key->Variable<SettingValue<std::string>>().Set(value);
      return true;
    case SETTING_BOOL:
      key->Variable<std::atomic<bool>>().store(EqualsNoCase(value, "true") ||
                                               strcmp(value, "1") == 0);
      return true;
    case SETTING_INT32:
      ReadWholeNumber(value, &number);
      key->Variable<std::atomic<int32_t>>().store(static_cast<int32_t>(number));
      return true;
    case SETTING_INT8:
      ReadWholeNumber(value, &number);
      key->Variable<std::atomic<uint8_t>>().store(static_cast<uint8_t>(number));
      return true;
    case SETTING_INT64:
      ReadWholeNumber(value, &number);
      key->Variable<std::atomic<int64_t>>().store(number);
      return true;
    default:
      return false;
  }
}

#include "logging/DebugOptions.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/ParseUtil.h"
#include "util/posix/WholeFile.h"
#include "util/string/HexText.h"
#include "util/string/StringUtil.h"

namespace {

std::atomic<DebugOptions*> gInstance{nullptr};
std::once_flag gCreateOnce;

// The watch looks at the file on every fifth second of the cached clock.
constexpr int64_t kWatchPeriodSeconds = 5;

constexpr size_t kNoNumber = std::string_view::npos;

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// Reads a number from pos as scanf's "%X" does: white space, an optional "0x"
// and hexadecimal digits; what follows is left. A value beyond 32 bits reads
// as 0xFFFFFFFF. The position after the number, or kNoNumber.
size_t ReadHexNumber(std::string_view text, size_t pos, uint32_t* value) {
  pos = SkipSpace(text, pos);
  if (pos + 2 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
      HexDigitValue(text[pos + 2]) >= 0) {
    pos += 2;
  }
  uint64_t number = 0;
  const size_t start = pos;
  for (; pos < text.size() && HexDigitValue(text[pos]) >= 0; ++pos) {
    number = number * 16 + static_cast<uint64_t>(HexDigitValue(text[pos]));
    if (number > 0xFFFFFFFFu) number = 0x100000000u;
  }
  if (pos == start) return kNoNumber;
  *value = number > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(number);
  return pos;
}

struct ParsedOptions {
  uint32_t logMask = 0;
  uint32_t featuresMask = 0;
  bool isJson = false;
  int64_t managementTimeAdjustment = 0;
  std::string updateServer;
  std::string odLoginServer;
};

// The plain form: two hexadecimal numbers separated by white space; a missing
// second number is 0. Text after the two numbers is ignored.
bool ParsePlain(std::string_view text, ParsedOptions* parsed) {
  const size_t end = ReadHexNumber(text, 0, &parsed->logMask);
  if (end == kNoNumber) return false;
  const size_t next = SkipSpace(text, end);
  if (next == text.size()) return true;
  return ReadHexNumber(text, next, &parsed->featuresMask) != kNoNumber;
}

// A mask member of the JSON form: a string holding a hexadecimal number. A
// missing or empty string, or a value of another kind, gives fallback.
bool ReadJsonMask(const BencodedDict& dict, const char* key, uint32_t fallback, uint32_t* mask) {
  const BencEntity* value = dict.Find(key);
  if (value == nullptr || value->GetKind() != BENC_STR || value->GetStringRef().empty()) {
    *mask = fallback;
    return true;
  }
  return ReadHexNumber(value->GetStringRef(), 0, mask) != kNoNumber;
}

bool ParseJson(std::string_view text, ParsedOptions* parsed) {
  const BencEntity root = JsonToBenc(text);
  if (root.GetKind() != BENC_DICT) return false;
  const BencodedDict& dict = root.AsDict();
  if (!ReadJsonMask(dict, "log_mask", DebugOptions::kDefaultLogMask, &parsed->logMask) ||
      !ReadJsonMask(dict, "features_mask", 0, &parsed->featuresMask)) {
    return false;
  }
  parsed->isJson = true;
  const int64_t adjustment = dict.GetInt64("management_server_time_adj", 0);
  parsed->managementTimeAdjustment = adjustment >= 0 && adjustment <= INT32_MAX ? adjustment : 0;
  const BencEntity* server = dict.Find("update_server");
  if (server != nullptr && server->GetKind() == BENC_STR)
    parsed->updateServer = server->GetStringRef();
  const BencEntity* login = dict.Find("od_login_server");
  if (login != nullptr && login->GetKind() == BENC_STR) parsed->odLoginServer = login->GetStringRef();
  return true;
}

// An API parameter read whole as an unsigned 32-bit number. The text comes
// from a client: an embedded NUL would otherwise hide what follows it.
bool ReadApiNumber(std::string_view text, uint32_t* value) {
  if (text.find('\0') != std::string_view::npos) return false;
  bool ok = false;
  *value = ParseUIntChecked(std::string(text).c_str(), &ok);
  return ok;
}

}  // namespace

void DebugOptions::Create() {
  std::call_once(gCreateOnce,
                 [] { gInstance.store(new DebugOptions(), std::memory_order_release); });
}

DebugOptions* DebugOptions::Get() {
  return gInstance.load(std::memory_order_acquire);
}

void DebugOptions::SetLogMask(uint32_t value) {
  // Logged under the mask in force before: a mask without the core's bit
  // would otherwise hide the line that records its own change.
  LogMessage(LogCategory::kCore, "Debug log mask has been set to %X", value);
  StoreLogMask(value & ~LogCategory::kPortMapping);
}

void DebugOptions::SetFeaturesMask(uint32_t value) {
  StoreFeaturesMask(value);
  LogMessage(LogCategory::kCore, "Features mask has been set to %X", value);
}

void DebugOptions::SetDebugLogEnabled(bool on) {
  StoreLogMask(on ? kFullLogMask : kDefaultLogMask);
}

bool DebugOptions::ChangeDebugLogEnabled(bool on) {
  if (on == IsDebugLogEnabled()) return false;
  SetDebugLogEnabled(on);
  Save();
  return true;
}

DebugOptions::ApiResult DebugOptions::ApplyApiOptions(std::optional<std::string_view> logMask,
                                                      std::optional<std::string_view> featuresMask,
                                                      std::optional<std::string_view> flags) {
  if (!logMask && !featuresMask && !flags) return ApiResult::kNoParameters;
  uint32_t value = 0;
  if (logMask) {
    if (!ReadApiNumber(*logMask, &value)) return ApiResult::kInvalidNumber;
    SetLogMask(value);
  }
  if (featuresMask) {
    if (!ReadApiNumber(*featuresMask, &value)) return ApiResult::kInvalidNumber;
    SetFeaturesMask(value);
  }
  if (flags) Parse(*flags);
  return ApiResult::kApplied;
}

void DebugOptions::SetStorageFolder(std::string folder) {
  std::lock_guard<std::mutex> lock(fileMutex_);
  storageFolder_ = std::move(folder);
  debugFileTime_ = FileModTime();
}

std::string DebugOptions::GetFilePath() const {
  std::lock_guard<std::mutex> lock(fileMutex_);
  return GetFilePathLocked();
}

std::string DebugOptions::GetFilePathLocked() const {
  if (storageFolder_.empty()) return std::string();
  return storageFolder_.back() == '/' ? storageFolder_ + kFileName
                                      : storageFolder_ + "/" + kFileName;
}

bool DebugOptions::Parse(std::string_view text) {
  if (text.empty()) return false;
  ParsedOptions parsed;
  if (!(text.front() == '{' ? ParseJson(text, &parsed) : ParsePlain(text, &parsed))) return false;
  if (parsed.isJson) {
    SetManagementTimeAdjustment(parsed.managementTimeAdjustment);
    SetUpdateServer(std::move(parsed.updateServer));
    SetOdLoginServer(std::move(parsed.odLoginServer));
  }
  SetLogMask(parsed.logMask);
  SetFeaturesMask(parsed.featuresMask);
  return true;
}

bool DebugOptions::Save() {
  std::lock_guard<std::mutex> lock(fileMutex_);
  return SaveLocked();
}

bool DebugOptions::SaveLocked() {
  const std::string path = GetFilePathLocked();
  if (path.empty()) return false;
  char text[24];
  const int length = snprintf(text, sizeof(text), "%X\n%X\n", GetLogMask(), GetFeaturesMask());
  if (ReplaceWholeFile(path, std::string_view(text, static_cast<size_t>(length)))) return true;
  LogDebug(LogCategory::kCore, "Can't save debug options to file %s", path.c_str());
  return false;
}

void DebugOptions::LoadFile() {
  std::lock_guard<std::mutex> lock(fileMutex_);
  LoadFileLocked();
}

void DebugOptions::LoadFileLocked() {
  const std::string path = GetFilePathLocked();
  if (path.empty()) return;
  std::string text;
  const int error = ReadWholeFile(path, kMaxFileSize, text);
  if (error == ENOENT || (error == 0 && text.empty())) {
    StoreLogMask(kFullLogMask);
    SaveLocked();
  } else if (error != 0 || !Parse(std::string_view(text.c_str()))) {
    // A file being edited by hand is often half-written: keep what is in
    // force, and the next change of the file is loaded again.
    LogMessage(LogCategory::kCore,
               "Can't load debug options from file %s, keeping the current ones", path.c_str());
    return;
  }
  badAuthHeaderLog_.store((GetLogMask() & LogCategory::kPeerConnections) != 0,
                          std::memory_order_relaxed);
  logMask_.fetch_and(~LogCategory::kPortMapping, std::memory_order_relaxed);
}

void DebugOptions::Load() {
  const std::string logMask = GetEnvString(kLogMaskVariable);
  if (logMask.empty()) {
    LoadFile();
    return;
  }
  if (!Parse(logMask + "\n" + GetEnvString(kFeaturesMaskVariable))) {
    LogMessage(LogCategory::kCore,
               "Can't read debug options from %s and %s, keeping the current ones",
               kLogMaskVariable, kFeaturesMaskVariable);
  }
}

void DebugOptions::WatchFile() {
  if (GetLogMask() == 0 || CachedMonotonicSeconds() % kWatchPeriodSeconds != 0) return;
  std::lock_guard<std::mutex> lock(fileMutex_);
  const std::string path = GetFilePathLocked();
  FileModTime modTime;
  if (path.empty() || !GetPathModTime(path, &modTime) || modTime == debugFileTime_) return;
  debugFileTime_ = modTime;
  LoadFileLocked();
}

std::string DebugOptions::GetUpdateServer() const {
  std::lock_guard<std::mutex> lock(updateServerMutex_);
  return updateServer_;
}

std::string DebugOptions::GetOdLoginServer() const {
  std::lock_guard<std::mutex> lock(updateServerMutex_);
  return odLoginServer_;
}

void DebugOptions::SetOdLoginServer(std::string text) {
  std::lock_guard<std::mutex> lock(updateServerMutex_);
  odLoginServer_ = std::move(text);
}

void DebugOptions::SetUpdateServer(std::string text) {
  std::lock_guard<std::mutex> lock(updateServerMutex_);
  updateServer_ = std::move(text);
}

// Before the options exist nothing is enabled.
bool IsLogEnabled(uint32_t bits) {
  const DebugOptions* options = DebugOptions::Get();
  return options != nullptr && (options->GetLogMask() & bits) == bits;
}

bool IsFeatureEnabled(uint32_t bits) {
  const DebugOptions* options = DebugOptions::Get();
  return options != nullptr && (options->GetFeaturesMask() & bits) != 0;
}

bool IsAnyLogEnabled() {
  const DebugOptions* options = DebugOptions::Get();
  return options != nullptr && options->GetLogMask() != 0;
}

std::string GetUpdateServerUrl() {
  if (const DebugOptions* options = DebugOptions::Get(); options != nullptr) {
    std::string server = options->GetUpdateServer();
    if (!server.empty()) return server;
  }
  static const std::string kBuiltInUpdateServerUrl = "https://update.quorvex.com";
  return kBuiltInUpdateServerUrl;
}

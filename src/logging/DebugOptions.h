#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/LogCategory.h"
#include "util/posix/PosixUtil.h"

// The process-wide debug settings: the log mask (which lines are written),
// the features mask (test switches that turn features off) and the rest.
// Created once at the start of start-up and never destroyed. The masks are
// single words read by every thread without a lock; a reader that sees the
// old value while it changes writes or skips one line, nothing more.
//
// Any thread sets the masks (the UI, the local API, the console). The file
// operations (Load, LoadFile, Save, WatchFile) run at start-up and on the
// core thread, serialised by fileMutex_, which also guards the storage folder
// and the time of the last file load.
//
// The file "debug.txt" in the storage folder holds either two hexadecimal
// masks ("%X\n%X\n": log mask, features mask) or a JSON object with the
// string members "log_mask" and "features_mask", the integer
// "management_server_time_adj" and the strings "update_server" and
// "od_login_server" (host and port that replace the OneDrive token host).
class DebugOptions {
 public:
  static constexpr uint32_t kDefaultLogMask = LogCategory::kStandard;
  // Full logging: a storage folder without debug.txt starts with it.
  static constexpr uint32_t kFullLogMask = 0xFFFFFFFFu;

  static constexpr const char* kFileName = "debug.txt";
  static constexpr const char* kLogMaskVariable = "QUORVEX_SYNC_DEBUG_LOG";
  static constexpr const char* kFeaturesMaskVariable = "QUORVEX_SYNC_DEBUG_FEATURES";
  // Larger files are not read: the file comes from outside the process.
  static constexpr size_t kMaxFileSize = 64 * 1024;

  // What ApplyApiOptions did; the local API answers kApplied with its plain
  // success reply, the others with its "missing parameters" and "invalid
  // parameter" codes.
  enum class ApiResult { kApplied, kNoParameters, kInvalidNumber };

  // Creates the instance with the defaults; later calls do nothing.
  static void Create();
  // The instance, or null before Create.
  static DebugOptions* Get();

  uint32_t GetLogMask() const { return logMask_.load(std::memory_order_relaxed); }
  uint32_t GetFeaturesMask() const { return featuresMask_.load(std::memory_order_relaxed); }
  void StoreLogMask(uint32_t mask) { logMask_.store(mask, std::memory_order_relaxed); }
  void StoreFeaturesMask(uint32_t mask) { featuresMask_.store(mask, std::memory_order_relaxed); }

  int64_t GetManagementTimeAdjustment() const {
    return managementTimeAdjustment_.load(std::memory_order_relaxed);
  }
  void SetManagementTimeAdjustment(int64_t seconds) {
    managementTimeAdjustment_.store(seconds < 0 ? 0 : seconds, std::memory_order_relaxed);
  }

  // Stores value without LogCategory::kPortMapping and logs the value passed
  // in. Used by the console's "logger_mask" policy. The file is not written.
  void SetLogMask(uint32_t value);
  // Stores value and logs it. The file is not written.
  void SetFeaturesMask(uint32_t value);

  // True when any bit but the standard bit is set: what the UI shows as
  // "debug_logging".
  bool IsDebugLogEnabled() const { return (GetLogMask() & ~LogCategory::kStandard) != 0; }
  // The log mask becomes kFullLogMask (on) or kDefaultLogMask (off). The file
  // is not written.
  void SetDebugLogEnabled(bool on);
  // The core manager's debug-log switch: when on differs from
  // IsDebugLogEnabled, sets it and saves the file, and returns true so that
  // the caller tells the core listeners; an equal value changes nothing.
  bool ChangeDebugLogEnabled(bool on);

  // The local API's "set_debug_options": a present logMask, then a present
  // featuresMask, each read whole as an unsigned 32-bit number (decimal, "0x"
  // hexadecimal or leading-0 octal) and set; then a present flags text goes
  // to Parse. A number that does not read stops there, keeping what was set
  // before it.
  ApiResult ApplyApiOptions(std::optional<std::string_view> logMask,
                            std::optional<std::string_view> featuresMask,
                            std::optional<std::string_view> flags);

  // The folder that holds debug.txt. Until it is set the file operations do
  // nothing. Setting it forgets the time of the last file load, so that the
  // next watch check loads the folder's file.
  void SetStorageFolder(std::string folder);
  // The path of debug.txt, empty while there is no storage folder.
  std::string GetFilePath() const;

  // Applies a text in either form of debug.txt and logs the new masks. False,
  // with nothing changed, when the text is empty, its JSON does not parse or
  // a mask is neither absent nor a hexadecimal number.
  bool Parse(std::string_view text);
  // Replaces debug.txt with the masks in the plain form; false, with a
  // category line, when it cannot.
  bool Save();
  // Loads debug.txt: a missing or empty file means full logging, written
  // back; a file that does not read or parse is reported and changes nothing.
  // After a load the bad-authentication-header switch follows
  // LogCategory::kPeerConnections and LogCategory::kPortMapping is cleared.
  void LoadFile();
  // The start-up load: from the environment variables when the log mask
  // variable is set (the file is not read), else from the file.
  void Load();
  // Called on every tick of the core manager: on every fifth second of the
  // cached monotonic clock, loads debug.txt when its modification time
  // differs from that of the last load. Does nothing while the log mask is 0.
  void WatchFile();

  // The update server text of the last JSON load, empty when none.
  std::string GetUpdateServer() const;
  // The OneDrive token host of the last JSON load, empty when none.
  std::string GetOdLoginServer() const;
  // Whether the HTTP server logs requests with a bad authentication header.
  bool IsBadAuthHeaderLogEnabled() const {
    return badAuthHeaderLog_.load(std::memory_order_relaxed);
  }

 private:
  DebugOptions() = default;

  void SetUpdateServer(std::string text);
  void SetOdLoginServer(std::string text);
  bool SaveLocked();
  void LoadFileLocked();
  std::string GetFilePathLocked() const;

  std::atomic<uint32_t> featuresMask_{0};
  std::atomic<uint32_t> logMask_{kDefaultLogMask};
  std::atomic<int64_t> managementTimeAdjustment_{0};
  std::atomic<bool> badAuthHeaderLog_{false};
  mutable std::mutex fileMutex_;
  std::string storageFolder_;
  FileModTime debugFileTime_;
  mutable std::mutex updateServerMutex_;
  std::string updateServer_;
  std::string odLoginServer_;
};

// Category test: every bit of the call mask is in the log mask. Only valid
// once DebugOptions exist.
bool IsLogEnabled(uint32_t bits);
// True when any of the bits is set in the features mask.
bool IsFeatureEnabled(uint32_t bits);
// True when the log mask is not 0.
bool IsAnyLogEnabled();

// The base URL of the update service, for the update check, the agent's web
// API and feedback uploads: the options' update server when it is set, else
// the built-in one. A copy, since a load may replace the text at any time.
std::string GetUpdateServerUrl();

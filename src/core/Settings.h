#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/SettingDescriptor.h"
#include "core/SettingsRecords.h"
#include "crypto/Secrets.h"

class BencEntity;
class BencodedDict;

// The process-wide recursive mutex of the settings store: its load, its save
// and the application of changed settings hold it; the core manager's start
// and destruction and the local API take it around their settings work.
std::recursive_mutex& SettingsLock();

// The agent-wide settings that are not per folder.
//
// The storage folder is the one folder that holds the agent's own files (log,
// state, settings, language archive); it is set once by the start-up on the
// main thread before other threads run and read by any thread afterwards.
//
// The settings store: the keys of two static tables (core and web UI), each
// bound to a process-wide variable (SettingsRecords.h) that any thread reads
// directly, loaded from and saved to settings.dat in the storage folder. Load
// and Save hold SettingsLock; the typed access by key id takes no lock beyond
// the values' own (SettingValueLock), and callers run changes on the thread
// that owns them (the main loop, the core thread for console policies).
class Settings {
 public:
  // ---- Storage folder

  // The storage folder's path; empty until set.
  static const std::string& GetStoragePath();
  // The storage folder joined with name by "/". Checks nothing on disk.
  static std::string GetStorageFilePath(std::string_view name);
  // The same path made canonical (RealPath): links, "." and ".." resolved as
  // far as it exists.
  static std::string GetStorageFileRealPath(std::string_view name);

  // Makes path the storage folder. Choosing the folder, and refusing one
  // that is not a folder, is the caller's part.
  static void SetStoragePath(std::string_view path);

  // The most bytes a storage folder path may hold; start-up refuses a longer
  // one.
  static constexpr size_t kMaxStoragePathLength = 1023;

  // The default storage folder, where start-up looks for the configuration
  // file and which it takes when nothing names another: "./" at program
  // start, "./" again for an empty text. Any thread, under a lock of its own.
  static void SetStorageFolder(std::string_view folder);
  // The default storage folder ("." when it is empty). With create, first
  // makes it and its missing parents, readable by the agent's user alone; a
  // failure is logged and the folder returned all the same (the caller finds
  // that it does not exist).
  static std::string GetStorageFolder(bool create = false);

  // `folders_storage_path`: the folder under which new folders are placed by
  // default ("%FOLDERS_STORAGE%"); empty until selected. `files_default_path`:
  // the default folder of received files. Setting either saves the store.
  static std::string GetFoldersStoragePath();
  static void SetFoldersStoragePath(std::string_view path);
  static void SetFilesDefaultPath(std::string_view path);

  // The text appended to the machine's identity before it is hashed into the
  // hardware key, under which the settings key is stored as "hw". Its default
  // is the same for every agent; a site that sets its own makes the hardware
  // key more than a function of the world-readable machine id. Agents that
  // read each other's "hw" entries need the same value, and a change makes
  // the entries written before unreadable. Any thread, under a lock of its own.
  static Secrets::String GetHardwareKeySalt();
  static void SetHardwareKeySalt(const Secrets::String& salt);

  // ---- The settings file

  // The file name of the store in the storage folder.
  static constexpr const char* kFileName = "settings.dat";

  // Loads every key from settings.dat (or its ".new" or ".old" copy), and
  // installs the store's log limits on the log. Result: 0 read, 1 read from a
  // copy, 2 no file (every key takes its default). A file that exists but
  // cannot be read or is damaged, with no usable copy, is logged and printed
  // and ends the process with exit status 255. Start-up calls it once, on the
  // main thread.
  static int32_t Load();
  // Start-up's mark that the first load is done; Save does nothing before it,
  // so that a failed or skipped load never overwrites the file with zeros.
  static void MarkLoaded();
  // MarkLoaded has run: a save has something to write. Any thread.
  static bool IsMarkedLoaded();
  // The last Load found no settings.dat (nor a copy), or no load has run:
  // the agent's first start in this storage folder. Any thread.
  static bool IsFirstStart();
  // Writes settings.dat (0600) through its ".new" copy, keeping the previous
  // file as ".old". False when nothing was written: not marked loaded, no
  // storage folder, or the write failed (the previous file then stays); a
  // failure is logged as SE_SETTINGS_NO_ACCESS's message and the file name,
  // and *error, when given, holds the failing call's own error number. Core
  // state learns the outcome from the caller: SyncManager::SaveSettings.
  static bool Save(int* error = nullptr);
  // The reason of a failed Save whose *error was error, as its line gives it.
  static std::string SaveFailureText(int error);
  // Writes into dict, by the rules of Save, the keys that have a group of
  // groupMask (every key for 0). Replaces no entry of dict. No lock.
  static void WriteGroup(BencodedDict& dict, uint32_t groupMask);
  // The dictionary that mirrors settings.dat, keys of neither table included.
  // Under SettingsLock.
  static BencEntity& GetDictionary();
  // `install_time`, set to the core's cached wall-clock time on the first
  // request when it is 0.
  static int64_t GetInstallTime();
  // Makes `computer_id` when it is empty (16 URL-safe Base64 characters) and
  // makes it the agent's client id. Start-up calls it after the load.
  static void EnsureComputerId();

  // ---- Keys by id

  static constexpr uint32_t kTableCount = 2;
  static const SettingsTable& GetTable(uint32_t table);
  static constexpr SettingId MakeId(uint32_t table, uint32_t row) { return table << 16 | row; }

  // The first key named exactly name, table 0 first; kNoSetting when none.
  static SettingId FindKey(std::string_view name);
  // The key of id; null, after a non-fatal assertion, for an id of no key.
  static const SettingDescriptor* GetKey(SettingId id);
  // The key's SettingType; -1 for an id of no key.
  static int GetKeyType(SettingId id);
  // 0 or 1 for a SETTING_BOOL key, -1 for any other.
  static int GetBoolValue(SettingId id);
  // Appends, in key order, every key whose flags share a bit with
  // groupMask & 0x1f0. out must be empty (a non-fatal assertion otherwise).
  static void CollectKeys(std::vector<SettingId>& out, uint32_t groupMask);
  // By name; false for a name of no key (SetReadOnly then changes nothing).
  static bool IsReadOnly(std::string_view name);
  static bool SetReadOnly(std::string_view name, bool readOnly);
  static bool RequiresCoreRestart(std::string_view name);

  // The value as text: texts themselves, integers in decimal, booleans "true"
  // or "false"; blobs and owned texts give the empty text.
  static std::string GetValueText(SettingId id);
  // The default in the same forms.
  static std::string GetDefaultText(SettingId id);
  // The text to compare and store: a boolean's "1" and "0" (or "true" and
  // "false" in any letter case) become "true" and "false", any other text
  // "false" after a non-fatal assertion; other keys keep the text.
  static std::string NormalizeValueText(SettingId id, const std::string& text);

  // Values given as text are read up to their first NUL byte.
  //
  // kSettingValid, or why text cannot be stored: a restricted caller and a
  // key without SETTING_USER_SETTABLE (kSettingNotAllowed); the key's own
  // check; then its type: integers must be a whole number with an optional
  // base prefix ("0x", a leading "0" for octal) within the type's range,
  // and, for a key without a check of its own whose default is not below
  // zero, not below zero either (kSettingOutOfRange); booleans "true" or
  // "false" in any letter case, "0" or "1".
  static int Validate(SettingId id, const std::string& text, bool restricted);
  // Stores the value of text when Validate (unrestricted) accepts it: the
  // stored value is the number that was checked. Blobs and owned texts cannot
  // be set from text. A text for `webui.password` becomes the web UI's salt
  // and password hash and is not kept. No lock beyond the values' own.
  static bool SetValue(SettingId id, const std::string& text);

  // ---- Policies

  // Applies a console policy's settings-store part: every entry of policy
  // (key name to value) whose normalised text differs from the key's current
  // one is stored, unless the key is read-only and force is clear; then every
  // key of the advanced and console groups that the policy does not name and
  // that is not read-only goes back to its default. Each stored change and
  // reset is told to the core listeners (OnSettingChanged, under the
  // CoreLock). *changed (may be null) tells whether an entry changed a value;
  // resets leave it alone. False when a name is no key or a value or default
  // could not be stored; the other entries still apply. Values of credential
  // keys reach neither the log nor the listeners. Runs on the thread that owns
  // the change (the core thread for console policies).
  static bool ApplyPolicy(const BencEntity& policy, bool* changed, bool force);

 private:
  // Save's writing, under SettingsLock; error gets the failing call's own
  // error number.
  static bool SaveLocked(int* error);
};

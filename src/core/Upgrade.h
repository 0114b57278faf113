#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "util/Version.h"

class BencodedDict;
class TransferSettings;

// Brings stored state that other versions of the agent wrote into the current
// form while the core manager loads sync.dat: a backup of the storage folder's
// state files first, then the settings and the state dictionary. Runs on the
// thread that loads the state, before the network and the console client
// start; no step stops the start-up, every failure ends in a log line.
namespace Upgrade {

// When found (the version in sync.dat) is set and differs from the running
// version, or when versionUnreadable says that a sync.dat was read without a
// version that can be used (its content is about to be replaced), copies the
// storage folder's state files into "sync-v<found>-<now>.backup" there and,
// once that backup is complete, removes the older backups.
void BackupOnVersionChange(const Version& found, bool versionUnreadable,
                           uint32_t now = static_cast<uint32_t>(time(nullptr)));

// Makes the folder at backupPath (0700) and copies into it the storage
// folder's regular files named sync.dat or settings.dat or ending in .db,
// .db-wal or .db-shm, when the file system has more room than they take.
// True when every such file was copied; on false no backup folder of this
// call remains.
bool CreateSettingsBackup(const std::string& backupPath);

// Moves the settings that older versions kept in settings.dat
// (folder_rescan_interval, use_synctrash_folder off) into the agent's transfer
// settings node, under the settings store's lock. Every start.
void MigrateSettings(TransferSettings& settings);

// The version-dependent steps for a sync.dat written by storedVersion:
// settings-store values, the console section of state and the web UI
// certificate's old form. Nothing when storedVersion is empty or equals
// currentVersion.
void MigrateState(const std::string& storedVersion, const std::string& currentVersion,
                  BencodedDict& state);

}  // namespace Upgrade

#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "util/Version.h"

class BencodedDict;
class SQLite;
class SyncDb;
class TransferSettings;
struct ShareContext;

// Brings stored state that other versions of the agent wrote into the current
// form while the core manager loads sync.dat: a backup of the storage folder's
// state files first, then the settings and the state dictionary. Runs on the
// thread that loads the state, before the network and the console client
// start; no step stops the start-up, every failure ends in a log line.
namespace Upgrade {

// When found (the version in sync.dat) is set and differs from the running
// version, or when versionUnreadable says that a sync.dat was read without a
// version that can be used (its content is about to be replaced), copies the
// storage folder's state files into "sync-v<found>-<now>.backup" there and
// removes the older backups.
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

// ---- A folder's databases, when they are opened

// The current definitions of the table of deleted files and its index.
extern const char* const kDeletedFiles2Table;
extern const char* const kOriginalPathIndex;

// Schema steps that the folder database runs inside the transaction of its
// table creation; each is logged and answers whether every statement
// succeeded. "meta" (hash, data) and "partial_meta" (path, data) take the
// columns key and value.
bool UpgradeMetaTables(SQLite& db);
// The rows of the older "deleted_files" whose data names an "lpath" move into
// "deleted_files2"; the older table goes.
bool UpgradeDeletedFiles(SQLite& db);
// A "deleted_files2" without original_path and revision gains them ('' and
// -1 for the rows it has).
bool UpgradeDeletedFiles2(SQLite& db);

// Moves a folder's files table from the main file (or the older ".files.db"
// file) into the second file, each older record rewritten as a database
// image; entries without inode number from inodeCounter. Runs at a folder's
// load while the second file does not exist. The source is removed only
// after the new file is complete and in place, so any failure leaves the
// folder as it was, to be moved at the next load. Both files are closed on
// return.
bool UpgradeFilesDatabase(SyncDb& db, uint64_t& inodeCounter, const ShareContext& share);

// The rename that puts the moved files table in place (rename's arguments).
// Tests install one that refuses, since permissions cannot make it fail for
// root; null puts the system's back.
using RenameCall = int (*)(const char* from, const char* to);
void SetRenameCallForTesting(RenameCall call);

}  // namespace Upgrade

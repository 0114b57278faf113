#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "util/Version.h"

class BaseTransfer;
class BencodedDict;
class SQLite;
class SyncDb;
class SyncFileEntry;
class SyncFilesController;
class TransferEventsArchiveController;
class TransferSettings;
struct ShareContext;

// Brings stored state that other versions of the agent wrote into the current
// form while the core manager loads sync.dat: a backup of the storage folder's
// state files first, then the settings and the state dictionary. Runs on the
// thread that loads the state, before the network and the console client
// start; no step stops the start-up, every failure ends in a log line.
namespace Upgrade {

// Folder-configuration servers that older versions used and that serve no
// more: the state upgrade drops their configurations.
inline constexpr const char* kRetiredConfigHosts[2] = {"config-v1.quorvex.example",
                                                       "config-v2.quorvex.example"};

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
void UpgradeSettingsStore(TransferSettings& settings);

// The version-dependent steps for a sync.dat written by storedVersion, run
// once its folders and jobs exist: settings-store values, the transfers'
// connection history, the folder-configuration servers, the console section
// of state and the web UI certificate's old form. Nothing when storedVersion
// is empty or equals currentVersion.
void UpgradeStoredState(const std::string& storedVersion, const std::string& currentVersion,
                        BencodedDict& state, const std::vector<BaseTransfer*>& transfers);

// For each folder entry a files controller loads while the agent's state is
// older than 3.0.0.0: a folder on disk becomes a populated placeholder where
// the folder's strategy keeps placeholders.
void UpgradeFolderPlaceholder(SyncFileEntry& entry, const SyncFilesController& controller);

// Before the configuration file is read when no storage folder is known:
// nothing of older versions needs moving then. True would end the start-up.
bool UpgradeBeforeConfigLoad();

// ---- Records of sync.dat, converted in place each time they are read; a
// record of the current form stays as it is.

// The part every transfer record shares: the folder key's old top-level
// keys, the known hosts, the old product's download folder, the oldest
// form's flat settings, the display name and LAN discovery. Settings go to
// the transfer's own node unless read-only there.
void UpgradeFolderRecord(BencodedDict& record, TransferSettings& settings);
// A transfer job record: job type and state of the old forms, the state
// numbering of version 18, the script window and the command's form.
void UpgradeJobRecord(BencodedDict& record);
// Drops a job status text that older versions wrote on their own.
void RemoveAutomaticJobStatus(BencodedDict& record);
// Hands the console context's archived script logs (id to path, the first of
// an id wins) to the archive for migration.
void MigrateArchivedLogs(const BencodedDict& context, TransferEventsArchiveController& archive);

// The predecessor product's full and short names, looked for in the folder
// paths of old records; empty (nothing found) unless a deployment sets them.
void SetPredecessorNames(const std::string& fullName, const std::string& shortName);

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

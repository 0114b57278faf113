#include "fs/storage/SyncDb.h"

#include <string>

#include "core/Upgrade.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"

namespace {

constexpr const char* kTableNames[SyncDb::kKeyValueTableCount] = {
    "meta",    "partial_meta", "peer_id",          "fs_acl",
    "file_id", "pieces",       "conversion_table", "fs_error"};

}  // namespace

const char* SyncDb::GetTableName(KeyValueTable table) {
  return table < kKeyValueTableCount ? kTableNames[table] : "";
}

std::string SyncDb::GetFilesDbPath(const std::string& mainPath) {
  const size_t end = mainPath.find_last_not_of(".db");
  const std::string base = end == std::string::npos ? std::string() : mainPath.substr(0, end + 1);
  return base + ".files2.db";
}

bool SyncDb::Open() {
  if (main_.IsOpen()) return !main_.HasError();
  return main_.Open(path_) && main_.Exec("PRAGMA synchronous = 2") &&
         main_.Exec("PRAGMA journal_mode = WAL");
}

bool SyncDb::OpenFilesDb() {
  if (files_.IsOpen()) return !files_.HasError();
  return files_.Open(GetFilesDbPath()) && files_.Exec("PRAGMA journal_mode = WAL") &&
         files_.Exec(
             "CREATE TABLE IF NOT EXISTS files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT "
             "NULL) WITHOUT ROWID");
}

bool SyncDb::CreateTables() {
  if (!Open()) return false;
  SQLiteTransaction transaction(main_);
  bool hasMeta = false;
  bool hasPeerId = false;
  if (main_.CheckTableExists("meta", hasMeta) && main_.CheckTableExists("peer_id", hasPeerId) &&
      hasMeta && !hasPeerId) {
    Upgrade::UpgradeMetaTables(main_);
    // A failed step is logged; the tables below are made all the same.
    main_.ClearError();
  }
  bool created = true;
  for (const char* table : kTableNames) {
    const std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table +
                            "(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT NULL)";
    created = main_.Exec(sql.c_str()) && created;
  }
  bool hasDeletedFiles = false;
  bool hasDeletedFiles2 = false;
  main_.CheckTableExists("deleted_files", hasDeletedFiles);
  main_.CheckTableExists("deleted_files2", hasDeletedFiles2);
  if (hasDeletedFiles) {
    Upgrade::UpgradeDeletedFiles(main_);
  } else if (hasDeletedFiles2) {
    Upgrade::UpgradeDeletedFiles2(main_);
  } else {
    created = main_.Exec(Upgrade::kDeletedFiles2Table) && main_.Exec(Upgrade::kOriginalPathIndex) &&
              created;
  }
  return transaction.End() && created;
}

void SyncDb::QueueKeyValue(KeyValueTable table, const ByteVector& key, const ByteVector& value) {
  if (table >= kKeyValueTableCount) return;
  queued_[table][std::string(reinterpret_cast<const char*>(key.data()), key.size())] = value;
}

bool SyncDb::CommitKeyValueChanges() {
  if (!Open()) return false;
  SQLiteTransaction transaction(main_);
  for (uint32_t table = 0; table < kKeyValueTableCount; ++table) {
    if (queued_[table].empty()) continue;
    const std::string sql =
        std::string("INSERT OR REPLACE INTO ") + kTableNames[table] + "(key, value) VALUES(?,?)";
    SQLiteStatement insert(main_, sql.c_str());
    for (const auto& [key, value] : queued_[table]) {
      if (!insert.BindBlob(1, key.data(), key.size()) ||
          !insert.BindBlob(2, value.data(), value.size()) || !insert.StepAndReset()) {
        break;
      }
    }
  }
  if (!transaction.End() || main_.HasError()) return false;
  for (auto& queue : queued_) queue.clear();
  return true;
}

void SyncDb::Close() {
  main_.Close();
  files_.Close();
}

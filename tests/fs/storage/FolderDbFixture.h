#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "support/RunSqlite3.h"
#include "support/TempFolder.h"

// A folder database in a temporary folder, with its tables, for the storages
// that queue rows into it: Save commits what they queued and closes the
// files, so that the sqlite3 command line (Sql) can read or change them; Open
// opens them again, as the folder's next start does.
class FolderDbFixture : public ::testing::Test {
 protected:
  FolderDbFixture() : key_(FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2)) {
    key_->SetPeerID(PeerID::NewRandom());
    Open();
  }

  void Open() {
    db_ = std::make_unique<SyncDb>(folder_ / "0123.db", key_);
    ASSERT_TRUE(db_->Init(nullptr, kDbPreloadNone));
  }

  // Commits the queued rows and closes both files.
  void Save() {
    {
      SQLiteTransaction transaction(db_->GetMainDb());
      EXPECT_TRUE(db_->CommitKeyValueChanges());
    }
    db_->Close();
  }

  std::string Sql(const std::string& sql) { return RunSqlite3(db_->GetPath(), sql); }

  TempFolder folder_;
  std::shared_ptr<FolderKey> key_;
  std::unique_ptr<SyncDb> db_;
};

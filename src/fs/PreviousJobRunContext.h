#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/util/PathVector.h"
#include "util/BencEntity.h"

class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFilesController;

// What a transfer job's new run keeps of its previous run: the previous
// folder configuration, its database and, once read, a second entry tree of
// the previous entries the new run lacks. The previous main database (its
// side tables emptied) becomes the new run's database; the previous files
// table is read into the second tree, where new-entry jobs take a file's
// hashes over when the file is unchanged and then drop its entry.
//
// Owned by its controller. Initialize and ReadFiles run on the thread of the
// controller's initialisation job, before the controller serves; everything
// else on the core thread.
class PreviousJobRunContext {
 public:
  // config: the previous run's "fc" dictionary. controller may be null (log
  // lines then carry an empty tag).
  PreviousJobRunContext(SyncFilesController* controller, BencEntity config);
  ~PreviousJobRunContext();
  PreviousJobRunContext(const PreviousJobRunContext&) = delete;
  PreviousJobRunContext& operator=(const PreviousJobRunContext&) = delete;

  // ResolveDbPath, then OpenDb when that succeeded; true when a database
  // object was made.
  bool Initialize();
  // Sets the previous database's path from db_name; false without one.
  bool ResolveDbPath();
  // Makes the database object when either of its files exists.
  bool OpenDb();
  // Empties the side tables of the previous main database (meta stays with
  // transfer_job_retain_file_hashes_metadata) and closes it.
  void PrepareDb();
  // Moves the previous main database file to newPath; logged failure: false.
  bool MoveDb(const std::string& newPath);
  // Fills the second tree with the previous entries whose paths newTree
  // (the new run's, only read) does not hold. The previous files database
  // stays where it was.
  void ReadFiles(const SyncFileEntryTree& newTree);
  // The second tree's entry at path; null before ReadFiles, or when a
  // component is missing.
  SyncFileEntry* FindEntry(const PathVector& path) const;
  // Turns entry's subtree into a stub and frees what it held.
  void RemoveEntry(SyncFileEntry* entry);
  // The previous database's files are deleted when the context goes.
  void MarkDbForRemoval();

  const BencEntity& GetConfig() const { return config_; }
  const std::string& GetDbPath() const { return dbPath_; }
  SyncDb* GetDb() const { return db_.get(); }
  SyncFileEntryTree* GetTree() const { return tree_.get(); }
  // MoveDb moved the previous main database to path: the database there
  // has no files database of its own yet, by design.
  bool HasMovedDbTo(const std::string& path) const { return !movedTo_.empty() && movedTo_ == path; }

 private:
  const ByteVector& LogTag() const;

  SyncFilesController* controller_;
  BencEntity config_;
  std::unique_ptr<SyncDb> db_;
  std::unique_ptr<SyncFileEntryTree> tree_;
  std::string dbPath_;
  std::string movedTo_;
};

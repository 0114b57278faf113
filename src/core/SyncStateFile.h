#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/BencEntity.h"
#include "util/ByteVector.h"
#include "util/Version.h"

class BaseTransfer;
class BencStreamWriter;
class BencodedDict;
class CoreState;

// The core state file sync.dat in the storage folder: its load at start with
// the version check, what of the loaded state is kept to be written back
// (folder and job records that could not be loaded, and sections no part of
// the agent reads), and the saves (written whole through the guarded writer,
// 0600; the periodic one only when the content changed). The body of the
// state, in its fixed key order, is written by the core manager; each save
// asks for it.
//
// Threads: owned by the core manager; core thread or a holder of the
// CoreLock. The saves check the lock. It takes no lock of its own; the
// status it gives CoreState takes the CoreLock (recursive) after nothing
// else.
class SyncStateFile {
 public:
  static constexpr const char* kFileName = "sync.dat";

  // Sections of the state kept as loaded and written back in their places
  // until their owners exist ("folder_configs" is the folder configuration
  // cache's own); without a loaded one, each but the console's is written in
  // the form its owner writes when it holds nothing.
  enum Section {
    kConsole,
  };
  // The lists of transfer records.
  enum RecordList { kFolderRecords, kJobRecords };

  // Appends the state's entries after the opening "d"; false when the body
  // is incomplete and must not be used.
  using WriteBody = std::function<bool(BencStreamWriter& writer)>;

  // coreState is told the outcome of each load and save for the file's
  // entry; it outlives this object.
  explicit SyncStateFile(CoreState& coreState);
  SyncStateFile(const SyncStateFile&) = delete;
  SyncStateFile& operator=(const SyncStateFile&) = delete;

  // Reads sync.dat (or its kept copy) and the application secrets in it.
  // False when it was written by a newer version (the file is not touched);
  // a file that cannot be read ends the process.
  bool Load();
  // What Load read (null without a file, or once released) and the version
  // it was written by.
  BencodedDict* GetLoadedState() const { return loadedState_.get(); }
  const Version& GetStoredVersion() const { return storedVersion_; }
  void ReleaseLoadedState() { loadedState_.reset(); }

  // A record of the list that could not be loaded, kept unchanged at its
  // position among the list's records; kind and reason go to the log.
  void KeepRecord(RecordList list, size_t position, const BencEntity& record, const char* kind,
                  const char* reason);
  size_t GetKeptRecordCount() const { return keptFolders_.size() + keptJobs_.size(); }
  // The file counts of kept records are not known one by one: while every
  // record is kept, the loaded total is theirs.
  void SetKeptRecordEntries(int64_t entries) { keptRecordEntries_ = entries; }
  int64_t GetKeptRecordEntries() const { return keptRecordEntries_; }
  // The list's records: the transfers' own, in order, with the kept records
  // back at their positions. False when a transfer's record cannot be
  // written.
  bool WriteTransferList(BencStreamWriter& writer, RecordList list,
                         const std::vector<BaseTransfer*>& transfers) const;

  // Keeps the section of state, when it has one, replacing one kept before.
  void KeepSection(const BencodedDict& state, Section section);
  // The key and the kept section, or else its empty form (the console's:
  // nothing at all).
  void WriteSection(BencStreamWriter& writer, Section section) const;

  // The periodic save: sync.dat is written when its content changed since
  // the last write, checked at most once every config_save_interval seconds
  // unless MarkDirty asked for it sooner, and kFailedSaveRetrySeconds after
  // a write that failed. The usage statistics alone never cause a write.
  bool SaveIfChanged(const WriteBody& writeBody);
  static constexpr int64_t kFailedSaveRetrySeconds = 5;
  // Writes sync.dat now, whether or not it changed; on failure *error (may
  // be null) holds the write's system error number, 0 when the body was
  // incomplete. Neither writes while the stored settings key cannot be read
  // (AppSecrets::StoredKeyUnreadable): the stored file is kept.
  bool Save(const WriteBody& writeBody, int* error = nullptr);
  // The next periodic save compares at once.
  void MarkDirty() { lastSaveCheck_ = 0; }

 private:
  // Tests read and set the save mark.
  friend struct SyncManagerTestPeer;

  struct KeptRecord {
    size_t position;
    BencEntity record;
  };

  bool WriteKeptSection(BencStreamWriter& writer, Section section) const;
  bool SaveWritten(BencStreamWriter& writer, CheckedFormat<const char*> logFormat,
                   int* failure = nullptr);
  void ReportStatus(bool ok, int error);

  CoreState& coreState_;
  // A save was skipped since the stored key does not read (said once).
  bool keptForUnreadableKey_ = false;
  std::shared_ptr<BencodedDict> loadedState_;
  Version storedVersion_;
  std::vector<KeptRecord> keptFolders_;
  std::vector<KeptRecord> keptJobs_;
  int64_t keptRecordEntries_ = 0;
  BencEntity keptSections_{BENC_DICT};
  ByteVector lastSavedDigest_;
  int64_t lastSaveCheck_ = 0;
};

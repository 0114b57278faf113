#pragma once

#include <memory>
#include <string>

#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/NewEntryJob.h"
#include "fs/util/PathVector.h"

// Computes the metadata (piece hashes) of a file again when what is stored
// for its entry cannot be used, and resets the entry when the file on disk
// turns out to differ from what the entry expects. Two modes: file-info
// mode reads the file's information on the disk thread and then queues the
// job in metadata mode, which hashes the file as a new entry job does but
// hands no entry over: it compares the computed hash with the entry's.
//
// One calculation per path: the job holds flag 16 on the entry's path in the
// controller's job information tree while it lives (when it could take it);
// a job that resumes a paused one takes the flag over.
//
// Threads: as NewEntryJob; the entry is held by weak reference and read on
// the core thread only.
class CalcMetadataJob : public NewEntryJob {
 public:
  // The job information flag of a queued calculation.
  static constexpr uint32_t kPathFlag = 16;

  // File-info mode.
  CalcMetadataJob(SyncFilesController& controller, SyncFileEntry* entry);
  // Metadata mode, with the file's information.
  CalcMetadataJob(SyncFilesController& controller, SyncFileEntry* entry, const SyncFileInfo& info);
  // Resumes a paused job: its indexer and its flag.
  CalcMetadataJob(SyncFilesController& controller, CalcMetadataJob& other);
  ~CalcMetadataJob() override;

  bool HasValidStoredHash(SyncFilesController& /*controller*/) const override { return false; }
  int32_t PerformMain(SyncFilesController& controller) override;
  int32_t PerformDisk(SyncFilesController& controller) override;
  int32_t PerformWorker(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using NewEntryJob::Complete;
  const char* GetName() const override { return "CalcMetadataJob"; }
  FCPriority GetPriority() const override { return 1; }

  bool HoldsPathFlag() const { return holdsFlag_; }

 protected:
  std::unique_ptr<NewEntryJob> MakeResumingJob(SyncFilesController& controller) override;

 private:
  void TakePathFlag(SyncFilesController& controller, const SyncFileEntry& entry);
  void CompleteFileInfo(SyncFilesController& controller);
  void CompleteMetadata(SyncFilesController& controller);

  bool fileInfoOnly_;
  FileEntryWeakPtr entryRef_;
  std::string fullPath_;
  uint32_t infoFlags_ = 0;
  SyncFileInfo fileInfo_;
  PathVector flagPath_;
  bool holdsFlag_ = false;
};

#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseEntryJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "util/ByteVector.h"

class SyncDb;
class SyncFileEntry;

// Writes a batch of modified entries to the folder's files table: on the core
// thread it takes each entry's image and clears its modified mark; on the
// database's disk thread it commits the queued key/value changes, then the
// rows, each in one transaction. Unless every row of the batch was committed,
// the destructor marks the batch's entries modified again (their folders
// marked too), logs "failed to save" and tells the controller that the walk
// no longer vouches for its moment, so the next save writes them. The last
// batch of a whole walk writes the controller's moment before which the
// entries hold every change on disk (SyncFilesController::
// OnEntriesSaveWalkStarted) in the transaction of its rows, when the walk
// vouches for it, and with it, when it moved since it was last stored, the
// controller's disk stamps. Made only by the "SaveFileEntriesTask" walk, for
// the controller alone.
//
// Threads: the entries are touched on the core thread only (GetNextStep, the
// destructor, under the core lock); Perform sees the records and the
// database.
class SaveFileEntriesJob : public BaseEntryJob, public ScheduledTreeScanJobRefCnt {
 public:
  static constexpr bool kBatched = true;

  SaveFileEntriesJob(SyncFilesController& controller, std::vector<TreeEntryRef>&& entries,
                     bool endsWalk = false);
  ~SaveFileEntriesJob() override;

  static bool ShouldScanEntry(const SyncFileEntry& entry);
  static bool CanQueueMore(uint64_t outstanding, const SyncFilesController& controller);
  static void OnWalkStarted(SyncFilesController& controller, uint64_t outstanding);
  // A whole walk without modified entries still writes a moment that moved.
  static bool WantsWalkEnd(const SyncFilesController& controller);
  // At once, on the database's drive.
  static QueueJobParams GetQueueJobParams(const SyncFilesController& controller);

  const char* GetName() const override { return "SaveFileEntriesJob"; }
  std::string GetDescription() const override { return "Saving files metadata"; }
  FCPriority GetPriority() const override { return 5; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& /*controller*/) override { return true; }
  using BaseEntryJob::Complete;

  size_t GetEntryCount() const { return entries_.size(); }

 private:
  struct Record {
    std::string path;
    ByteVector data;
  };

  // The entry ref stands for now: the referenced entry, else (it changed
  // since) the entry at its path when that one is modified; null when it
  // left the tree.
  static SyncFileEntry* Resolve(SyncFilesController& controller, TreeEntryRef& ref);
  // Both steps of Perform, the second only after the first; false when
  // something was not committed.
  bool CommitKeyValues(SyncFilesController& controller);
  bool WriteRecords(SyncFilesController& controller);

  // Emptied once every row was committed.
  std::vector<TreeEntryRef> entries_;
  // The database's ticket of the images (SyncDb::TakeImageTicket), held
  // from GetNextStep until the rows are written or the job goes.
  SyncDb* ticketDb_ = nullptr;
  uint64_t ticket_ = 0;
  std::vector<Record> records_;
  // The moment written with the rows, and whether it was committed (set by
  // Perform, read by the destructor).
  std::optional<timespec> diskSeenAt_;
  bool diskSeenAtWritten_ = false;
  // With a moment that moved (a whole save): the disk stamps written with
  // it (SyncFilesController::CollectDiskStampsToSave), taken with the rows.
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> diskStamps_;
};

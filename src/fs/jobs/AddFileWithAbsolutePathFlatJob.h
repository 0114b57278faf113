#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "core/ErrorInfo.h"
#include "fs/DirectoryEnum.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/ScanContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/IndexingJob.h"
#include "fs/util/PathVector.h"

class FSBridgeImplBase;

// Brings an item named by absolute path into the flat tree of a folder whose
// files are added one by one: the item itself is checked first when asked;
// a folder is listed in passes bounded by fs_indexing_flag_delay seconds and
// by the room left in the controller's queue, each further pass a
// continuation at the front of its queue. On the core thread every new or
// changed file goes to a NewEntryWithAbsolutePathJob and every known
// sub-folder to a further scan. With skipLocked an unreadable path is
// reported as skipped instead of ending the job.
//
// Threads: made, stepped, completed and destroyed on the core thread; the
// listing pass (Perform) on a disk thread of the folder's drive, which reads
// no entry of the tree. The entries found at the tree path are kept as weak
// references and resolved again on the core thread. One holder at a time.
class AddFileWithAbsolutePathFlatJob : public IndexingJob {
 public:
  // The full-indexing check of an entry: its own path, checked itself.
  AddFileWithAbsolutePathFlatJob(SyncFilesController& controller, SyncFileEntry* entry,
                                 bool skipLocked, FCPriority priority, const ScanContext& context);
  // A path of the storage placed at treePath; rootPath is the item a scan
  // started from (ignore tests below it), empty for none.
  AddFileWithAbsolutePathFlatJob(SyncFilesController& controller, std::string absPath,
                                 PathVector treePath, std::string rootPath,
                                 const ScanContext& context, bool skipLocked, bool checkItself);
  // The next pass of previous, whose listing has not ended.
  explicit AddFileWithAbsolutePathFlatJob(AddFileWithAbsolutePathFlatJob& previous);
  ~AddFileWithAbsolutePathFlatJob() override;

  std::string GetDescription() const override { return absPath_; }
  const char* GetName() const override { return "AddFileWithAbsolutePathFlatJob"; }
  FCPriority GetPriority() const override { return priority_; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

  // What one pass may take at most; tests read them.
  int64_t GetBatchLimit() const { return batchLimit_; }
  bool IsDone() const { return done_; }
  int32_t GetFilesAdded() const { return filesAdded_; }

 private:
  using InfoList = std::deque<SyncFileInfo>;
  // A path skipped under skipLocked with its reason and error.
  void RecordSkipped(const std::string& path, const char* reason, const ErrorInfo& error);
  // The first pass's look at absPath itself; false when the pass stops.
  bool CheckItself(SyncFilesController& controller);
  // One pass of the listing.
  void List(SyncFilesController& controller, int64_t start);
  // Hands the items of list over; false when one stopped the hand-over.
  bool HandOver(SyncFilesController& controller, InfoList& list);
  // The item at treePath plus its name compared with the tree under
  // folder: 0 new, 1 unchanged, 2 changed on disk (error set).
  int32_t Compare(SyncFilesController& controller, SyncFileEntry* folder, const std::string& name,
                  const SyncFileInfo& info, SyncFileEntry*& child);
  void QueueNewEntry(SyncFilesController& controller, const SyncFileInfo& info,
                     const PathVector& treePath, bool useAbsolutePath);
  void QueueContinuation(SyncFilesController& controller);

  PathVector treePath_;
  std::string rootPath_;
  std::string absPath_;
  SyncFileInfo fileInfo_ = SyncFileInfo::CreateEmpty();
  InfoList files_;
  InfoList folders_;
  std::deque<std::pair<std::string, std::string>> skipped_;
  ErrorInfo error_;
  std::shared_ptr<DirectoryEnum> enumerator_;
  int32_t timeSlice_ = 3;
  int64_t batchLimit_ = 0;
  bool done_ = false;
  bool skipLocked_ = false;
  bool checkItself_ = false;
  FileEntryWeakPtr pathEntry_;
  FileEntryWeakPtr parentEntry_;
  FCPriority priority_ = 1;
  int32_t filesAdded_ = 0;
  ScanContext context_;
  // Taken on the core thread for the disk thread's pass.
  std::shared_ptr<FSBridgeImplBase> bridge_;
  uint32_t infoFlags_ = 0;
  uint32_t listOptions_ = 0;
  bool fullChildInfo_ = false;
  char separator_ = '/';
};

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/FSEventCheckParams.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFileId.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/IndexingJob.h"

struct FSEvent;

// Looks at one path again after a file-system event: on the disk thread of
// the folder's drive it reads the path, checks its parent against the disk
// and, for a vanished top-level path, the folder's drive; on the core thread
// it hands what it found to SyncFilesController::OnFileInfoForEntry or posts
// the event for the changed parent. It never changes the tree itself.
//
// Entries are held by weak reference only and resolved under the core lock;
// what the disk step needs of them (the parent's full path, the query flags)
// is copied on the core thread before it runs. At most one check without a
// rename target holds a path's file-system-event mark (JobInfoTree flag 2);
// another one made meanwhile is born invalid. A check of a known entry
// reported changed counts in the controller's pendingKnownFSEventChecks for
// its whole life. Core thread but for Perform (disk thread).
class CheckFileOnFSEventJob : public IndexingJob {
 public:
  CheckFileOnFSEventJob(SyncFilesController& controller, const FSEvent& event,
                        const FSEventCheckParams& params);
  // For the old path of an entry whose file id turned up at renameTarget.
  CheckFileOnFSEventJob(SyncFilesController& controller, const FSEvent& event,
                        const SyncFileInfo& renameTarget, const FSEventCheckParams& params);
  ~CheckFileOnFSEventJob() override;

  const char* GetName() const override { return "CheckFileOnFSEventJob"; }
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;
  FCPriority GetPriority() const override;
  int32_t GetNextStep(SyncFilesController& controller) override;
  void OnOutdated(SyncFilesController& controller) override;

  // A check of a known entry reported changed: the kind an overflow drops.
  bool IsChangeReport() const { return counted_; }
  const FSEventCheckParams& GetParams() const { return params_; }
  const std::string& GetEventPath() const { return path_; }

 private:
  CheckFileOnFSEventJob(SyncFilesController& controller, const FSEvent& event,
                        const FSEventCheckParams& params, std::optional<SyncFileInfo> renameTarget);

  static constexpr uint8_t kParentChanged = 0x01;
  static constexpr uint8_t kCheckRenameByFileId = 0x02;
  static constexpr uint8_t kProcessResult = 0x08;
  static constexpr uint8_t kHoldsPathMark = 0x10;

  bool Has(uint8_t flag) const { return (state_ & flag) != 0; }
  void Set(uint8_t flag, bool value) { state_ = value ? (state_ | flag) : (state_ & ~flag); }
  bool IsScanAborted() const;
  bool HasRenameTarget() const { return renameTarget_.has_value() && renameTarget_->HasPath(); }
  void ReleasePathMark();
  // The event as the tree stands now, with the information read.
  FSEvent CurrentEvent() const;
  SyncFileInfo ReadInfo(const std::string& path) const;
  // The disk step's parent check: true when the parent changed on disk and
  // the event goes to it instead.
  bool CheckParent();

  std::string path_;
  FileEntryWeakPtr parent_;
  std::shared_ptr<SyncFileInfo> info_;
  SyncFileId storedFileId_;
  std::optional<SyncFileInfo> renameTarget_;
  FSEventCheckParams params_;
  std::string complement_;
  uint8_t state_ = kCheckRenameByFileId | kProcessResult;
  // Counted in pendingKnownFSEventChecks.
  bool counted_ = false;
  bool hadParent_ = false;
  // The folder scanner has heard whether the dispatched event was handled.
  bool scannerNotified_ = false;
  // Copied on the core thread for the disk step.
  std::string parentPath_;
  uint32_t infoFlags_ = 0;
  // The storage may be asked for the path of a vanished entry's file id.
  bool queryPathById_ = false;
};

#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/OwnerTimesHeld.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileId.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/jobs/BaseFileEntryJob.h"

class SyncFileInfo;

// Applies one entry to the folder: a remote entry a merge brought (with the
// peer it came from), or an entry of the tree applied again. The core thread
// decides (GetFirstStep, with Insert taking a peer's entry into the tree),
// the drive's disk thread clears the way and writes attributes (CoPerform,
// FileEntryJobPerform.cpp), and the completion turns the outcome into the
// tree entry's state, errors and retry mark (CoComplete,
// FileEntryJobComplete.cpp). File data is never written here, but for an own
// version that no peer can bring, copied from the file of this folder that
// holds its content (FileEntryJobOwnContent.cpp).
//
// Threads: as every entry job. Between GetFirstStep and CoComplete only the
// disk coroutine touches the job; it reads the tree only through functions
// posted to the core thread.
class FileEntryJob : public BaseFileEntryJob {
 public:
  FileEntryJob(SyncFilesController& controller, SyncFileEntry* entry,
               std::shared_ptr<SyncPeer> peer = nullptr);

  // With a sending peer, a local entry that changed or appeared since the
  // job was made is taken as the job's entry while the remote copy is still
  // newer; then the base's check for an outdated job.
  bool Prepare(const std::shared_ptr<SyncFilesController>& controller) override;
  int32_t GetFirstStep(SyncFilesController& controller) override;
  // Takes a peer's entry into the tree (FileEntryJobInsert.cpp): SKIP,
  // COMPLETE or PERFORM_DISK. Core thread, only with a sending peer.
  int32_t Insert(SyncFilesController& controller);
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  // Applied even when the entry looks settled.
  void SetForced() { forced_ = true; }

  // ---- Whether the storage already agrees (FileEntryJobState.cpp)
  // Whether the job performs without comparing the storage with the entry
  // copy. Core thread and the disk work.
  bool IsForced() const;
  // The version the entry copy asks for; an empty one for a copy that is
  // not created.
  PVInfo GetRemotePVInfo(SyncFilesController& controller) const;
  // Records ERROR_EXCESSIVE_FUTURE_MODIFY_TIME in the job when the copy's
  // time lies too far ahead for a storage that cannot take it. Core thread.
  void CheckFutureMTime(SyncFilesController& controller);
  // True when the storage holds the copy's version but the owner must hash
  // the file first: the copy then waits for that hash. matched receives the
  // plain version comparison.
  bool HasMinimalStateOnDisk(SyncFilesController& controller, const PVInfo& local, bool& matched);
  bool HasDesiredStateOnDisk(SyncFilesController& controller, const PVInfo& local) const;
  // A file on disk whose content is unknown (changed since the state this
  // agent recorded, or unrecorded and stamped by something other than a
  // download) and whose size and time equal those of the copy's hashed
  // version.
  bool IsUnhashedLookalike(SyncFilesController& controller, const PVInfo& disk,
                           const SyncFileInfo& info) const;
  // The storage holds the copy: the copy becomes present and selected, and
  // keeps the storage's times where they differ from its own. folderKind is
  // what the storage is known to hold for a folder (SyncFileInfo's object
  // kind: 1 a folder object, 2 only implied by what lies below, 0 unknown).
  void OnDesiredStateFound(SyncFilesController& controller, const PVInfo& local,
                           uint32_t folderKind);
  // Whether the job has disk work to do. Core thread.
  bool ShouldPerform(SyncFilesController& controller);

  // ---- The disk work's parts (FileEntryJobPerform.cpp); disk thread
  // A deleted named stream leaves its file, unless it changed size on disk.
  void RemoveStream(SyncFilesController& controller);
  // The local entry's files into the archive in batches the core thread
  // collects, then what is left of the folder; result is the last step's.
  // Files changed here since the peer removed the folder (newer entries,
  // or bytes on disk other than those indexed) stay, and so does the
  // folder: keptChanges_ says so.
  Task ArchiveFolder(SyncFilesController& controller, bool& result, CoUtil::Scheduler& scheduler);
  // ArchiveFolder's first step, which every caller that clears a folder
  // the tree knows takes before the walk of what is left on disk: the
  // local entry's files into the archive, those that stay counted in kept.
  // result is cleared when the core thread no longer runs the batches.
  Task ArchiveTreeFiles(SyncFilesController& controller, CoUtil::Scheduler& scheduler,
                        uint64_t& kept, bool& result);
  // One file of a folder being archived.
  struct ArchiveFileRecord {
    std::string path;
    // The version the key names at path: checked there before the key is
    // given to the archived bytes.
    PVInfo recorded;
    SyncTrashFolderKey key;
    // The entry's number, which its disk stamp is kept under.
    uint64_t entryNumber = 0;
  };
  enum class ArchiveOutcome { kArchived, kKept, kFailed };
  // A folder created again by a peer's version: the files its subtree took
  // from peers while it was deleted here go to the peers' download queues.
  static void OfferRevivedFolderFiles(SyncFilesController& controller, SyncFileEntry* folder);
  // A folder deleted here that stands again as this side's own version (kept
  // for the changes below it, then indexed by its look): the peers' entries
  // that arrived below it in between were dropped for their deleted parent,
  // and no peer sends them again, since the tree holds them. Its direct
  // children are applied (each folder made brings its own) and the peers
  // asked for the files below it.
  static void ApplyEntriesBelowRevivedFolder(SyncFilesController& controller,
                                             SyncFileEntry* folder);
  // Any disk thread: it touches nothing of the job. A file whose bytes are
  // not the version indexed is a change made here: kept.
  static ArchiveOutcome ArchiveOneFile(SyncFilesController& controller,
                                       const ArchiveFileRecord& record);

  const FileEntryFSError& GetFSError() const { return fsError_; }
  const SyncFileId& GetFileId() const { return fileId_; }
  bool IsPerformed() const { return (resultFlags_ & kPerformedBit) != 0; }
  bool IsCancelled() const { return (resultFlags_ & kCancelledBit) != 0; }

 protected:
  // There was no local entry when the remote entry was accepted.
  bool wasNewEntry_ = false;
  // The local entry was created (with its folders) before the peer's
  // version was taken.
  bool wasCreated_ = false;
  // How the storage held the local folder before the peer's version took
  // its place (GetFolderExistenceKind: 1 a folder object, 2 implied, 0
  // absent or no folder).
  uint32_t localFolderKind_ = 0;

 private:
  // The first two bytes of the base's result flags.
  static constexpr uint32_t kPerformedBit = 0x1;
  static constexpr uint32_t kCancelledBit = 0x100;
  void SetPerformed(bool value) { SetResultBit(kPerformedBit, value); }
  void SetCancelled(bool value) { SetResultBit(kCancelledBit, value); }
  void SetResultBit(uint32_t bit, bool value) {
    resultFlags_ = value ? (resultFlags_ | bit) : (resultFlags_ & ~bit);
  }

  // GetFirstStep's checks after acceptance, steps that answer COMPLETE
  // without disk work; -1 when none applies.
  int32_t CheckBeforeDiskWork(SyncFilesController& controller);
  // Insert's parts.
  int32_t InsertIgnored(SyncFilesController& controller, SyncFileEntry* local);
  // Whether local, which the sender's version replaces, is a version made
  // here that the sender is not known to have had: an edit on both sides,
  // whose side here loses.
  bool IsUnseenOwnEdit(SyncFilesController& controller, const SyncFileEntry& local);
  bool SettleUnhashedSameEntry(SyncFilesController& controller, SyncFileEntry* local,
                               bool sameHash);
  void SelectCopy(SyncFilesController& controller, SyncFileEntry* local);
  // What the folder's peers are known to hold of local once the peer's
  // version is in the tree: nothing, but for what the sender reported and
  // the whole file at its connected owner.
  void UpdatePeersAvailability(SyncFilesController& controller, SyncFileEntry* local);
  // A peer's version equal to the tree's still tells what the sender holds
  // of it: a file missing here goes to the sender's download queue.
  void TakeSendersAvailabilityOfEqualEntry(SyncFileEntry* local);
  // CoPerform's parts; each answers whether the run goes on.
  // An own version that no peer offers, missing at its path here, whose
  // content a file of this folder holds under another name (a rename that no
  // scan saw before a kill, with no record of it left): the file that holds it
  // (FileEntryJobOwnContent.cpp). Core thread.
  void FindOwnContentElsewhere(SyncFilesController& controller, const SyncFileEntry& local);
  // Places a copy of that file at the path while it still holds what was
  // hashed there; without one, of the first archived copy of its size whose
  // bytes hash to the version's. True when the job ends with it. Disk thread.
  bool PlaceOwnContentCopy(SyncFilesController& controller, SyncFileInfo& info);
  // Copies source to the path's download file: a tree file while it keeps
  // the disk stamp it was hashed with, an archived copy while it keeps its
  // archive time and its copy hashes to the version's. Disk thread.
  // ruledOut is set when source is shown not to hold the version: gone,
  // another size, or bytes that hash otherwise.
  bool CopyOwnContent(SyncFilesController& controller, const std::string& source,
                      const std::string& temporary, std::optional<int64_t> archivedMTime,
                      bool& ruledOut);
  // The version found nowhere: what the disk shows, a removal of the path,
  // is recorded as a scan records one, while the tree still holds the
  // version missing here and no peer is known to hold any of it. Core
  // thread.
  void RecordOwnVersionGone(SyncFilesController& controller, SyncFileEntry* local);
  bool CompareWithDisk(SyncFilesController& controller, const SyncFileInfo& info);
  bool MayChangeDisk(SyncFilesController& controller, const SyncFileInfo& info, bool examined);
  Task PerformRemoval(SyncFilesController& controller, SyncFileInfo& info,
                      CoUtil::Scheduler& scheduler);
  Task PerformCreation(SyncFilesController& controller, SyncFileInfo& info,
                       CoUtil::Scheduler& scheduler);
  // Deletes what is at info's path through a handle; logs a failure.
  bool DeleteItem(SyncFilesController& controller, const SyncFileInfo& info);
  // Moves the file at the copy's path into the archive (removing it there);
  // a failure is the entry's error record, which the folder shows, and the
  // file stays for the retry.
  bool ArchiveCopyFile(SyncFilesController& controller, const SyncFileInfo& info,
                       const SyncTrashFolderKey& key, uint64_t size);
  // Whether the file at the local entry's path holds other bytes than the
  // version recorded there: by the stamp this agent took of the file it
  // hashed where it keeps one, else by size and modification time. Disk
  // thread; takes the core lock.
  bool IsReplacedSinceIndexed(SyncFilesController& controller, const SyncFileInfo& info,
                              const PVInfo& recorded);
  // Whether the file info describes is what a failed download left at the
  // local entry's path. Takes the core lock.
  bool IsAttemptsLeftover(const SyncFileInfo& info);
  // The batch collector's work on the core thread: up to 8192 records of
  // the files of folder's subtree after the first visited entries of the
  // walk; ended is set once the walk passed the last entry. Files newer
  // than the folder's deletion are left out and counted in kept: written
  // after it by the clock, or versions the peer that sent it never held by
  // what it said it holds of each owner's (held; nothing when it never
  // said).
  static size_t CollectArchiveBatch(SyncFilesController& controller, const FileEntryWeakPtr& folder,
                                    const SyncFileEntry& deletion, const OwnerTimesHeld& held,
                                    uint64_t& visited, bool& ended, uint64_t& kept,
                                    std::deque<ArchiveFileRecord>& batch);
  // Sets the local entry's pendingDiskOperation flag; the job's references
  // follow the entry, whose presence on disk the flag changes.
  void MarkLocalPending(SyncFileEntry* local);
  // CoComplete's post-order walk of the local entry's subtree; true when a
  // sub-entry was marked for its disk work.
  bool WalkAppliedSubtree(SyncFilesController& controller, SyncFileEntry* local);

  // The root ACL pseudo-entry (the peer's copy, or the tree's without a
  // peer) goes to its own job; true when it was queued.
  bool QueueRootAclJob(SyncFilesController& controller);
  // Notes, on the core thread, whether the copy's parent in the tree is a
  // folder, for IsForced on either thread; at construction and again when
  // the job decides.
  void NoteParent(SyncFilesController& controller);

  // A peer's file that arrives below a folder removed here is a version the
  // removal never held: the removed folders above it come back for it
  // (their paths from the highest down, made on the disk thread), so that it
  // stands here too and this side never offers its removal along with a
  // figure that counts the file as held. Core thread.
  bool NoteRemovedFoldersToRevive(SyncFilesController& controller, const SyncFileEntry& local);
  // Disk thread: makes the folders NoteRemovedFoldersToRevive named; their
  // looks then index them as this side's own versions. Something in the way
  // stays, and the file waits below its removed folder as before.
  void ReviveRemovedFolders(SyncFilesController& controller);

  // Disk thread: the folder at info, holding unsynced files a peer's
  // version of another type replaces, renamed to the first conflict name
  // free both in the tree (no created entry of its folder uses it) and on
  // disk (movedAside_); false when no name could be taken.
  bool MoveFolderAside(SyncFilesController& controller, const SyncFileInfo& info,
                       uint64_t unsynced);

  bool forced_ = false;
  bool parentIsFolder_ = false;
  // Where MoveFolderAside put the folder; its look follows the job.
  std::string movedAside_;
  std::vector<std::string> foldersToRevive_;
  bool foldersRevived_ = false;
  bool notifyChanged_ = false;
  bool keptChanges_ = false;
  // What the sending peer said it holds of each owner's versions as its
  // removal arrived: the versions below a folder it removed that it never
  // held stay.
  OwnerTimesHeld senderHeld_;
  bool fileVanished_ = false;
  bool tempFilesDeleted_ = false;
  bool placedOwnContent_ = false;
  FileEntryWeakPtr ownContentSource_;
  std::string ownContentSourcePath_;
  // Without a tree file that holds it: the archive is searched, its copies
  // filed under the version's hash first (each with its archive time).
  bool ownContentInArchive_ = false;
  std::vector<std::pair<std::string, int64_t>> ownContentArchived_;
  // Some copy may hold it that was not tried: a tree file with its hash not
  // taken as a source, or more archived copies under its hash than tried.
  bool ownContentUnsure_ = false;
  // Searched in the tree and the whole archive and found in neither.
  bool ownVersionGone_ = false;
  uint64_t localHavePieces_ = 0;
  SyncFileId fileId_{};
  std::shared_ptr<SyncFileInfo> fileInfo_;
  // Set for a remote deletion of an entry present on disk: the listener
  // hears at completion that the entry left the disk.
  std::function<void(SyncFilesController&, SyncFileEntry*)> onCompleted_;
};

#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/file-policy/FilePolicy.h"
#include "util/BencEntity.h"
#include "util/posix/ReadWriteLock.h"

class FilePolicyApplyJob;
class SyncFileEntry;
class SyncFilesController;
class WorkerPool;

// What a file policy makes of one entry, in the order the tests are made.
enum FilePolicyKind : int32_t {
  kFilePolicyInvalid = -1,
  kFilePolicySimple = 0,
  kFilePolicyIgnoreList = 1,
  kFilePolicyExclusion = 2,
  kFilePolicyPinning = 4,
  kFilePolicyHydration = 8,
};

// One folder's file policy as its cache uses it: holds the parsed policy,
// classifies entries and paths (the folder's ignore list first, then
// exclusion, pinning and hydration), and answers any thread whether a path
// is excluded from reader copies of the lists.
//
// Core thread, except IsExcluded (any thread) and ClassifyPath of a worker
// copy (worker threads; nothing else changes the copy).
class FilePolicyCacheController {
 public:
  enum class SetResult {
    // The dictionary equals the one in force: nothing happened.
    kUnchanged,
    // The dictionary was parsed and is now in force.
    kApplied,
    // The dictionary did not parse; the previous policy stays in force.
    kRefused,
  };

  FilePolicyCacheController(SyncFilesController& controller, const BencEntity& dict);
  // Cancels the apply job it started, if one still runs.
  ~FilePolicyCacheController();
  FilePolicyCacheController(const FilePolicyCacheController&) = delete;
  FilePolicyCacheController& operator=(const FilePolicyCacheController&) = delete;

  // An applied policy starts a new apply job on pool (when one is set) and
  // cancels the one before.
  SetResult SetPolicy(SyncFilesController& controller, const BencEntity& dict);
  // The pool apply jobs classify on; the dictionary of the constructor is
  // applied without a job when none is set yet.
  void SetWorkerPool(WorkerPool* pool) { pool_ = pool; }
  // When enabled: cancels the current apply job and queues a new one.
  void RestartApplyJob();
  // The job forgets the controller: called by a job that ends uncancelled.
  void DetachApplyJob(FilePolicyApplyJob* job);
  FilePolicyApplyJob* GetApplyJob() const { return applyJob_; }
  // A private copy for worker threads: the same policy parsed anew from the
  // stored dictionary, no stored dictionary of its own.
  std::shared_ptr<FilePolicyCacheController> MakeWorkerCopy() const;

  // The entry is one the policy concerns: attached, created, and a file or an
  // empty file (other types only while they are marked ignored).
  bool IsPolicyEntry(const SyncFileEntry* entry) const;
  // path: relative to the folder root with the folder's separator. Never
  // kFilePolicyInvalid.
  FilePolicyKind ClassifyPath(std::string_view path, bool mayHydrate) const;
  // The core thread's classification of one entry.
  FilePolicyKind ClassifyEntry(const SyncFileEntry& entry) const;
  // Any thread.
  bool IsExcluded(std::string_view path) const;

  // Brings entry in line with kind: ignored for IgnoreList and Exclusion;
  // else not ignored, then pinned and selected (Pinning), un-pinned (any
  // other kind of a pinned entry) or selected (Hydration). now with direct
  // selects the entry and its unselected ancestors at once, top-down; now
  // alone the entry only; otherwise a queued job does it.
  void ApplyKind(SyncFileEntry* entry, FilePolicyKind kind, bool now, bool direct);
  // ClassifyEntry then ApplyKind for an entry the policy concerns; the kind,
  // kFilePolicyInvalid when nothing was done.
  FilePolicyKind ApplyPolicies(SyncFileEntry* entry, bool now, bool direct);
  void SelectFileForDownload(SyncFileEntry* entry, bool pin, bool now, bool direct);

  static const char* KindName(int32_t kind);
  // The queue priority of the policy's entry jobs; urgent ones run first.
  static int GetJobPriority(bool urgent) { return urgent ? 4 : 3; }
  static bool ArePlaceholdersSupported();

  bool IsEnabled() const { return enabled_; }
  const FilePolicy& GetPolicy() const { return policy_; }
  uint64_t GetSizeLimit() const { return policy_.GetSizeLimit(); }
  const BencEntity& GetPolicyDict() const { return dict_; }

 private:
  FilePolicyCacheController() = default;
  // Whether list meets the path text.
  static bool Matches(const FilePolicy::Conditions& list, std::string_view path);

  BencEntity dict_;
  bool enabled_ = false;
  SyncFilesController* controller_ = nullptr;
  FilePolicy policy_;
  mutable ReadWriteLock readerLock_;
  FilePolicy::Conditions readerPinning_;
  FilePolicy::Conditions readerHydration_;
  FilePolicy::Conditions readerExclusion_;
  uint64_t readerSizeLimit_ = 0;
  bool readerValid_ = false;
  WorkerPool* pool_ = nullptr;
  FilePolicyApplyJob* applyJob_ = nullptr;
};

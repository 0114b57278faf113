// get_fs_entries_list and get_folders_list: one page of the agent's mount
// points, a local directory's folders or files, or a cloud path's top level,
// folders or files. A page that is not the last parks its listing in the
// continuation cache under a continuation token that the next request sends
// back.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudStorage.h"
#include "core/SyncError.h"
#include "fs/DiskIO.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/NormalizePath.h"
#include "orx/ManagedClient.h"
#include "orx/actions/CloudListing.h"
#include "orx/actions/ListingGenerator.h"
#include "orx/actions/MCActionTables.h"
#include "orx/actions/MCActionsHandler.h"
#include "util/BencodedDict.h"
#include "util/PathMacros.h"
#include "util/posix/RandomSource.h"

namespace {

constexpr char kListOperation[] = "list folders";
constexpr int64_t kDefaultMaxEntries = 2147483647;
constexpr size_t kCloudPrefixLength = 6;  // "cloud:"

bool IsCloudListingPath(const std::string& path) {
  return path.compare(0, kCloudPrefixLength, "cloud:") == 0;
}

// 32 upper-case hexadecimal characters of 16 random bytes.
std::string MakeContinuationToken() {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  unsigned char bytes[16] = {};
  SecureRandomBytes(bytes, sizeof(bytes));
  std::string token;
  token.reserve(32);
  for (unsigned char byte : bytes) {
    token.push_back(kDigits[byte >> 4]);
    token.push_back(kDigits[byte & 0xF]);
  }
  return token;
}

// The base of the listing jobs: it takes over a parked listing of its
// continuation token when made, makes one page on a disk thread, and parks
// the listing again when more follows. Made and completed on the core
// thread; Execute on the action drive's thread.
class GetFileEntriesJob : public MCActionsHandler::BaseMCActionJob {
 public:
  GetFileEntriesJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                    std::string path, int64_t maxEntries, std::string continuationToken)
      : BaseMCActionJob(handler, std::move(token)),
        max_entries_(maxEntries),
        continuation_token_(continuationToken.empty() ? MakeContinuationToken()
                                                      : std::move(continuationToken)),
        path_(std::move(path)) {
    state_ = ListingContinuationCache::Instance().Take(continuation_token_);
  }

  bool Execute() override {
    std::unique_ptr<ListingState> state;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      state = std::move(state_);
    }
    if (!state) {
      state = StartListing();
      if (!state) return true;
    }
    // A cancel that came before the state was ours reaches it here.
    if (IsCancelled()) state->cancelled.store(true);
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      running_ = state.get();
    }
    state->generator->Resume();
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      running_ = nullptr;
    }
    const ListingPage& page = state->generator->Current();
    BencEntity reply = page.page;
    BencodedDict& dict = reply.AsDict();
    if (page.has_more) dict.InsertString("continuationToken", continuation_token_);
    dict.InsertString("path", path_);
    dict.InsertBool("isEmpty", page.is_empty);
    if (!page.error.empty()) {
      SetFailureText(kListOperation, page.error);
    } else {
      SetInfoText(reply.ToJson());
    }
    if (page.has_more) {
      ListingContinuationCache::Instance().Store(continuation_token_, std::move(state));
    }
    return true;
  }

  void Cancel() override {
    BaseMCActionJob::Cancel();
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (state_) state_->cancelled.store(true);
    if (running_ != nullptr) running_->cancelled.store(true);
  }

 protected:
  // A new listing, or null with the failure text set.
  virtual std::unique_ptr<ListingState> StartListing() = 0;

  static std::unique_ptr<ListingState> MakeState(
      std::string path, int64_t pageSize, const char* key,
      std::unique_ptr<ListingGenerator::RefillStep> refill) {
    auto state = std::make_unique<ListingState>();
    state->generator = std::make_unique<ListingGenerator>(
        std::move(path), pageSize, &state->cancelled, key, std::move(refill));
    return state;
  }

  const int64_t max_entries_;
  const std::string continuation_token_;
  std::string path_;

 private:
  // Guards the hand-over of the state between the job and its cancel.
  std::mutex stateMutex_;
  std::unique_ptr<ListingState> state_;
  ListingState* running_ = nullptr;
};

// A listing of the mount points (empty path) or of a local directory.
class GetEntriesListFromDiskJob : public GetFileEntriesJob {
 public:
  GetEntriesListFromDiskJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                            std::string path, int64_t maxEntries, std::string continuationToken,
                            bool restricted, bool listFiles)
      : GetFileEntriesJob(handler, std::move(token), std::move(path), maxEntries,
                          std::move(continuationToken)),
        restricted_(restricted),
        list_files_(listFiles) {}

  const char* GetName() const override { return "GetEntriesListFromDiskJob"; }

 private:
  std::unique_ptr<ListingState> StartListing() override {
    if (restricted_ && !ManagedClient::IsPathAllowed(path_)) {
      SetFailureMessage(MCActionsHandler::kPathNotAllowedText);
      return nullptr;
    }
    if (path_.empty()) {
      return MakeState(std::string(), max_entries_, "drives", ListingGenerator::MountPoints());
    }
    path_ = NormalizePath(path_);
    SyncFileInfo info = SyncFileInfo::CreateLocal(path_);
    if (info.GetError().IsError()) {
      SetFailureInfo(kListOperation, info.GetError());
      return nullptr;
    }
    if (!info.IsDirectory()) {
      SetFailureMessage("Specified path isn't a directory");
      return nullptr;
    }
    if (!info.HasPath()) {
      SetFailureMessage("Unknown error");
      return nullptr;
    }
    return MakeState(path_, max_entries_, list_files_ ? "files" : "folders",
                     ListingGenerator::LocalEntries(list_files_));
  }

  const bool restricted_;
  const bool list_files_;
};

// A listing of a cloud path with the console's credentials (stored form).
class GetCloudEntriesJob : public GetFileEntriesJob {
 public:
  GetCloudEntriesJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                     std::string path, int64_t maxEntries, std::string continuationToken,
                     BencEntity creds, CloudListingKind kind)
      : GetFileEntriesJob(handler, std::move(token), std::move(path), maxEntries,
                          std::move(continuationToken)),
        creds_(std::move(creds)),
        kind_(kind) {
    if (!IsCloudListingPath(path_)) ASSERT_FAILED();
  }

 private:
  std::unique_ptr<ListingState> StartListing() override {
    if (!IsCloudListingPath(path_)) {
      SetFailureMessage("Invalid path");
      return nullptr;
    }
    std::string failure;
    std::unique_ptr<ListingGenerator::RefillStep> step =
        MakeCloudRefillStep(path_, kind_, creds_.AsDict(), &failure);
    if (!step) {
      SetFailureMessage(failure);
      return nullptr;
    }
    return MakeState(path_, max_entries_, kind_ == CloudListingKind::kFiles ? "files" : "folders",
                     std::move(step));
  }

  const BencEntity creds_;
  const CloudListingKind kind_;
};

// The files of a cloud folder.
class GetEntriesListFromCloudJob final : public GetCloudEntriesJob {
 public:
  template <typename... Args>
  explicit GetEntriesListFromCloudJob(Args&&... args)
      : GetCloudEntriesJob(std::forward<Args>(args)..., CloudListingKind::kFiles) {}
  const char* GetName() const override { return "GetEntriesListFromCloudJob"; }
};

// The folders of a cloud folder.
class GetFoldersListFromCloudJob final : public GetCloudEntriesJob {
 public:
  template <typename... Args>
  explicit GetFoldersListFromCloudJob(Args&&... args)
      : GetCloudEntriesJob(std::forward<Args>(args)..., CloudListingKind::kFolders) {}
  const char* GetName() const override { return "GetFoldersListFromCloudJob"; }
};

// The containers, shares, buckets, sites or drives of a cloud account.
class GetBucketsListFromCloudJob final : public GetCloudEntriesJob {
 public:
  template <typename... Args>
  explicit GetBucketsListFromCloudJob(Args&&... args)
      : GetCloudEntriesJob(std::forward<Args>(args)..., CloudListingKind::kTopLevel) {}
  const char* GetName() const override { return "GetBucketsListFromCloudJob"; }
};

}  // namespace

bool MCActionsHandler::ActionGetFoldersList(const std::string& token, const BencodedDict& message) {
  return ActionGetFsEntriesList(token, message);
}

bool MCActionsHandler::ActionGetFsEntriesList(const std::string& token,
                                              const BencodedDict& message) {
  const BencEntity* given = message.Find("path");
  if (given != nullptr && !given->IsString()) {
    SendActionResult(token, "Invalid path", kActionReply, nullptr, SE_INVALID_PARAMETER, true);
    return true;
  }
  std::string path = message.GetString("path");
  const std::vector<std::string> undefined = FindUndefinedPathMacros(path, {});
  if (!undefined.empty()) {
    std::string names;
    for (const std::string& name : undefined) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    SendRefusal(token, "Cannot build folder path, undefined path macro: " + names);
    return true;
  }
  std::shared_ptr<DiskIO> diskIO = diskIO_.lock();
  if (!diskIO) {
    SendRefusal(token, "Can't acquire thread pool");
    return true;
  }
  std::shared_ptr<ManagedClient> client = client_.lock();
  const bool restricted = client && client->IsRestrictedAccess();
  const int64_t maxEntries = message.GetInt64("maxEntries", kDefaultMaxEntries);
  const std::string continuationToken = message.GetString("continuationToken");
  const bool listFiles = message.GetString("entry") == "file";
  if (!path.empty()) path = ReplacePathMacros(path, {});
  if (const char* problem = ManagedClient::LocalPathProblem(path);
      !path.empty() && problem != nullptr &&
      (!IsCloudListingPath(path) || path.find('\0') != std::string::npos)) {
    SendActionResult(token, problem, kActionReply, nullptr, SE_INVALID_PARAMETER, true);
    return true;
  }

  std::unique_ptr<Worker::Job> job;
  if (IsCloudListingPath(path)) {
    if (restricted) {
      SendRefusal(token, kPathNotAllowedText);
      return true;
    }
    path = NormalizePath(path);
    const BencEntity* creds = message.Find("creds");
    if (creds == nullptr || !creds->IsDict()) {
      SendRefusal(token, "No cloud credentials provided");
      return true;
    }
    BencEntity stored = CloudStorage::CopyWithProtectedSecrets(creds->AsDict());
    // Above a complete container (the account-level form counts what a
    // shorter path holds): the account's top level.
    if (!CloudPath(path, true).GetRoot().IsComplete()) {
      job = std::make_unique<GetBucketsListFromCloudJob>(shared_from_this(), token, std::move(path),
                                                         maxEntries, continuationToken,
                                                         std::move(stored));
    } else if (listFiles) {
      job = std::make_unique<GetEntriesListFromCloudJob>(shared_from_this(), token, std::move(path),
                                                         maxEntries, continuationToken,
                                                         std::move(stored));
    } else {
      job = std::make_unique<GetFoldersListFromCloudJob>(shared_from_this(), token, std::move(path),
                                                         maxEntries, continuationToken,
                                                         std::move(stored));
    }
  } else {
    job = std::make_unique<GetEntriesListFromDiskJob>(shared_from_this(), token, std::move(path),
                                                      maxEntries, continuationToken, restricted,
                                                      listFiles);
  }
  job->SetCompletionQueueId(static_cast<int32_t>(completionQueueId_));
  if (!diskIO->AddJob(actionDriveId_, job, true)) {
    // Refused: the job unregisters as it goes.
    job.reset();
    SendRefusal(token, "Can't acquire thread pool");
  }
  return true;
}

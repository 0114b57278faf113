// createDirectory: a local folder (with or without its missing parents), or
// the bucket, container, share or OneDrive folder a cloud path names, made
// with the credentials the console sends. One final reply, from the job's
// completion.

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloud/azure-files/AfConnectionTraits.h"
#include "cloud/azure-files/requests/AfCreateShareRequest.h"
#include "cloud/azure/AzConnectionTraits.h"
#include "cloud/azure/requests/AzCreateContainerRequest.h"
#include "cloud/gs/GSConnectionTraits.h"
#include "cloud/gs/requests/GSCreateBucketRequest.h"
#include "cloud/od/ODConnection.h"
#include "cloud/od/requests/ODCreateDriveItemRequest.h"
#include "cloud/s3/S3ConnectionTraits.h"
#include "cloud/s3/requests/S3CreateBucketRequest.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudStorage.h"
#include "cloud/util/CloudUtil.h"
#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "fs/DiskIO.h"
#include "fs/util/NormalizePath.h"
#include "fs/util/OsFile.h"
#include "orx/ManagedClient.h"
#include "orx/actions/CloudActionCredentials.h"
#include "orx/actions/MCActionsHandler.h"
#include "util/BencodedDict.h"
#include "util/PathMacros.h"

namespace {

constexpr char kInvalidPath[] = "Invalid path";
constexpr char kInvalidCredentials[] = "Invalid credentials";

// A local folder; the outcome is the job's failure or result text.
class CreateDirectoryOnDiskJob final : public MCActionsHandler::BaseMCActionJob {
 public:
  CreateDirectoryOnDiskJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                           std::string path, bool recursive)
      : BaseMCActionJob(handler, std::move(token)), path_(std::move(path)), recursive_(recursive) {
    if (CloudPath::IsCloudPath(path_)) ASSERT_FAILED();
  }

  const char* GetName() const override { return "CreateDirectoryOnDiskJob"; }

  bool Execute() override {
    path_ = NormalizePath(path_);
    const bool made =
        recursive_ ? OsFile::CreateDirectories(path_) : OsFile::CreateDirectory(path_.c_str());
    if (!made) {
      SetFailureInfo(recursive_ ? "create directory recursively" : "create directory",
                     ErrorInfo::FromSystemError(errno));
    } else {
      SetInfoText("Ok");
    }
    return true;
  }

 private:
  std::string path_;
  const bool recursive_;
};

// The storage unit a cloud path names: the bucket, container or share of
// its container components, or the folder of its key in a OneDrive drive.
class CreateBucketInCloudJob final : public MCActionsHandler::BaseMCActionJob {
 public:
  CreateBucketInCloudJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                         std::string path, BencEntity creds)
      : BaseMCActionJob(handler, std::move(token)),
        path_(std::move(path)),
        creds_(std::move(creds)) {
    if (!CloudPath::IsCloudPath(path_)) ASSERT_FAILED();
  }

  const char* GetName() const override { return "CreateBucketInCloudJob"; }

  bool Execute() override {
    path_ = NormalizePath(path_);
    // The account-level form holds the container components however few
    // the text names; the key comes from the ordinary form.
    const CloudPath parsed(path_, true);
    const CloudPath::Root& root = parsed.GetRoot();
    if (parsed.GetFirstRootComponent().empty() || root.expected == 0 || !root.IsComplete() ||
        parsed.HasDotComponent()) {
      SetFailureMessage(kInvalidPath);
      return true;
    }
    const std::string& provider = parsed.GetProvider();
    if (provider == "s3") {
      CreateS3Bucket(parsed);
    } else if (provider == "gs") {
      CreateGSBucket(parsed);
    } else if (provider == "azure") {
      CreateAzContainer(parsed, "create container");
    } else if (provider == "af") {
      CreateAfShare(parsed, "create share");
    } else if (provider == "od") {
      CreateODFolder(parsed);
    } else {
      SetFailureMessage(kInvalidPath);
    }
    return true;
  }

 private:
  // Sends the one request with the path's credentials; the response decides.
  template <typename Root, typename Credentials, typename Request, typename Reply>
  void Create(const CloudPath& path, int32_t attempts, std::shared_ptr<Request> request,
              const char* operation, Reply reply) {
    std::optional<Credentials> credentials =
        CredentialsForPath<Credentials>(creds_.AsDict(), path, true);
    if (!credentials) {
      SetFailureMessage(kInvalidCredentials);
      return;
    }
    auto connection = std::make_shared<CloudConnection<Root, Credentials>>(*credentials);
    connection->tries = attempts;
    connection->Request(request);
    const CloudResponse& response = reply(*request);
    if (response.IsError()) {
      SetCloudFailure(operation, response);
    } else {
      SetInfoText("Ok");
    }
  }

  void CreateS3Bucket(const CloudPath& path) {
    Create<S3Request, S3Credentials>(
        path, kCloudActionAttempts, std::make_shared<S3CreateBucketRequest>(), "create bucket",
        [](const S3CreateBucketRequest& request) -> const CloudResponse& {
          return request.result;
        });
  }

  void CreateGSBucket(const CloudPath& path) {
    Create<GSRequest, GSCredentials>(
        path, kCloudActionAttempts, std::make_shared<GSCreateBucketRequest>(), "create bucket",
        [](const GSCreateBucketRequest& request) -> const CloudResponse& {
          return request.response;
        });
  }

  void CreateAzContainer(const CloudPath& path, const char* operation) {
    Create<AzRequest, AzCredentials>(
        path, kCloudActionAttempts, std::make_shared<AzCreateContainerRequest>(), operation,
        [](const AzCreateContainerRequest& request) -> const CloudResponse& {
          return request.response;
        });
  }

  void CreateAfShare(const CloudPath& path, const char* operation) {
    Create<AfRequest, AfCredentials>(
        path, kCloudActionAttempts, std::make_shared<AfCreateShareRequest>(), operation,
        [](const AfCreateShareRequest& request) -> const CloudResponse& { return request.result; });
  }

  // Only the key's last folder is made; its parent must exist. A path that
  // ends at the drive names no folder.
  void CreateODFolder(const CloudPath& path) {
    std::string key = CloudPath(path_, false).GetKey();
    while (!key.empty() && key.back() == '/') key.pop_back();
    if (key.empty()) {
      SetFailureMessage(kInvalidPath);
      return;
    }
    const size_t slash = key.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : key.substr(0, slash);
    const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    // A name the drive's own listing would skip makes what no agent sees.
    if (!CloudUtil::IsListedName(name, true)) {
      SetFailureMessage(kInvalidPath);
      return;
    }
    // The credentials must name the path's tenant, site and drive themselves.
    const ODCredentials given(creds_.AsDict());
    const CloudPath::Root& root = path.GetRoot();
    if (given.tenant_id != root.GetComponent(0) || given.root_name != root.GetComponent(1) ||
        given.drive_name != root.GetComponent(2)) {
      SetFailureMessage(kInvalidCredentials);
      return;
    }
    Create<ODRequest, ODCredentials>(
        path, kOneDriveActionAttempts,
        std::make_shared<ODCreateDriveItemRequest>(parent, name, kCloudFolderKind, -1, -1),
        "create folder", [](const ODCreateDriveItemRequest& request) -> const CloudResponse& {
          return request.result;
        });
  }

  std::string path_;
  const BencEntity creds_;
};

}  // namespace

bool MCActionsHandler::ActionCreateDirectory(const std::string& token,
                                             const BencodedDict& message) {
  std::string path = message.GetString("path");
  if (path.empty()) {
    SendRefusal(token, "Path cannot be empty");
    return false;
  }
  const bool recursive = message.GetBool("recursively", false);
  path = ReplacePathMacros(path, {});
  if (const char* problem = ManagedClient::LocalPathProblem(path);
      problem != nullptr &&
      (!CloudPath::IsCloudPath(path) || path.find('\0') != std::string::npos)) {
    SendRefusal(token, problem);
    return true;
  }
  std::shared_ptr<DiskIO> diskIO = diskIO_.lock();
  if (!diskIO) {
    SendRefusal(token, "Can't acquire thread pool");
    return true;
  }
  // Restricted access keeps the console inside the folders storage
  // directory, as the listings do: no cloud location, no other local one.
  std::shared_ptr<ManagedClient> client = client_.lock();
  if (client && client->IsRestrictedAccess() &&
      (CloudPath::IsCloudPath(path) || !ManagedClient::IsPathAllowed(path))) {
    SendRefusal(token, kPathNotAllowedText);
    return true;
  }
  std::unique_ptr<Worker::Job> job;
  if (!CloudPath::IsCloudPath(path)) {
    job = std::make_unique<CreateDirectoryOnDiskJob>(shared_from_this(), token, std::move(path),
                                                     recursive);
  } else {
    const BencEntity* creds = message.Find("creds");
    if (creds == nullptr || !creds->IsDict()) {
      SendRefusal(token, "No cloud credentials provided");
      return true;
    }
    job = std::make_unique<CreateBucketInCloudJob>(
        shared_from_this(), token, std::move(path),
        CloudStorage::CopyWithProtectedSecrets(creds->AsDict()));
  }
  job->SetCompletionQueueId(static_cast<int32_t>(completionQueueId_));
  if (!diskIO->AddJob(actionDriveId_, job, true)) {
    job.reset();
    SendRefusal(token, "Can't acquire thread pool");
  }
  return true;
}

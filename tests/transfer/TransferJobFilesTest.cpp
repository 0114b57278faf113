// Adding files to a job: the refusals, and the credentials of cloud paths,
// found under the path's own key or derived from the provider's broader id.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/util/CloudStorage.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "transfer/ScriptOnlyTransferJob.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// A job that takes files, as the master kinds do, noting each.
class FileTakingJob : public ScriptOnlyTransferJob {
 public:
  FileTakingJob() : ScriptOnlyTransferJob(std::make_shared<RunContext>()) {
    jobState = kWaitingCommit;
  }
  bool CanAddFiles() const override { return takesFiles; }
  bool AddFile(const std::string& path, const std::string& value, bool, ErrorInfo* error) override {
    if (path == refused) {
      *error = ErrorInfo(SE_FS_RESTRICTED_AREA);
      return false;
    }
    added.push_back(path + "=" + value);
    return true;
  }
  bool takesFiles = true;
  std::string refused;
  std::vector<std::string> added;
};

BencEntity Files(const std::vector<std::string>& paths) {
  BencEntity files(BENC_DICT);
  for (const std::string& path : paths) files.AsDict().InsertString(path, "v");
  return files;
}

class TransferJobFilesTest : public testing::Test {
 protected:
  ~TransferJobFilesTest() override {
    CloudStorage& store = CloudStorage::Instance();
    for (const char* key : {"", "bucket-1", "bucket-2"})
      store.GetStorage<S3Credentials>()->Erase(key);
    for (const char* key : {"acct/", "acct/box", "other/", "other/box"}) {
      store.GetStorage<AzCredentials>()->Erase(key);
    }
    if (listening_) store.RemoveListener(this);
  }
  // Counts the store's change notifications.
  void Listen(int* changes) {
    CloudStorage::Instance().AddListener([changes] { ++*changes; }, this);
    listening_ = true;
  }
  FileTakingJob job_;
  ScopedCoreLock lock_;
  bool listening_ = false;
};

TEST_F(TransferJobFilesTest, JobsThatTakeNoFilesNowRefuseThemWithTheReason) {
  ErrorInfo error;
  job_.takesFiles = false;
  EXPECT_FALSE(job_.AddFiles(Files({"/a"}).AsDict(), error));
  EXPECT_EQ(error.message, "Adding files to slave transfer is not possible");
  EXPECT_EQ(error.sync_error, SE_SM_INVALID_FOLDER_TYPE);
  EXPECT_EQ(error.http_code, 200);
  job_.takesFiles = true;
  job_.jobState = TransferJob::kWorking;
  EXPECT_FALSE(job_.AddFiles(Files({"/a"}).AsDict(), error));
  EXPECT_EQ(error.message, "Adding files to committed transfer is not possible");
  EXPECT_TRUE(job_.added.empty());
}

TEST_F(TransferJobFilesTest, EveryCloudPathIsCheckedBeforeTheFirstFileIsAdded) {
  ErrorInfo error;
  EXPECT_FALSE(job_.AddFiles(Files({"/local", "cloud://s3/eu/bucket-1/x"}).AsDict(), error));
  EXPECT_EQ(error.message, "Missing credentials for path cloud://s3/eu/bucket-1/x");
  EXPECT_EQ(error.sync_error, SE_MISSING_REQUIRED_PARAMETER);
  EXPECT_FALSE(job_.AddFiles(Files({"cloud://dropbox/a/b/c"}).AsDict(), error));
  EXPECT_EQ(error.message, "Missing credentials for path cloud://dropbox/a/b/c");
  EXPECT_TRUE(job_.added.empty());

  // A refused file ends the pass; those before it stay added.
  job_.refused = "/b";
  EXPECT_FALSE(job_.AddFiles(Files({"/a", "/b", "/c"}).AsDict(), error));
  EXPECT_EQ(job_.added, std::vector<std::string>{"/a=v"});
  EXPECT_EQ(error.sync_error, SE_FS_RESTRICTED_AREA);
}

TEST_F(TransferJobFilesTest, ProviderWideCredentialsAreDerivedOncePerBucketAndKept) {
  CloudStorage::CredentialsStorage<S3Credentials>& s3 =
      *CloudStorage::Instance().GetStorage<S3Credentials>();
  S3Credentials wide;
  wide.region = "eu";
  wide.auth_type = S3Credentials::kAuthAccessKey;
  wide.access_id = Secrets::String(std::string("AKIA-TEST"));
  wide.access_secret = Secrets::String(std::string("secret-key-never-logged"));
  int changes = 0;
  Listen(&changes);
  s3.Set(wide, false);
  EXPECT_EQ(changes, 1);
  s3.Set(wide, false);
  EXPECT_EQ(changes, 1) << "an equal record changes nothing";

  LogCapture capture(LogCategory::kCore);
  ErrorInfo error;
  ASSERT_TRUE(job_.AddFiles(
      Files({"cloud://s3/eu/bucket-1/a", "cloud://s3/eu/bucket-1/b", "cloud://s3/eu/bucket-2/c"})
          .AsDict(),
      error))
      << error.Format(true);
  EXPECT_EQ(job_.added.size(), 3u);
  EXPECT_EQ(capture.CountContaining("Extended credentials for"), 2u)
      << testing::PrintToString(capture.Lines());
  EXPECT_TRUE(capture.Contains("Extended credentials for cloud://s3/eu/bucket-1/a from id ''"));
  EXPECT_TRUE(capture.Contains("Extended credentials for cloud://s3/eu/bucket-2/c from id ''"));
  EXPECT_FALSE(capture.Contains("secret-key-never-logged"));
  EXPECT_EQ(changes, 3);
  const S3Credentials derived = s3.Get("bucket-1");
  EXPECT_EQ(derived.bucket, "bucket-1");
  EXPECT_EQ(derived.access_secret.Text(), "secret-key-never-logged");
  EXPECT_TRUE(s3.FindEntry("bucket-1")->persistent);
  EXPECT_FALSE(s3.FindEntry("")->persistent);
}

TEST_F(TransferJobFilesTest, AzureCredentialsOfAnAccountServeItsContainersOnly) {
  CloudStorage::CredentialsStorage<AzCredentials>& azure =
      *CloudStorage::Instance().GetStorage<AzCredentials>();
  AzCredentials account;
  account.account = "acct";
  account.auth_type = AzCredentials::kAuthAccountKey;
  account.key = Secrets::String(std::string("account-key"));
  azure.Set(account, false);
  EXPECT_EQ(azure.Get("acct/").account, "acct") << "stored under the account's id";
  // Under the path's exact key but without its secret: not used.
  AzCredentials broken;
  broken.account = "other";
  broken.container = "box";
  azure.Set(broken, false);
  ErrorInfo error;
  EXPECT_TRUE(job_.AddFiles(Files({"cloud://azure/acct/box/file"}).AsDict(), error))
      << error.Format(true);
  EXPECT_EQ(azure.Get("acct/box").container, "box");
  EXPECT_FALSE(job_.AddFiles(Files({"cloud://azure/other/box/file"}).AsDict(), error));
  EXPECT_EQ(error.message, "Missing credentials for path cloud://azure/other/box/file");
}

TEST(CloudCredentialsTest, EachRecordsKeyAndValidityFollowItsProvider) {
  S3Credentials s3;
  s3.bucket = "b";
  s3.region = "r";
  EXPECT_EQ(s3.GetKey(), "b");
  EXPECT_FALSE(s3.IsValid(false)) << "no secrets";
  s3.auth_type = S3Credentials::kAuthInstanceRole;
  EXPECT_TRUE(s3.IsValid(true));
  s3.bucket.clear();
  EXPECT_FALSE(s3.IsValid(true));
  EXPECT_TRUE(s3.IsValid(false));

  AfCredentials af;
  af.account = "acct";
  af.auth_type = AfCredentials::kAuthSasToken;
  af.sas_token = Secrets::String(std::string("sv=1"));
  EXPECT_TRUE(af.IsValid(false));
  EXPECT_FALSE(af.IsValid(true));
  af.container = "share";
  EXPECT_EQ(af.GetKey(), "acct/share");
  EXPECT_EQ(af.proto, "https");

  ODCredentials od;
  EXPECT_EQ(od.root, "sites");
  EXPECT_EQ(od.endpoint, "graph.microsoft.com/v1.0");
  od.tenant_id = "t";
  od.auth_type = ODCredentials::kAuthSecret;
  od.client_id = "c";
  od.client_secret = Secrets::String(std::string("s"));
  EXPECT_TRUE(od.IsValid(false));
  EXPECT_FALSE(od.IsValid(true));
  od.root_name = "s";
  od.drive_name = "d";
  EXPECT_EQ(od.GetKey(), "t/s/d");
  ODCredentials copy = od;
  EXPECT_TRUE(copy == od);
  copy.drive_name = "e";
  EXPECT_FALSE(copy == od);

  GSCredentials gs;
  gs.bucket = "g";
  EXPECT_EQ(gs.GetKey(), "g");
  EXPECT_FALSE(gs.IsValid(false));
}

}  // namespace

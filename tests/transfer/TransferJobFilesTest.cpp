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
    for (const char* key : {"", "bucket-1", "bucket-2"}) store.s3.Erase(key);
    for (const char* key : {"acct/", "acct/box", "other/", "other/box"}) store.azure.Erase(key);
    store.s3.SetChangeCallback(nullptr);
  }
  FileTakingJob job_;
  ScopedCoreLock lock_;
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
  CloudStorage& store = CloudStorage::Instance();
  S3Credentials wide;
  wide.accessKey = Secrets::String(std::string("AKIA-TEST"));
  wide.secretKey = Secrets::String(std::string("secret-key-never-logged"));
  int changes = 0;
  store.s3.SetChangeCallback([&changes] { ++changes; });
  store.s3.Set(wide, false);
  EXPECT_EQ(changes, 1);
  store.s3.Set(wide, false);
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
  const S3Credentials derived = store.s3.Get("bucket-1");
  EXPECT_EQ(derived.bucket, "bucket-1");
  EXPECT_EQ(derived.secretKey.Text(), "secret-key-never-logged");
  EXPECT_TRUE(store.s3.IsKept("bucket-1"));
  EXPECT_FALSE(store.s3.IsKept(""));
}

TEST_F(TransferJobFilesTest, AzureCredentialsOfAnAccountServeItsContainersOnly) {
  CloudStorage& store = CloudStorage::Instance();
  AzCredentials account;
  account.account = "acct";
  account.key = Secrets::String(std::string("account-key"));
  store.azure.Set(account, false);
  EXPECT_EQ(store.azure.Get("acct/").account, "acct") << "stored under the account's id";
  // Under the path's exact key but without its secret: not used.
  AzCredentials broken;
  broken.account = "other";
  broken.container = "box";
  store.azure.Set(broken, false);
  ErrorInfo error;
  EXPECT_TRUE(job_.AddFiles(Files({"cloud://azure/acct/box/file"}).AsDict(), error))
      << error.Format(true);
  EXPECT_EQ(store.azure.Get("acct/box").container, "box");
  EXPECT_FALSE(job_.AddFiles(Files({"cloud://azure/other/box/file"}).AsDict(), error));
  EXPECT_EQ(error.message, "Missing credentials for path cloud://azure/other/box/file");
}

TEST(CloudCredentialsTest, EachRecordsKeyAndValidityFollowItsProvider) {
  S3Credentials s3;
  s3.bucket = "b";
  EXPECT_EQ(s3.GetKey(), "b");
  EXPECT_FALSE(s3.IsValid(false)) << "no secrets";
  s3.authType = S3Credentials::kAuthInstanceRole;
  EXPECT_TRUE(s3.IsValid(true));
  s3.bucket.clear();
  EXPECT_FALSE(s3.IsValid(true));
  EXPECT_TRUE(s3.IsValid(false));

  AfCredentials af;
  af.account = "acct";
  af.authType = AfCredentials::kAuthSharedAccessToken;
  af.sharedAccessToken = Secrets::String(std::string("sv=1"));
  EXPECT_TRUE(af.IsValid(false));
  EXPECT_FALSE(af.IsValid(true));
  af.container = "share";
  EXPECT_EQ(af.GetKey(), "acct/share");
  EXPECT_EQ(af.protocol, "https");

  ODCredentials od;
  EXPECT_EQ(od.siteKind, "sites");
  EXPECT_EQ(od.endpoint, "graph.microsoft.com");
  EXPECT_EQ(od.apiVersion, "v1.0");
  od.tenant = "t";
  od.clientId = "c";
  od.clientSecret = Secrets::String(std::string("s"));
  EXPECT_TRUE(od.IsValid(false));
  EXPECT_FALSE(od.IsValid(true));
  od.site = "s";
  od.drive = "d";
  EXPECT_EQ(od.GetKey(), "t/s/d");
  ODCredentials copy = od;
  EXPECT_TRUE(copy == od);
  copy.drive = "e";
  EXPECT_FALSE(copy == od);

  GSCredentials gs;
  gs.bucket = "g";
  EXPECT_EQ(gs.GetKey(), "g");
  EXPECT_FALSE(gs.IsValid(false));
}

}  // namespace

// createDirectory: local folders with and without their parents, and the
// buckets and containers of cloud paths on the S3 emulator, Azurite and
// scripted answers; refusals, restricted access and cancels.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "orx/actions/CloudActionConsole.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/HttpResponder.h"
#include "support/S3TestNetwork.h"
#include "support/TempFolder.h"

namespace {

bool IsFolder(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

class MCActionCreateDirectoryTest : public ::testing::Test {
 protected:
  void TearDown() override { Settings::SetFoldersStoragePath(""); }

  ActionReply Create(const std::string& fields) {
    return cloud_.Last(R"({"m":"action","action":"createDirectory","token":"D")" +
                       (fields.empty() ? "" : "," + fields) + "}");
  }
  ActionReply CreatePath(const std::string& path, const std::string& more = "") {
    return Create(R"("path":")" + path + "\"" + more);
  }

  void SetRestricted(bool restricted) {
    ASSERT_TRUE(cloud_.Console().OnCore([this, restricted] {
      EXPECT_TRUE(cloud_.Console().Context()->settings->SetValueFromText(
          TransferSettings::kMcRestrictedAccess, restricted ? "true" : "false"));
    }));
  }

  CloudActionConsole cloud_;
  TempFolder folder_;
};

TEST_F(MCActionCreateDirectoryTest, LocalFoldersWithAndWithoutParents) {
  EXPECT_EQ(Create("").error, "Path cannot be empty");
  EXPECT_EQ(CreatePath("").error, "Path cannot be empty");

  const std::string made = folder_ / "made";
  EXPECT_EQ(CreatePath(made).info, "Ok");
  EXPECT_TRUE(IsFolder(made));
  const ActionReply again = CreatePath(made);
  EXPECT_EQ(again.error.rfind("Failed to create directory: ", 0), 0u) << again.error;
  EXPECT_NE(again.error.find("exists"), std::string::npos) << again.error;
  EXPECT_EQ(CreatePath(made, R"(,"recursively":true)").info, "Ok");

  const std::string deep = folder_ / "p/q/r";
  const ActionReply missing = CreatePath(deep);
  EXPECT_EQ(missing.error.rfind("Failed to create directory: ", 0), 0u) << missing.error;
  EXPECT_FALSE(IsFolder(folder_ / "p"));
  EXPECT_EQ(CreatePath(deep, R"(,"recursively":1)").info, "Ok");
  EXPECT_TRUE(IsFolder(deep));

  // A file in the way of a recursive creation.
  folder_.Write("file", "x");
  const ActionReply blocked = CreatePath(folder_ / "file/sub", R"(,"recursively":true)");
  EXPECT_EQ(blocked.error.rfind("Failed to create directory recursively: ", 0), 0u)
      << blocked.error;

  // Macros are expanded first (the agent's home is fixed at its start, the
  // folders storage directory is a setting).
  Settings::SetFoldersStoragePath(folder_.Path());
  EXPECT_EQ(CreatePath("%FOLDERS_STORAGE%/inbox").info, "Ok");
  EXPECT_TRUE(IsFolder(folder_ / "inbox"));
}

TEST_F(MCActionCreateDirectoryTest, RestrictedAccessKeepsToTheFoldersStorageDirectory) {
  const std::string storage = folder_ / "storage";
  ASSERT_TRUE(IsFolder(storage) || mkdir(storage.c_str(), 0755) == 0);
  ASSERT_EQ(symlink(folder_.Path().c_str(), (storage + "/up").c_str()), 0);
  Settings::SetFoldersStoragePath(storage);
  SetRestricted(true);
  const std::string refused = "This location is not allowed by the user. Go to allowed directory";
  EXPECT_EQ(CreatePath(folder_ / "outside").error, refused);
  EXPECT_EQ(CreatePath(storage + "/up/escaped").error, refused);
  EXPECT_EQ(CreatePath("cloud:/s3/us-east-1/media", R"(,"creds":{"region":"us-east-1"})").error,
            refused);
  EXPECT_FALSE(IsFolder(folder_ / "outside"));
  EXPECT_FALSE(IsFolder(folder_ / "escaped"));
  EXPECT_EQ(CreatePath(storage + "/inside/deeper", R"(,"recursively":true)").info, "Ok");
  SetRestricted(false);
}

TEST_F(MCActionCreateDirectoryTest, S3BucketsOnTheEmulator) {
  S3rver server("existing");
  AwsCli aws(server.Url());
  const std::string eu = S3Creds(server.Port(), "eu-west-1");
  // The path's bucket wins over the dictionary's.
  std::string creds = eu;
  creds.insert(1, R"("bucket":"other",)");
  EXPECT_EQ(CreatePath("cloud:/s3/eu-west-1/media/a/b", R"(,"creds":)" + creds).info, "Ok");
  EXPECT_TRUE(aws.Run({"s3api", "head-bucket", "--bucket", "media"}));
  std::string output;
  EXPECT_FALSE(aws.Run({"s3api", "head-bucket", "--bucket", "other"}, output));

  const ActionReply taken =
      CreatePath("cloud:/s3/us-east-1/existing", R"(,"creds":)" + S3Creds(server.Port()));
  EXPECT_EQ(taken.error.rfind("Failed to create bucket: ", 0), 0u) << taken.error;

  struct Case {
    std::string path;
    std::string creds;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"cloud:/s3/us-east-1/fresh", eu, "Invalid credentials"},
      {"cloud:/s3/eu-west-1", eu, "Invalid path"},
      {"cloud:", eu, "Invalid path"},
      {"cloud:/dropbox/a/b", eu, "Invalid path"},
      {"cloud:/od/T/S", R"({"tenantId":"T"})", "Invalid path"},
      {"cloud:/od/T/S/D",
       R"({"tenantId":"T","root":"S","drive":"D","authType":"secret","accessToken":"t"})",
       "Invalid path"},
      {"cloud:/od/T/S/D/x",
       R"({"tenantId":"T","root":"S","drive":"D","authType":"key","accessToken":"t"})",
       "Invalid credentials"},
      {"cloud:/azure/acct/photos", R"({"account":"other","authType":"key","key":"a2V5"})",
       "Invalid credentials"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreatePath(c.path, R"(,"creds":)" + c.creds).error, c.error) << c.path;
  }
  EXPECT_EQ(CreatePath("cloud:/s3/eu-west-1/x").error, "No cloud credentials provided");
  EXPECT_EQ(CreatePath("cloud:/s3/eu-west-1/x", R"(,"creds":"x")").error,
            "No cloud credentials provided");
  EXPECT_FALSE(aws.Run({"s3api", "head-bucket", "--bucket", "fresh"}, output));
}

TEST_F(MCActionCreateDirectoryTest, AProviderRefusalIsReportedAfterTwoAttempts) {
  HttpResponder responder("answer", S3Answer("503 Slow Down", "Content-Type: application/xml\r\n",
                                             "<Error><Code>SlowDown</Code><Message>Please reduce "
                                             "your request rate.</Message></Error>"));
  const ActionReply reply =
      CreatePath("cloud:/s3/us-east-1/busy", R"(,"creds":)" + S3Creds(responder.Port()));
  EXPECT_EQ(reply.error,
            "Failed to create bucket: Please reduce your request rate. (SlowDown, HTTP Code 503)");
  EXPECT_EQ(responder.Accepted() > 0, true);
  int requests = 0;
  const std::string recorded = responder.Requests();
  for (size_t at = recorded.find("PUT /busy"); at != std::string::npos;
       at = recorded.find("PUT /busy", at + 1)) {
    ++requests;
  }
  EXPECT_EQ(requests, 2);
}

TEST_F(MCActionCreateDirectoryTest, AnAzuriteContainer) {
  Azurite azurite;
  const std::string creds = std::string(R"({"account":")") + CloudEndpoints::kEmulatorAccount +
                            R"(","authType":"key","endpoint":"127.0.0.1:)" +
                            std::to_string(azurite.Port()) + R"(","key":")" +
                            CloudEndpoints::kEmulatorAccountKey + "\"}";
  const std::string path = std::string("cloud:/azure/") + CloudEndpoints::kEmulatorAccount + "/box";
  EXPECT_EQ(CreatePath(path, R"(,"creds":)" + creds).info, "Ok");
  const ActionReply again = CreatePath(path, R"(,"creds":)" + creds);
  EXPECT_EQ(again.error.rfind("Failed to create container: ", 0), 0u) << again.error;
}

// An account of the test's own (the published one is served over http
// only) over https, with the test CA trusted.
TEST_F(MCActionCreateDirectoryTest, AnAzuriteContainerOverTls) {
  LoopbackTestCa ca;
  const std::string key = "dGVzdC1hY2NvdW50LWtleS1mb3ItdGxzLTAxMjM0NTY3ODk=";
  Azurite azurite("acct2", key, ca.CertificatePath(), ca.KeyPath());
  const std::string creds = R"({"account":"acct2","authType":"key","endpoint":"127.0.0.1:)" +
                            std::to_string(azurite.Port()) + R"(","key":")" + key + "\"}";
  EXPECT_EQ(CreatePath("cloud:/azure/acct2/box", R"(,"creds":)" + creds).info, "Ok")
      << azurite.Log();
  const ActionReply listed = cloud_.Last(
      R"({"m":"action","action":"get_fs_entries_list","token":"L","path":"cloud:/azure/acct2","creds":)" +
      creds + "}");
  EXPECT_EQ(ListedNames(listed, "folders"), std::vector<std::string>{"box"}) << listed.error;
}

TEST_F(MCActionCreateDirectoryTest, ACancelledJobRepliesNothing) {
  HttpResponder responder("hold", S3Answer("200 OK", "", ""));
  cloud_.Console().Clear();
  cloud_.Console().Send(
      R"({"m":"action","action":"createDirectory","token":"C","path":"cloud:/s3/us-east-1/b","creds":)" +
      S3Creds(responder.Port()) + "}");
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 1; }));
  cloud_.Cancel("C");
  responder.Release();
  ASSERT_TRUE(cloud_.WaitIdle());
  EXPECT_TRUE(cloud_.Console().Replies().empty());
}

}  // namespace

// set_cloud_credentials against the process-wide credentials stores.
#include <gtest/gtest.h>

#include <string>

#include "api/desktop/SyncApi.h"
#include "cloud/azure/AzCredentials.h"
#include "cloud/od/ODCredentials.h"
#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudStorage.h"
#include "util/BencEntity.h"

namespace {

int32_t SetCredentials(std::initializer_list<std::pair<const char*, const char*>> values,
                       std::string* reply = nullptr) {
  BencEntity params(BENC_DICT);
  for (const auto& [key, value] : values) params.InsertString(key, value);
  std::string text;
  const int32_t code = SyncApi::SetCloudCredentials(&params, text);
  if (reply != nullptr) *reply = text;
  return code;
}

class SetCloudCredentialsTest : public ::testing::Test {
 protected:
  SetCloudCredentialsTest() {
    CloudStorage::Instance().AddListener([this] { ++changes_; }, this);
  }
  ~SetCloudCredentialsTest() override {
    CloudStorage::Instance().RemoveListener(this);
    CloudStorage::Instance().GetStorage<S3Credentials>()->Clear();
    CloudStorage::Instance().GetStorage<AzCredentials>()->Clear();
    CloudStorage::Instance().GetStorage<ODCredentials>()->Clear();
  }
  int changes_ = 0;
};

TEST_F(SetCloudCredentialsTest, AValidRecordIsStoredAndAnEqualOneChangesNothing) {
  std::string reply;
  ASSERT_EQ(SetCredentials({{"provider", "s3"},
                            {"bucket", "b1"},
                            {"region", "eu-west-1"},
                            {"key", "AK"},
                            {"secret", "S1"}},
                           &reply),
            SyncApi::kSuccess);
  EXPECT_EQ(reply, R"({"error":0})");
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(SetCredentials({{"provider", "s3"},
                            {"bucket", "b1"},
                            {"region", "eu-west-1"},
                            {"key", "AK"},
                            {"secret", "S1"}}),
            SyncApi::kSuccess);
  EXPECT_EQ(changes_, 1) << "the same record again";
  EXPECT_EQ(SetCredentials({{"provider", "s3"},
                            {"bucket", "b1"},
                            {"region", "eu-west-1"},
                            {"key", "AK"},
                            {"secret", "S2"}}),
            SyncApi::kSuccess);
  EXPECT_EQ(changes_, 2) << "new keys for a known bucket";
  const S3Credentials stored = CloudStorage::Instance().GetStorage<S3Credentials>()->Get("b1");
  EXPECT_EQ(stored.endpoint, "s3.amazonaws.com");
  EXPECT_EQ(stored.proto, "https");
  EXPECT_EQ(stored.auth_type, S3Credentials::kAuthAccessKey);

  ASSERT_EQ(SetCredentials({{"provider", "azure"},
                            {"account", "acct"},
                            {"container", "box"},
                            {"key", "a2V5"},
                            {"endpoint", "127.0.0.1:10000"},
                            {"proto", "http"}}),
            SyncApi::kSuccess);
  const AzCredentials blob = CloudStorage::Instance().GetStorage<AzCredentials>()->Get("acct/box");
  EXPECT_EQ(blob.endpoint, "127.0.0.1:10000");
  EXPECT_EQ(blob.proto, "http");
}

TEST_F(SetCloudCredentialsTest, ProviderAndRecordAreChecked) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> values;
    int32_t code;
  };
  const Case cases[] = {
      {{}, SyncApi::kMissingParameter},
      {{{"provider", "S3"}, {"bucket", "b"}, {"region", "r"}, {"key", "k"}, {"secret", "s"}},
       SyncApi::kInvalidParameter},
      {{{"provider", "ftp"}}, SyncApi::kInvalidParameter},
      {{{"provider", "s3"}, {"region", "r"}, {"key", "k"}, {"secret", "s"}},
       SyncApi::kMissingParameter},
      {{{"provider", "od"}, {"tenantId", "t"}, {"clientId", "c"}, {"clientSecret", "x"}},
       SyncApi::kMissingParameter},
  };
  for (const Case& c : cases) EXPECT_EQ(SetCredentials(c.values), c.code);
  EXPECT_EQ(changes_, 0);
}

}  // namespace

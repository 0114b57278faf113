// The reference client and the agent's requests on one emulator: what the
// agent writes, aws reads equal with its metadata; what aws writes, the
// agent reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/s3/requests/S3GetObjectRequest.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "support/RunProgram.h"
#include "support/S3TestNetwork.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace {

class S3AwsCliTest : public ::testing::Test {
 protected:
  bool Aws(const std::vector<std::string>& arguments, std::string& output) {
    std::vector<std::string> command = {"aws", "--endpoint-url", server_.Url()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command, output);
  }

  ScopedEnv id_{"AWS_ACCESS_KEY_ID", "S3RVER"};
  ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", "S3RVER"};
  ScopedEnv region_{"AWS_DEFAULT_REGION", "us-east-1"};
  ScopedEnv config_{"AWS_CONFIG_FILE", "/dev/null"};
  ScopedEnv credentials_{"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"};
  ScopedEnv metadata_{"AWS_EC2_METADATA_DISABLED", "true"};
  S3rver server_;
  TempFolder folder_;
};

TEST_F(S3AwsCliTest, EachReadsWhatTheOtherWrote) {
  S3TestNetwork network;
  auto connection = network.Connect(S3TestNetwork::Credentials(server_.Port(), "bkt"));
  const std::string key = "d\xC3\xB6r/agent file.txt";
  auto put = std::make_shared<S3PutObjectRequest>(
      key, ByteVector("written by the agent", 20),
      S3MetadataMap{{"mode", "33188"}, {"mtime", "1700000000"}, {"vqzhash", "0A0B-3"}});
  connection->Request(put);
  ASSERT_FALSE(put->result.IsError()) << put->result.error.Format(false);

  std::string output;
  ASSERT_TRUE(Aws({"s3", "cp", "s3://bkt/" + key, folder_ / "read"}, output)) << output;
  EXPECT_EQ(ReadFileText(folder_ / "read"), "written by the agent");
  ASSERT_TRUE(Aws({"s3api", "head-object", "--bucket", "bkt", "--key", key}, output));
  EXPECT_NE(output.find("\"mode\": \"33188\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"mtime\": \"1700000000\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"vqzhash\": \"0A0B-3\""), std::string::npos) << output;

  folder_.Write("upload", "written by aws");
  ASSERT_TRUE(Aws({"s3api", "put-object", "--bucket", "bkt", "--key", "aws/a b+c.txt", "--body",
                   folder_ / "upload", "--metadata", "mode=41471"},
                  output))
      << output;
  auto get = std::make_shared<S3GetObjectRequest>("aws/a b+c.txt", 0, 0);
  connection->Request(get);
  ASSERT_FALSE(get->result.IsError()) << get->result.error.Format(false);
  EXPECT_EQ(BytesText(get->result.body), "written by aws");
  auto head = std::make_shared<S3HeadObjectRequest>("aws/a b+c.txt");
  connection->Request(head);
  ASSERT_EQ(head->result.metadata.size(), 1u);
  EXPECT_EQ(head->result.metadata[0].first, "mode");
  EXPECT_EQ(head->result.metadata[0].second, "41471");
}

}  // namespace

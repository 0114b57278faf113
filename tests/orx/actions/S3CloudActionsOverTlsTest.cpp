// The cloud actions against the S3 emulator over https, its certificate
// issued by a test CA the agent trusts (aws, the reference client, trusts
// it too): a folder listed, a bucket created, the connection probed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orx/actions/CloudActionConsole.h"
#include "support/S3TestNetwork.h"
#include "support/ScopedEnv.h"

namespace {

using Strings = std::vector<std::string>;

TEST(S3CloudActionsOverTlsTest, ListsCreatesAndProbes) {
  LoopbackTestCa ca;
  S3rver server("bkt", ca.CertificatePath(), ca.KeyPath());
  AwsCli aws(server.Url());
  // Over https aws would send its uploads with trailing checksums, which
  // the emulator does not read.
  ScopedEnv checksums("AWS_REQUEST_CHECKSUM_CALCULATION", "when_required");
  for (const char* key : {"a/x", "a/y/z"}) {
    ASSERT_TRUE(aws.Run(
        {"--ca-bundle", ca.CaPath(), "s3api", "put-object", "--bucket", "bkt", "--key", key}));
  }
  CloudActionConsole cloud;
  std::string creds = S3Creds(server.Port());
  creds.replace(creds.find(R"("useSSL":false)"), 14, R"("useSSL":true)");

  const ActionReply listed = cloud.Last(
      R"({"m":"action","action":"get_fs_entries_list","token":"L","path":"cloud:/s3/us-east-1/bkt/a","creds":)" +
      creds + "}");
  EXPECT_EQ(ListedNames(listed, "folders"), Strings{"y"}) << listed.error;

  const ActionReply made = cloud.Last(
      R"({"m":"action","action":"createDirectory","token":"D","path":"cloud:/s3/us-east-1/media","creds":)" +
      creds + "}");
  EXPECT_EQ(made.info, "Ok") << made.error;
  EXPECT_TRUE(aws.Run({"--ca-bundle", ca.CaPath(), "s3api", "head-bucket", "--bucket", "media"}));

  std::string config = creds;
  config.insert(1, R"("bucket":"bkt","type":"s3",)");
  const std::vector<ActionReply> probe = cloud.Run(
      R"({"m":"action","action":"testCloudConnection","token":"T","config":)" + config + "}");
  ASSERT_EQ(probe.size(), 5u);
  EXPECT_EQ(probe[3].info, "HTTP Code - 200");
  EXPECT_EQ(probe[4].info, "Storage connection test succeeded");

  // Plain http to the https service fails the listing.
  const ActionReply plain = cloud.Last(
      R"({"m":"action","action":"get_fs_entries_list","token":"L","path":"cloud:/s3/us-east-1/bkt/a","creds":)" +
      S3Creds(server.Port()) + "}");
  EXPECT_EQ(plain.error.rfind("Failed to list folders: ", 0), 0u) << plain.error;
}

}  // namespace

// testCloudConnection: the stages and verdicts it reports for the S3
// emulator and scripted answers, its refusals and a cancel during the probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orx/actions/CloudActionConsole.h"
#include "support/HttpResponder.h"
#include "support/S3TestNetwork.h"

namespace {

using Strings = std::vector<std::string>;

// Each reply as "info: text" or "error: text", a last one marked "final ".
Strings Texts(const std::vector<ActionReply>& replies) {
  Strings texts;
  for (const ActionReply& reply : replies) {
    texts.push_back(std::string(reply.final ? "final " : "") +
                    (reply.error.empty() ? "info: " + reply.info : "error: " + reply.error));
  }
  return texts;
}

std::string WithField(std::string creds, const std::string& field) {
  creds.insert(1, field + ",");
  return creds;
}

class MCActionTestCloudConnectionTest : public ::testing::Test {
 protected:
  std::vector<ActionReply> Test(const std::string& config) {
    return cloud_.Run(R"({"m":"action","action":"testCloudConnection","token":"T")" +
                      (config.empty() ? "" : R"(,"config":)" + config) + "}");
  }

  CloudActionConsole cloud_;
};

TEST_F(MCActionTestCloudConnectionTest, VerdictsOfTheS3Emulator) {
  S3rver server("bkt");
  const std::string creds = WithField(S3Creds(server.Port()), R"("type":"s3")");
  const Strings ok = {"info: Parsing credentials...", "info: Credentials - OK",
                      "info: Checking connection to storage...", "info: HTTP Code - 200",
                      "final info: Storage connection test succeeded"};
  EXPECT_EQ(Texts(Test(WithField(creds, R"("bucket":"bkt")"))), ok);
  // Without a bucket the buckets are listed.
  EXPECT_EQ(Texts(Test(creds)), ok);

  const Strings missing = Texts(Test(WithField(creds, R"("bucket":"nope")")));
  ASSERT_EQ(missing.size(), 6u);
  // The common layer gives a bodiless answer its reason phrase as message.
  EXPECT_EQ(missing[3], "error: Cloud provider error - Not Found");
  EXPECT_EQ(missing[4], "error: HTTP error - Not Found (404)");
  EXPECT_EQ(missing[5], "final error: Storage connection test failed");
}

TEST_F(MCActionTestCloudConnectionTest, AnErrorDocumentNamesTheProviderMessageAndCode) {
  HttpResponder responder(
      "answer", S3Answer("403 Forbidden", "Content-Type: application/xml\r\n",
                         "<?xml version=\"1.0\"?><Error><Code>InvalidAccessKeyId</Code><Message>"
                         "The key does not exist.</Message></Error>"));
  const std::string creds = WithField(S3Creds(responder.Port()), R"("type":"s3")");
  const Strings texts = Texts(Test(creds));
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[3], "error: Cloud provider error - The key does not exist. (InvalidAccessKeyId)");
  EXPECT_EQ(texts[4], "error: HTTP error - Forbidden (403)");
  EXPECT_EQ(texts[5], "final error: Storage connection test failed");
}

TEST_F(MCActionTestCloudConnectionTest, RefusalsFreeTheToken) {
  EXPECT_EQ(Texts(Test("")), Strings{"final error: No credentials"});
  EXPECT_EQ(Texts(Test(R"("x")")), Strings{"final error: No credentials"});
  EXPECT_EQ(Texts(Test(R"({"type":"x"})")),
            (Strings{"info: Parsing credentials...", "final error: Unknown cloud type"}));
  EXPECT_EQ(Texts(Test(R"({"region":"us-east-1"})")),
            (Strings{"info: Parsing credentials...", "final error: Unknown cloud type"}));
  EXPECT_EQ(Texts(Test(R"({"type":"od","tenantId":"t","authType":"key","accessToken":"a"})")),
            (Strings{"info: Parsing credentials...", "final error: Invalid credentials"}));
  // Nothing runs under the token any more: a cancel finds nothing.
  EXPECT_EQ(cloud_.Cancel("T").AsDict().GetString("error"), "Not Found");
}

TEST_F(MCActionTestCloudConnectionTest, ACancelDuringTheProbeSendsNothingMore) {
  HttpResponder responder("hold", S3Answer("200 OK", "", ""));
  cloud_.Console().Clear();
  cloud_.Console().Send(
      R"({"m":"action","action":"testCloudConnection","token":"C","config":)" +
      WithField(WithField(S3Creds(responder.Port()), R"("type":"s3")"), R"("bucket":"b")") + "}");
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 1; }));
  EXPECT_EQ(cloud_.Console().Replies().size(), 3u);
  cloud_.Cancel("C");
  responder.Release();
  ASSERT_TRUE(cloud_.WaitIdle());
  EXPECT_EQ(cloud_.Console().Replies().size(), 3u);
}

}  // namespace

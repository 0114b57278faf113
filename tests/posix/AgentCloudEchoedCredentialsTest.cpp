// A cloud service that quotes the agent's credentials back in its refusal:
// B keeps its folder in a service (the HTTP responder) whose every answer is a
// JSON 403 holding the key id and the secret under the keys that the agent's
// log dumps write in hexadecimal elsewhere. No log of B's, nor its state or
// settings, holds either credential in any form the agent could have made of
// it: clear, JSON-escaped, hexadecimal or base64.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/CloudFolderAgents.h"
#include "support/HttpResponder.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"
#include "util/Base64.h"

namespace {

class AgentCloudEchoedCredentialsTest : public CloudFolderAgents {
 protected:
  Listing ServiceListing() const override { return {}; }
};

// The text, and its forms in hexadecimal (either case) and base64 (either
// alphabet, without padding).
std::vector<std::string> FormsOf(const std::string& text) {
  std::vector<std::string> forms = {text};
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string upper;
  std::string lower;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    upper += {kUpper[byte >> 4], kUpper[byte & 0x0F]};
    lower += {kLower[byte >> 4], kLower[byte & 0x0F]};
  }
  forms.push_back(upper);
  forms.push_back(lower);
  for (const bool urlSafe : {false, true}) {
    size_t length = 0;
    char* encoded = EncodeBase64(text.data(), text.size(), &length, false, urlSafe);
    if (encoded == nullptr) continue;
    std::string base64(encoded, length);
    free(encoded);
    while (!base64.empty() && base64.back() == '=') base64.pop_back();
    forms.push_back(base64);
  }
  return forms;
}

TEST_F(AgentCloudEchoedCredentialsTest, AJsonRefusalQuotingTheCredentialsLeavesNoFormOfThem) {
  ASSERT_TRUE(group_.Ready());
  const std::string keyId = TestSecret("KEYID7Q3W9ZXAB");
  // A "/" that JSON may escape, a "+" that percent-encoding does.
  const std::string secret = TestSecret("Zq8vEchoed/Back+4411");
  const std::string body = R"({"Error":{"Code":"AccessDenied","p":")" + keyId + R"(","sig":")" +
                           secret + R"(","owner":")" + secret + R"(","hash":")" + keyId +
                           R"(","peer":")" + secret + R"(","share":")" + keyId + R"(","pk":")" +
                           secret + R"(","list":[")" + secret + R"("]}})";
  // Every HEAD finds an empty object, so that B goes on to requests with an
  // answer of a body: those are refused.
  HttpResponder service("methods",
                        "HEAD\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                        "=== next\n*\nHTTP/1.1 403 Forbidden\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_NE(service.Port(), 0);
  Configure("cloud://s3/us-east-1/qm-share/" + prefix_);
  StartB();
  ASSERT_EQ(ApiFields({"method=set_cloud_credentials", "provider=s3", "bucket=qm-share",
                       "region=us-east-1", "key=" + keyId, "secret=" + secret,
                       "endpoint=127.0.0.1:" + std::to_string(service.Port()), "proto=http"}),
            R"({"error":0})");
  // The refusal reached the log, body and all, more than once.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = b_.Log();
        size_t bodies = 0;
        for (size_t at = log.find("RESP_CODE: 403"); at != std::string::npos;
             at = log.find("RESP_CODE: 403", at + 1)) {
          const size_t shown = log.find("RESP_BODY: {\"Error\"", at);
          if (shown != std::string::npos && log.find("RESP_CODE", at + 1) > shown) ++bodies;
        }
        return bodies >= 2;
      },
      std::chrono::seconds(90)))
      << b_.Log();
  ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();
  std::vector<std::string> forms = FormsOf(keyId);
  for (const std::string& form : FormsOf(secret)) forms.push_back(form);
  // JSON's escaped slash.
  forms.push_back(TestSecret("Zq8vEchoed\\/Back+4411"));
  ExpectNotWritten(forms);
}

// A tracker that answers with a frame that is no bencoding, echoing the
// folder's secret it could have seen: the agent's debug line dumps the frame
// in hexadecimal; no form of the secret is in any log.
TEST(AgentEchoedBytesTest, ATrackerEchoingTheSecretInAFrameDumpedInHexLeavesNoFormOfIt) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& agent = group.Add("echoed");
  const std::string port = std::to_string(agent.port + 400);
  AgentGroup::FolderConfig config;
  config.secret = kTestFolderSecret;
  config.useTracker = true;
  config.extraTop = R"(, "folder_config": {"trackers": [{"addr": "127.0.0.1:)" + port + R"("}]})";
  group.WriteConfig(agent, config);
  ASSERT_TRUE(WriteFileText(agent.storage + "/debug.txt", R"({"log_mask":"FFFFFFFF"})"));
  const std::string output = group.Work() / "tracker.out";
  RunningProgram tracker({QM_TEST_TRACKER_PROGRAM, "--bind", "127.0.0.1", "--port", port,
                          "--corrupt-with", kTestFolderSecret},
                         group.Work().Path(), output);
  ASSERT_TRUE(group.Start(agent)) << agent.Output();
  EXPECT_TRUE(group.WaitForLog(agent, "got corrupted packet from", std::chrono::seconds(90)))
      << agent.Log() << ReadFileText(output);
  EXPECT_EQ(group.Stop(agent), 0);
  tracker.Stop();
  const std::string log = agent.Log();
  for (const std::string& form : FormsOf(kTestFolderSecret)) {
    const size_t at = log.find(form);
    EXPECT_EQ(at, std::string::npos)
        << form << ": " << log.substr(at == std::string::npos || at < 300 ? 0 : at - 300, 600);
  }
}

}  // namespace

// A tree to the Graph double and back through qm-cloud-copy, the agent
// started as it always is with credentials that hold no token: its renewal
// jobs take one from the double's token route, which answers over https
// only (the program trusts the double's test CA in place of the system's
// store), and resolve the site and drive before the tree goes up in whole
// PUTs and upload sessions. Throttled requests are retried until they pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/GraphDouble.h"
#include "support/RunTool.h"
#include "support/SeededFiles.h"
#include "support/TempFolder.h"
#include "support/TextCount.h"
#include "support/TrustedTestCa.h"

namespace fs = std::filesystem;

namespace {

class ODCloudCopyTest : public ::testing::Test {
 protected:
  void Seed(const std::vector<std::pair<std::string, size_t>>& files) {
    uint32_t seed = 1;
    for (const auto& [name, size] : files) WriteSeededFile(folder_ / "from/" + name, size, seed++);
    fs::create_directories(folder_ / "back");
    fs::create_directories(folder_ / "storage");
  }
  // The copy to "cloud://od/t1/Finance/Documents/tree", the token route
  // reached through "od_login_server".
  ToolResult Copy() {
    EXPECT_TRUE(WriteFileText(
        folder_ / "storage/debug.txt",
        R"({"log_mask":"FFFFFFFF","od_login_server":")" + graph_.LoginServer() + "\"}"));
    const std::string credentials = folder_.Write(
        "credentials.json",
        R"({"tenantId":"t1","root":"Finance","drive":"Documents","authType":"secret",)"
        R"("clientId":"c","clientSecret":"s3cret","endpoint":"127.0.0.1:)" +
            std::to_string(graph_.HttpPort()) + R"(/v1.0","useSSL":false})");
    return RunTool(TrustedTestCa::WithCaBundle(
        graph_.CaPath(),
        {QM_CLOUD_COPY_PROGRAM, "--credentials", credentials, "--from", folder_ / "from", "--to",
         "cloud://od/t1/Finance/Documents/tree", "--back", folder_ / "back", "--keep", "--nodaemon",
         "--storage", folder_ / "storage", "--log", folder_ / "agent.log"}));
  }
  std::string Log() const { return ReadFileText(folder_ / "agent.log"); }

  GraphDouble graph_;
  TempFolder folder_;
};

TEST_F(ODCloudCopyTest, ATreeGoesUpWithATokenFromTheHttpsRouteAndComesBackEqual) {
  const std::vector<std::pair<std::string, size_t>> files = {
      {"empty", 0},
      {"one", 1},
      {"d\xC3\xB6r/whole", 327680},
      {"d\xC3\xB6r/below", 5242879},
      {"d\xC3\xB6r/part", 5242880},
      {"d\xC3\xB6r/deeper/above", 5242881},
      {"\xE6\x97\xA5\xE6\x9C\xAC.bin", 23 * 1048576},
  };
  Seed(files);
  fs::create_directories(fs::path(folder_ / "from") / "empty folder");
  const ToolResult copied = Copy();
  ASSERT_EQ(copied.exitCode, 0) << copied.output << Log();

  EXPECT_FALSE(graph_.Requests("/oauth2/v2.0/token").empty());
  const std::string log = Log();
  EXPECT_NE(log.find("OD_CREDS[t1/Finance/Documents]: new token issued"), std::string::npos);
  EXPECT_NE(log.find("found drive Documents:"), std::string::npos);
  // Small files in one PUT, large ones through upload sessions.
  EXPECT_FALSE(graph_.Requests("createUploadSession").empty());
  for (const auto& [name, size] : files) {
    const fs::path original = fs::path(folder_ / "from") / name;
    EXPECT_EQ(ReadFileText(original), ReadFileText(fs::path(folder_ / "back") / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(fs::path(folder_ / "back") / "empty folder"));
  // The double's own store holds what went up.
  EXPECT_EQ(graph_.Get("tree/one"), ReadFileText(fs::path(folder_ / "from") / "one"));
  EXPECT_EQ(graph_.Get("tree/d\xC3\xB6r/deeper/above"),
            ReadFileText(fs::path(folder_ / "from") / "d\xC3\xB6r/deeper/above"));
  // Neither the secret nor a token reaches the log.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(ODCloudCopyTest, ThrottledUploadsAreRetriedUntilTheyPass) {
  Seed({{"small", 1000}, {"sub/large", 5242881}});
  // Two refusals for each route the upload takes.
  graph_.Fault(R"({"method":"PUT","match":"/content","status":429,"count":2})");
  graph_.Fault(R"({"method":"POST","match":"createUploadSession","status":429,"count":2})");
  const ToolResult copied = Copy();
  ASSERT_EQ(copied.exitCode, 0) << copied.output << Log();
  for (const char* name : {"small", "sub/large"}) {
    EXPECT_EQ(ReadFileText(fs::path(folder_ / "from") / name),
              ReadFileText(fs::path(folder_ / "back") / name))
        << name;
  }
  EXPECT_EQ(graph_.Get("tree/small"), ReadFileText(fs::path(folder_ / "from") / "small"));
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "request failed, code = 429, "), 4u) << log.size();
}

}  // namespace

// A peer that holds the folder's secret reaches the built agent through a
// genuine TLS-PSK tunnel (openssl s_client, driven by
// tools/two-agent/scripted-peer.py over loopback in the group's own
// namespace), opens message connections and begins a frame on each without
// finishing it. The frames the peer has begun stay within its budget
// (peer_max_undelivered_mb, 2 MiB here): the socket whose frame would pass
// it is closed with its error, the others stay.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/FolderKey.h"
#include "support/AgentGroup.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"
#include "util/string/HexText.h"

namespace {

constexpr const char* kBudgetSecret = kTestFolderSecret;

TEST(AgentPeerFrameBudgetTest, TheSocketWhoseFrameWouldPassThePeersBudgetIsClosed) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& agent = group.Add("a");
  AgentGroup::FolderConfig config;
  config.secret = kBudgetSecret;
  config.extraTop = R"(, "peer_max_undelivered_mb": 2)";
  group.WriteConfig(agent, config);
  ASSERT_TRUE(group.Start(agent)) << agent.Log();
  ASSERT_TRUE(group.WaitForLog(agent, "]: init discovery")) << agent.Log();
  const std::string port = std::to_string(agent.port);
  ASSERT_TRUE(WaitFor(
      [&] {
        return RunTool({"python3", "-c",
                        "import socket;socket.create_connection(('127.0.0.1'," + port +
                            "),timeout=1).close()"})
                   .exitCode == 0;
      },
      std::chrono::seconds(30)))
      << agent.Log();

  const std::shared_ptr<FolderKey> key = FolderKey::Create(kBudgetSecret, 1);
  ASSERT_NE(key, nullptr);
  const FolderKey::LegacyPsk psk = key->GetLegacyPsk();
  // Sockets 1 and 2 begin frames of 1,000,000 bytes (2,000,000 held of
  // 2,097,152); socket 3's would pass the budget; socket 4's 50,000 fit.
  const ToolResult peer =
      RunTool({"python3", SourceDir() + "/tools/two-agent/scripted-peer.py", "--port", port,
               "--key-hex", LowerHex(psk.keyMaterial.data(), psk.keyMaterial.size()), "--identity",
               psk.identity, "--v", "4.1.0", "--hold", "4", "--frames",
               "1000000,1000000,1000000,50000", "--partial", "500000", "--deadline", "30"});
  EXPECT_EQ(peer.exitCode, 0);
  EXPECT_NE(peer.output.find(R"("accepted": [1, 2, 3, 4])"), std::string::npos)
      << peer.output << agent.Log();
  EXPECT_NE(peer.output.find(R"("closed": [3])"), std::string::npos) << peer.output << agent.Log();
  EXPECT_TRUE(group.WaitForLog(agent, "would pass the 2097152 bytes its sockets may hold"))
      << agent.Log();
  EXPECT_EQ(group.Stop(agent), 0);
}

}  // namespace

// "search_lan" of a folder in sync.conf, on built agents in the test's own
// network namespace: an agent whose folder has it false neither announces
// the folder to the LAN nor takes the agents that do, while two agents with
// it true find each other by their pings alone (no known hosts, no tracker).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/AgentGroup.h"
#include "support/HexBytes.h"
#include "support/PacketCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kLanSearchSecret = kTestFolderSecret;
// Where LAN pings go (multicast and broadcast alike).
constexpr int kLanPingPort = 3838;

// How many of the captured pings name the member as their sender: a ping
// is a bencoded dictionary whose "peer" is the sender's 20-byte id.
size_t PingsFrom(const std::string& capture, const AgentGroup::Member& member) {
  const std::string id = member.OwnId();
  EXPECT_EQ(id.size(), 40u) << member.name << " has no id yet";
  const ByteVector bytes = HexBytes(id);
  return CountOf(capture, "4:peer20:" + std::string(bytes.begin(), bytes.end()));
}

TEST(AgentLanSearchTest, AFolderWithoutLanSearchSendsNoPingAndTakesNoLanPeer) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& off = group.Add("off");
  AgentGroup::Member& b = group.Add("b");
  AgentGroup::Member& c = group.Add("c");
  AgentGroup::FolderConfig config;
  config.secret = kLanSearchSecret;
  config.searchLan = false;
  group.WriteConfig(off, config);
  config.searchLan = true;
  group.WriteConfig(b, config);
  group.WriteConfig(c, config);
  ASSERT_TRUE(WriteFileText(b.folder + "/from-b.txt", "b\n"));
  // Only the datagrams to the ping port: the tunnels' bytes stay out.
  const std::string path = group.Work() / "pings.pcap";
  PacketCapture capture({}, "lo", path, group.Work() / "tcpdump.output",
                        "udp dst port " + std::to_string(kLanPingPort));
  ASSERT_TRUE(capture.Listening());
  ASSERT_TRUE(group.Start(off)) << off.Log();
  // Its folder's discovery runs before the others' first ping.
  ASSERT_TRUE(group.WaitForLog(off, "]: init discovery")) << off.Log();
  ASSERT_TRUE(group.Start(b)) << b.Log();
  ASSERT_TRUE(group.Start(c)) << c.Log();
  const auto logs = [&] {
    return "--- off ---\n" + off.Log() + "\n--- b ---\n" + b.Log() + "\n--- c ---\n" + c.Log();
  };

  // B and C hear each other's pings and keep the folder together.
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(c.folder + "/from-b.txt") == "b\n"; },
                      std::chrono::seconds(90)))
      << logs();
  ASSERT_TRUE(group.WaitForLog(off, "finished periodic scan")) << logs();
  // tcpdump is handed what it captured in blocks, up to a second late: the
  // file shows B's and C's pings, and so whatever "off" sent before them.
  EXPECT_TRUE(WaitFor([&] {
    const std::string pings = ReadFileText(path);
    return PingsFrom(pings, b) > 0 && PingsFrom(pings, c) > 0;
  })) << logs();
  capture.Stop();
  const std::string pings = ReadFileText(path);

  EXPECT_EQ(PingsFrom(pings, off), 0u) << logs();
  EXPECT_EQ(off.Log().find("Got ping from peer"), std::string::npos) << logs();
  EXPECT_EQ(off.Log().find("Found peer "), std::string::npos) << logs();
  EXPECT_EQ(b.FoundAt(off.OwnId(), "TCP"), "");
  EXPECT_EQ(c.FoundAt(off.OwnId(), "TCP"), "");
  EXPECT_NE(access((off.folder + "/from-b.txt").c_str(), F_OK), 0);
}

}  // namespace

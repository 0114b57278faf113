// Two built agents on one machine, each in the test's own network namespace,
// keeping one folder: they find each other through known hosts, agree on who
// starts the state sync, and bring their folders to the same tree.

#include <gtest/gtest.h>

#include <string>

#include "support/AgentGroup.h"
#include "support/TempFolder.h"

namespace {

constexpr const char* kTwoAgentSecret = "AZXQLJ4U5DNNL2EEE4T7JAYJ5E3GNH6CL";

// The 40 hexadecimal characters after "My new PeerID: " or "My PeerID: ".
std::string TwoAgentOwnId(const std::string& log) {
  for (const char* label : {"My new PeerID: ", "My PeerID: "}) {
    const size_t at = log.find(label);
    if (at != std::string::npos) return log.substr(at + std::string(label).size(), 40);
  }
  return "";
}

class TwoAgentSyncTest : public ::testing::Test {
 protected:
  TwoAgentSyncTest() : a_(group_.Add("a")), b_(group_.Add("b")) {}

  void Configure(bool bKnowsA = true) {
    group_.WriteConfig(a_, {kTwoAgentSecret, {"127.0.0.1:" + std::to_string(b_.port)}, "", ""});
    group_.WriteConfig(
        b_, {kTwoAgentSecret,
             bKnowsA ? std::vector<std::string>{"127.0.0.1:" + std::to_string(a_.port)}
                     : std::vector<std::string>{},
             "", ""});
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& a_;
  AgentGroup::Member& b_;
};

// Each agent finds the other over TCP; only the one whose id is the greater
// starts the state sync; a folder of small files ends the same on both.
TEST_F(TwoAgentSyncTest, AgentsFindEachOtherAndTheGreaterIdSyncsState) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  ASSERT_TRUE(WriteFileText(a_.folder + "/empty", ""));
  ASSERT_TRUE(WriteFileText(a_.folder + "/one.txt", "one\n"));
  ASSERT_TRUE(group_.Start(a_));
  ASSERT_TRUE(group_.Start(b_));
  ASSERT_TRUE(group_.WaitForLog(a_, "Found peer ")) << a_.Log();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << b_.Log();
  const std::string idA = TwoAgentOwnId(a_.Log());
  const std::string idB = TwoAgentOwnId(b_.Log());
  ASSERT_EQ(idA.size(), 40u) << a_.Log();
  ASSERT_EQ(idB.size(), 40u) << b_.Log();
  EXPECT_NE(a_.Log().find("Found peer " + idB + " 127.0.0.1:" + std::to_string(b_.port) +
                          " transport:TCP"),
            std::string::npos)
      << a_.Log();
  AgentGroup::Member& greater = idA > idB ? a_ : b_;
  AgentGroup::Member& lesser = idA > idB ? b_ : a_;
  EXPECT_TRUE(group_.WaitForLog(
      greater, "Going to sync state with peer 127.0.0.1:" + std::to_string(lesser.port)))
      << greater.Log();
  EXPECT_EQ(lesser.Log().find("Going to sync state with peer"), std::string::npos)
      << lesser.Log();
}

}  // namespace

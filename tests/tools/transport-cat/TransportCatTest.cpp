// uTP3 as a remote end sees it: tools/transport-cat/utp3-check.py speaks to
// qm-transport-cat, and to the built agent, over loopback and compares every
// answer with packets it builds itself, one check at a time.
#include <gtest/gtest.h>

#include <string>

#include "support/OwnNetNamespace.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/Sanitizers.h"

namespace {

// One check against a program; the check bounds its own waits, the
// timeout the whole.
std::string TransportCatCheck(const char* check, const char* program, bool agent) {
  if (!EnterOwnNetNamespace()) return "";
  TempFolder folder;
  std::string output;
  std::vector<std::string> arguments = {
      "timeout", "180",   "python3",    SourceDir() + "/tools/transport-cat/utp3-check.py",
      check,     program, folder.Path()};
  if (agent) arguments.push_back("--agent");
#if defined(QM_ADDRESS_SANITIZER)
  arguments.push_back("--sanitized");
#endif
  RunProgram(arguments, output);
  return output;
}

std::string TransportCatCaseName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

class TransportCatTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TransportCatTest, APythonPeerSeesTheExpectedPackets) {
  const std::string output = TransportCatCheck(GetParam(), QM_TRANSPORT_CAT_PROGRAM, false);
  EXPECT_EQ(output.substr(0, output.find('\n') + 1), std::string("ok ") + GetParam() + "\n")
      << output;
}

INSTANTIATE_TEST_SUITE_P(Checks, TransportCatTest,
                         ::testing::Values("syn-ack", "reset-after-syn", "acks", "sack-map",
                                           "multiport", "silent-port", "silent-port-ipv6", "stats",
                                           "syn-flood", "kill-timeout", "kill-restart-reset"),
                         TransportCatCaseName);

class TransportCatAgentTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TransportCatAgentTest, APythonPeerSeesTheExpectedPacketsFromTheAgent) {
  const std::string output = TransportCatCheck(GetParam(), QM_AGENT_PROGRAM, true);
  EXPECT_EQ(output.substr(0, output.find('\n') + 1), std::string("ok ") + GetParam() + "\n")
      << output;
}

INSTANTIATE_TEST_SUITE_P(Checks, TransportCatAgentTest,
                         ::testing::Values("syn-ack", "reset-after-syn", "acks", "sack-map",
                                           "multiport", "syn-flood"),
                         TransportCatCaseName);

}  // namespace

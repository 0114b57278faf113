// The peer wire as a remote agent sees it: tools/peer-wire-host/wire-check.py
// speaks to the program over loopback TCP and compares every answer with
// bytes it works out itself, one check at a time.
#include <gtest/gtest.h>

#include <string>

#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace {

class PeerWireHostTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PeerWireHostTest, APythonPeerSeesTheExpectedBytes) {
  TempFolder folder;
  std::string output;
  const bool passed = RunProgram({"python3", SourceDir() + "/tools/peer-wire-host/wire-check.py",
                                  QM_PEER_WIRE_HOST_PROGRAM, folder.Path(), GetParam()},
                                 output);
  EXPECT_TRUE(passed) << output;
  EXPECT_EQ(output, std::string("ok ") + GetParam() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Checks, PeerWireHostTest,
                         ::testing::Values("login-and-extension-handshake", "metadata-pieces",
                                           "error-message", "malformed-extension", "unknown-path",
                                           "unknown-path-old-peer", "wrong-ident",
                                           "sizes-a-peer-chooses", "peer-exchange",
                                           "no-peer-exchange-for-old-peers"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace

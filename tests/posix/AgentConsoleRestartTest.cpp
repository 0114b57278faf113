// The built agent restarted on its state under the test console (on
// loopback of the test's own network namespace): an approved agent killed
// with SIGKILL comes back connected every time, with its token and its pin.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "support/AgentStorageTest.h"
#include "support/RunningProgram.h"
#include "support/TestConsole.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kRestartApprove = R"({"m":"status","subsystem":"auth","status":"approved"})";

class AgentConsoleRestartTest : public AgentStorageTest {
 protected:
  AgentConsoleRestartTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  RunningProgram StartAgent(TestConsole& console, int start) {
    EXPECT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    EXPECT_TRUE(WriteFileText(
        work_ / "sync.conf", R"({"management_server": {"host": ")" + console.Address() + R"("}})"));
    return Start(LogPath(start), work_ / "output", {"--config", work_ / "sync.conf"});
  }
  // The log of one start of the current case.
  std::string LogPath(int start) const {
    std::string name = "sync." + std::to_string(round_) + ".";
    name += std::to_string(start);
    return work_ / (name + ".log");
  }
  std::string Log(int start) const { return ReadFileText(LogPath(start)); }
  std::string LogLines(int start, const std::string& text) const {
    std::string lines;
    std::istringstream log(Log(start));
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) lines += line.substr(0, 300) + "\n";
    }
    return lines;
  }
  std::string SavedFingerprint() const {
    BencEntity state(BENC_DICT);
    LoadGuardedBencodedFile(StoragePath("sync.dat"), state);
    const BencEntity* pin = state.AsDict().FindPath("ORX.context.fingerprint");
    return pin != nullptr && pin->IsString() ? pin->GetString() : std::string();
  }

  int round_ = 0;
};

// The console approves every registration and sends no policy after the
// first, as for an agent it knows and has nothing new to give: the known
// agent's approval connects it, with or without a stored policy (it used to
// stay CONNECTING, registered and mute, waiting for a policy that never
// came).
TEST_F(AgentConsoleRestartTest, AnApprovedAgentKilledComesBackConnectedEachTime) {
  struct Case {
    const char* name;
    std::string firstAnswer;
  };
  const Case cases[] = {
      {"no policy", kRestartApprove},
      {"a stored policy", std::string(kRestartApprove) + R"(,{"m":"policy","id":5})"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ++round_;
    std::filesystem::remove_all(storage_);
    std::filesystem::create_directories(storage_);
    TestConsole console(std::string(R"({"rules":[{"on":"id","nth":1,"send":[)") +
                        each.firstAnswer + R"(]},{"on":"id","send":[)" + kRestartApprove + "]}]}");
    ASSERT_TRUE(console.Started());
    std::string pin;
    std::string firstToken;
    for (int start = 1; start <= 5; ++start) {
      RunningProgram agent = StartAgent(console, start);
      ASSERT_TRUE(WaitUntilUp(agent, LogPath(start)));
      EXPECT_TRUE(WaitFor([&] { return Log(start).find("to \"CONNECTED\"") != std::string::npos; },
                          std::chrono::seconds(60)))
          << "start " << start << "\n" << LogLines(start, "ORX[");
      // Connected, it speaks: a status report on the link of its newest
      // registration.
      EXPECT_TRUE(WaitFor(
          [&] {
            const int link = console.LastReceived("id").connection;
            for (const TestConsole::Frame& frame : console.Received())
              if (frame.type == "status" && frame.connection == link) return true;
            return false;
          },
          std::chrono::seconds(60)))
          << "start " << start;
      const std::string token = BencodedDict::FromJson(console.LastReceived("id").text)
                                    .AsDict()
                                    .GetString("client_token");
      if (start == 1) {
        ASSERT_TRUE(WaitFor([&] { return !SavedFingerprint().empty(); }, std::chrono::seconds(90)));
        pin = SavedFingerprint();
        firstToken = token;
      } else {
        // Known again by its token and its pin, not approved anew.
        EXPECT_EQ(token, firstToken) << "start " << start;
        EXPECT_EQ(SavedFingerprint(), pin) << "start " << start;
        EXPECT_EQ(Log(start).find("Auth req approved"), std::string::npos) << "start " << start;
      }
      if (start < 5) {
        agent.Kill();
      } else {
        EXPECT_EQ(agent.Stop(), 0);
        EXPECT_EQ(Log(start).find("assert failed"), std::string::npos)
            << LogLines(start, "assert failed");
      }
    }
  }
}

}  // namespace

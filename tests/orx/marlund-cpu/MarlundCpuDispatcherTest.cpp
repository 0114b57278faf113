// The dispatcher's queue of requests whose job does not exist yet, on a
// clock the test sets.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "orx/marlund-cpu/MarlundCpuDispatcher.h"
#include "support/LogCapture.h"
#include "util/BencodedDict.h"

namespace {

using MarlundCpu::DispatcherImpl;

BencEntity Request(int n, const std::string& job = "run") {
  return BencodedDict::FromJson(R"({"m":"marlundCpu","cmd":"cancel","cancel":[],"id":{"job":")" +
                                job + R"(","n":)" + std::to_string(n) + "}}");
}

TEST(MarlundCpuDispatcherTest, QueuedRequestsExpireOnTheTickAfterADayAndAreBounded) {
  time_t now = 1000000;
  DispatcherImpl dispatcher([&now] { return now; }, nullptr);
  dispatcher.OnServerMessage(Request(1).AsDict());
  now += 2;
  dispatcher.OnServerMessage(Request(2).AsDict());
  EXPECT_EQ(dispatcher.PendingCount(), 2u);
  // 86399 s after the second and 86401 after the first.
  dispatcher.OnSecondsTick(now + 86399);
  EXPECT_EQ(dispatcher.PendingCount(), 1u);
  dispatcher.OnSecondsTick(now + 86400);
  EXPECT_EQ(dispatcher.PendingCount(), 1u);
  dispatcher.OnSecondsTick(now + 86401);
  EXPECT_EQ(dispatcher.PendingCount(), 0u);

  LogCapture log(0xFFFFFFFFu);
  for (size_t n = 0; n < DispatcherImpl::kMaxPending + 5; ++n) {
    dispatcher.OnServerMessage(Request(static_cast<int>(n)).AsDict());
  }
  EXPECT_EQ(dispatcher.PendingCount(), DispatcherImpl::kMaxPending);
  bool dropped = false;
  for (const std::string& line : log.Lines()) {
    if (line.find("too many queued requests, dropping the oldest") != std::string::npos) {
      dropped = true;
    }
  }
  EXPECT_TRUE(dropped);
}

TEST(MarlundCpuDispatcherTest, ARequestWithoutAnIdDictionaryIsOnlyLogged) {
  DispatcherImpl dispatcher([] { return time_t{5}; }, nullptr);
  LogCapture log(0xFFFFFFFFu);
  for (const char* message : {R"({"m":"marlundCpu","id":"x"})", R"({"m":"marlundCpu","id":7})",
                              R"({"m":"marlundCpu"})"}) {
    dispatcher.OnServerMessage(BencodedDict::FromJson(message).AsDict());
  }
  EXPECT_EQ(dispatcher.PendingCount(), 0u);
  size_t lines = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("MarlundCPU: error processing command: missing request id") !=
        std::string::npos) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 3u);
  // A policy for a job that does not exist reports failure.
  const BencEntity entry = BencodedDict::FromJson(R"({"workflowTransferId":"none"})");
  EXPECT_FALSE(dispatcher.OnPolicyJob(nullptr, entry.AsDict()));
}

}  // namespace

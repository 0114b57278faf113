/*
 * Runs feedback senders against a scripted HTTP responder and checks what arrives there: the ping
 * targets, the JSON body of an error part, and how retries end. Senders are created and sent on
 * the core through OnCore, while the test pumps until the recorded requests or the log show the
 * step it waits for. AdvanceSeconds then gives further attempts their chance, so an unchanged
 * request count after it shows that a sender has gone silent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "feedback/FeedbackErrorSender.h"
#include "feedback/PingFeedbackSender.h"
#include "support/FeedbackFixture.h"
#include "support/LogCapture.h"

namespace {

const char kSendersOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kSendersBad[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kSendersError[] =
    "HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class FeedbackSendersTest : public FeedbackFixture {};

TEST_F(FeedbackSendersTest, PingsCarryTheEncodedTokenAndProgressAndStopAfterABadRequest) {
  // The replies are used in order, one per request: 500, 200, 400, and a last 200 that stays
  // unused until the sender without a report asks for it at the end.
  HttpResponder responder("sequence", std::string(kSendersError) + "=== next\n" + kSendersOk +
                                          "=== next\n" + kSendersBad + "=== next\n" + kSendersOk);
  auto report = MakeReport("http://unused", nullptr);
  // One of four gives the progress=25 in the targets below.
  report->GetProgress().Set(1, 4);
  std::shared_ptr<PingFeedbackSender> ping;
  OnCore([&] {
    ping =
        std::make_shared<PingFeedbackSender>(report, responder.Url("/ping"), "a b&c", runContext_);
  });
  auto sendAndWait = [&](size_t count) {
    OnCore([&] { ping->Send(); });
    // Both conditions are needed: the responder has the request before the sender has handled the
    // reply, and what the next Send does depends on that outcome.
    return PumpUntil(
        [&] { return ParseRequests(responder.Requests()).size() == count && !ping->IsSending(); });
  };
  ASSERT_TRUE(sendAndWait(1));  // 500
  ASSERT_TRUE(sendAndWait(2));  // 200
  ASSERT_TRUE(sendAndWait(3));  // 400: silent from now on
  OnCore([&] { ping->Send(); });
  // Gives a fourth request time to show up before the count of three is checked.
  AdvanceSeconds(30);
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/ping?token=a%20b%26c&progress=25&attempt=4");
  // The first ping after a failed one.
  EXPECT_EQ(requests[1].target, "/ping?token=a%20b%26c&progress=25&attempt=5");
  EXPECT_EQ(requests[2].target, "/ping?token=a%20b%26c&progress=25&attempt=4");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  // Without its report a ping carries no progress.
  report.reset();
  // A new sender is needed because the 400 has silenced the old one.
  OnCore([&] {
    ping = std::make_shared<PingFeedbackSender>(std::weak_ptr<BaseFeedback>(),
                                                responder.Url("/ping"), "t", runContext_);
    ping->Send();
  });
  ASSERT_TRUE(PumpUntil([&] { return ParseRequests(responder.Requests()).size() == 4; }));
  EXPECT_EQ(ParseRequests(responder.Requests())[3].target, "/ping?token=t&attempt=4");
}

TEST_F(FeedbackSendersTest, TheErrorPartIsItsJsonMessage) {
  HttpResponder responder("answer", kSendersOk);
  auto report = MakeReport(responder.Url("/up"), [](ScriptedFeedback& self) {
    self.QueueSender(
        std::make_shared<FeedbackErrorSender>(self.shared_from_this(), "Files not found"));
  });
  Start(report);
  ASSERT_TRUE(Finished(report));
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"msg":"Files not found"})");
  EXPECT_EQ(requests[0].contentType, "application/json");
  // This is a search because the target has a part before these parameters that the test leaves
  // open.
  EXPECT_NE(requests[0].target.find("&type=0&error=1&attempt=1"), std::string::npos);
}

TEST_F(FeedbackSendersTest, ACancelWhileARetryIsArmedSendsNothingMore) {
  HttpResponder responder("answer", kSendersError);
  LogCapture log(0xFFFFFFFFu);
  const std::string file = WriteFile("part.zip", "payload");
  auto report = MakeReport(responder.Url("/up"),
                           [&](ScriptedFeedback& self) { self.QueueFilePart(file, true); });
  Start(report);
  // The log line marks the gap between the failed first attempt and the second; cancelling earlier
  // would test a request under way instead of an armed retry.
  ASSERT_TRUE(PumpUntil([&] { return log.Contains("FEEDBACK: Retrying. Tries left - 3"); }));
  OnCore([&] { report->Cancel(); });
  AdvanceSeconds(60);
  Pump();
  EXPECT_EQ(ParseRequests(responder.Requests()).size(), 1u);
  // Not told: the report keeps its state, cancelled; the file made for the
  // upload went with the cancel.
  EXPECT_EQ(report->GetState(), BaseFeedback::kSending);
  EXPECT_TRUE(report->IsCancelled());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(FeedbackSendersTest, ASenderWhoseReportIsGoneEndsWithoutARequest) {
  HttpResponder responder("answer", kSendersOk);
  auto report = MakeReport(responder.Url("/up"), nullptr);
  std::shared_ptr<FeedbackErrorSender> sender;
  OnCore([&] { sender = std::make_shared<FeedbackErrorSender>(report, "gone"); });
  // Drops the test's own pointer before Send, so that the first attempt already runs without a
  // report.
  report.reset();
  OnCore([&] { sender->Send(); });
  // Each attempt fails at once; the tries run out ten seconds apart.
  for (int i = 0; i < 4; ++i) AdvanceSeconds(10);
  EXPECT_TRUE(ParseRequests(responder.Requests()).empty());
  EXPECT_EQ(sender->GetTriesLeft(), 0);
}

}  // namespace

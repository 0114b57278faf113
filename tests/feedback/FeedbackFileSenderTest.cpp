/*
 * Checks how a queued file turns into POST requests: its slices, the query string, the hash, the
 * retries and what happens to the file afterwards. Each test scripts a report that queues files,
 * runs it against a local responder with prepared answers and compares the recorded requests.
 * Retries wait on a timer, so a test first waits until the failure has been handled and then
 * advances the time. Where the requests alone do not tell enough, the captured log shows how often
 * the sender tried.
 */
#include "feedback/FeedbackFileSender.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "feedback/AgentErrorFilesListFeedback.h"
#include "support/FeedbackFixture.h"
#include "support/LogCapture.h"
#include "util/string/HexText.h"

namespace {

// Complete answers with an empty body; what differs between the four is the status, which decides
// between success, a retry and a final failure.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kFound[] = "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kError[] = "HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string Sequence(const std::vector<std::string>& answers) {
  std::string text;
  for (size_t i = 0; i < answers.size(); ++i) {
    // The separator goes between answers and not after the last one. The table below relies on the
    // last answer being repeated: a single 500 serves four requests.
    if (i > 0) text += "=== next\n";
    text += answers[i];
  }
  return text;
}

// The query parameters after the common head, from "&file_name" on.
std::string Tail(const std::string& target) {
  // The target must contain the parameter; substr throws when find returns npos.
  return target.substr(target.find("&file_name="));
}

class FeedbackFileSenderTest : public FeedbackFixture {};

TEST_F(FeedbackFileSenderTest, FilesGoUpInSlicesWithTheWholeFilesHashOnTheLastSlice) {
  HttpResponder responder("answer", kOk);
  // With slices of 10 bytes, the 25 bytes of a.zip go up as 10, 10 and 5, and the 3 bytes of b.zip
  // as a single slice.
  SetPartSize(10);
  const std::string a = WriteFile("a.zip", "0123456789abcdefghijKLMNO");
  const std::string b = WriteFile("b.zip", "xyz");
  auto report = MakeReport(responder.Url("/up"), [&](ScriptedFeedback& self) {
    self.QueueFilePart(a, false);
    self.QueueFilePart(b, false);
  });
  Start(report);
  ASSERT_TRUE(Finished(report));
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinished);
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 4u);
  const std::string hashA = Sha256OfFile(a);
  const std::string hashB = Sha256OfFile(b);
  const std::string head =
      "/up?v=67174401&peerid=" + UpperHex(PeerID::GetCurrent().data(), PeerID::kSize) +
      "&reportid=" + std::to_string(report->GetReportId());
  struct Expected {
    std::string lastQuery;
    std::string tail;
    std::string body;
  };
  // last_query marks the last file and not the last slice: the third slice of a.zip still says 0.
  // The hash covers the whole file and appears on a file's final slice, which for b.zip is also
  // its first.
  const Expected expected[] = {
      {"0", "&file_name=a.zip&part=1&total_parts=3&attempt=1", "0123456789"},
      {"0", "&file_name=a.zip&part=2&total_parts=3&attempt=1", "abcdefghij"},
      {"0", "&file_name=a.zip&part=3&total_parts=3&hash=" + hashA + "&attempt=1", "KLMNO"},
      {"1", "&file_name=b.zip&part=1&total_parts=1&hash=" + hashB + "&attempt=1", "xyz"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, head + "&last_query=" + expected[i].lastQuery +
                                      "&total_files=2&type=0" + expected[i].tail);
    EXPECT_EQ(requests[i].body, expected[i].body);
    EXPECT_EQ(requests[i].contentType, "application/octet-stream");
  }
  // Kept files stay.
  EXPECT_TRUE(std::filesystem::exists(a));
}

TEST_F(FeedbackFileSenderTest, TheHashIsUpperCaseHexAndTheNameIsEncoded) {
  HttpResponder responder("answer", kOk);
  // The semicolon and the space would not survive in a query as they are. They are expected as
  // "%3b" and "%20", with lower-case hex digits, while the hash is in upper case.
  const std::string file = WriteFile("a;b c.zip", "abc");
  auto report = MakeReport(responder.Url("/up?x=1"),
                           [&](ScriptedFeedback& self) { self.QueueFilePart(file, false); });
  Start(report);
  ASSERT_TRUE(Finished(report));
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 1u);
  // A server URL with a query of its own goes on with "&".
  EXPECT_EQ(requests[0].target.rfind("/up?x=1&v=67174401&peerid=", 0), 0u) << requests[0].target;
  EXPECT_EQ(Tail(requests[0].target),
            "&file_name=a%3bb%20c.zip&part=1&total_parts=1"
            "&hash=BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD&attempt=1");
}

TEST_F(FeedbackFileSenderTest, TheConsoleKindsEncodeTheirWholeToken) {
  struct Case {
    std::string token;
    std::string tail;
  };
  // An unescaped "&" in a token would start a parameter of its own, here a second type. An empty
  // token still leaves "&token=" in the URL.
  const Case cases[] = {
      {"a=b=", "&type=0&token=a%3Db%3D"},
      {"a&type=9", "&type=0&token=a%26type%3D9"},
      {"", "&type=0&token="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::shared_ptr<AgentErrorFilesListFeedback> report;
    OnCore([&] {
      report = std::make_shared<AgentErrorFilesListFeedback>(runContext_, queueId_, "http://s/u",
                                                             c.token, ByteVector("x", 1));
    });
    const std::string url = report->GetUploadUrl();
    // Guards the subtraction below, which would wrap around for a URL shorter than the expected
    // tail.
    ASSERT_GE(url.size(), c.tail.size());
    EXPECT_EQ(url.substr(url.size() - c.tail.size()), c.tail);
    EXPECT_EQ(url.find("&type=9"), std::string::npos);
  }
}

// One sender, each table row's answers: how many attempts, what the log says
// and how the report ends.
TEST_F(FeedbackFileSenderTest, AnswersDecideTheAttemptsTenSecondsApart) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    size_t requests;
    std::vector<std::string> lines;
    bool failed;
  };
  // A 500 or a dropped connection is tried again, up to four attempts in all. A 400 ends the part
  // at once, and a 302 counts as success. A dropped connection is logged as error 0.
  const Case cases[] = {
      {"three failures then success",
       {kError, kError, kError, kOk},
       4,
       {"FEEDBACK: failure - error: 500", "FEEDBACK: Retrying. Tries left - 3",
        "FEEDBACK: Retrying. Tries left - 2", "FEEDBACK: Retrying. Tries left - 1"},
       false},
      {"four failures", {kError}, 4, {"FEEDBACK: Retrying. Tries left - 1"}, true},
      {"bad request", {kBad}, 1, {"FEEDBACK: failure - error: 400"}, true},
      {"no answer", {"DROP", kOk}, 2, {"FEEDBACK: failure - error: 0"}, false},
      {"found", {kFound}, 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponder responder("sequence", Sequence(c.answers));
    LogCapture log(0xFFFFFFFFu);
    const std::string file = WriteFile("part.zip", "payload");
    auto report = MakeReport(responder.Url("/up"),
                             [&](ScriptedFeedback& self) { self.QueueFilePart(file, false); });
    Start(report);
    for (size_t attempt = 1; attempt <= c.requests; ++attempt) {
      ASSERT_TRUE(PumpUntil([&] { return ParseRequests(responder.Requests()).size() >= attempt; }));
      // Nine seconds after a failure nothing is sent again; the tenth sends.
      if (attempt < c.requests) {
        // The retry line has to appear before time is advanced; otherwise the nine seconds could
        // pass before the sender's timer is set. After attempt 1 it says 4 - 1 = 3 tries left. The
        // count of exactly 1 works because each row has its own log capture.
        ASSERT_TRUE(PumpUntil([&] {
          return log.CountContaining("FEEDBACK: Retrying. Tries left - " +
                                     std::to_string(4 - attempt)) == 1;
        }));
        AdvanceSeconds(9);
        EXPECT_EQ(ParseRequests(responder.Requests()).size(), attempt);
        AdvanceSeconds(1);
      }
    }
    ASSERT_TRUE(Finished(report));
    const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
    ASSERT_EQ(requests.size(), c.requests);
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].target.find("&attempt=" + std::to_string(i + 1)), std::string::npos)
          << requests[i].target;
    }
    for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line)) << line;
    if (c.requests == 1) {
      EXPECT_FALSE(log.Contains("FEEDBACK: Retrying."));
    }
    EXPECT_EQ(report->GetState(),
              c.failed ? BaseFeedback::kFinishedFailed : BaseFeedback::kFinished);
  }
}

TEST_F(FeedbackFileSenderTest, ARetriedLastSliceCarriesTheSameHash) {
  // The first two slices succeed and the third fails once, so the fourth request repeats the third
  // slice.
  HttpResponder responder("sequence", Sequence({kOk, kOk, kError, kOk}));
  SetPartSize(10);
  const std::string file = WriteFile("a.zip", "0123456789abcdefghijKLMNO");
  const std::string hash = Sha256OfFile(file);
  auto report = MakeReport(responder.Url("/up"),
                           [&](ScriptedFeedback& self) { self.QueueFilePart(file, true); });
  Start(report);
  ASSERT_TRUE(PumpUntil([&] { return ParseRequests(responder.Requests()).size() == 3; }));
  // A pending timer shows that the failure was handled and the retry is scheduled.
  ASSERT_TRUE(PumpUntil([&] { return timers_.Count() > 0; }));
  AdvanceSeconds(10);
  ASSERT_TRUE(Finished(report));
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 4u);
  const std::string third = Tail(requests[2].target);
  const std::string fourth = Tail(requests[3].target);
  // Apart from the attempt number, the two targets must be identical. Feeding the slice into a
  // running hash a second time would change the hash here.
  EXPECT_EQ(third.substr(0, third.find("&attempt=")), fourth.substr(0, fourth.find("&attempt=")));
  EXPECT_NE(third.find("&hash=" + hash), std::string::npos);
  EXPECT_NE(third.find("&attempt=1"), std::string::npos);
  EXPECT_NE(fourth.find("&attempt=2"), std::string::npos);
  EXPECT_EQ(requests[3].body, "KLMNO");
  // Written for the upload: gone once it is sent.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinished);
}

TEST_F(FeedbackFileSenderTest, AFileChangedBetweenSlicesFailsRatherThanMixVersions) {
  HttpResponder responder("hold", kOk);
  SetPartSize(10);
  LogCapture log(0xFFFFFFFFu);
  const std::string file = WriteFile("grow.zip", "0123456789abcdefghijKLMNO");
  auto report = MakeReport(responder.Url("/up"),
                           [&](ScriptedFeedback& self) { self.QueueFilePart(file, false); });
  Start(report);
  ASSERT_TRUE(PumpUntil([&] { return responder.Held() == 1; }));
  // Same number of slices, other bytes.
  std::ofstream(file, std::ios::app) << "P";
  responder.Release();
  // Every later attempt finds the same change, until the tries are used up.
  for (int left = 3; left >= 1; --left) {
    ASSERT_TRUE(PumpUntil(
        [&] { return log.Contains("FEEDBACK: Retrying. Tries left - " + std::to_string(left)); }));
    AdvanceSeconds(10);
  }
  ASSERT_TRUE(Finished(report));
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinishedFailed);
  // One message for each of the four tries. No further request goes out, because the check fails
  // before the second slice is sent.
  EXPECT_EQ(log.CountContaining("FEEDBACK: File size has changed since last read"), 4u);
  EXPECT_EQ(ParseRequests(responder.Requests()).size(), 1u);
}

TEST_F(FeedbackFileSenderTest, WithoutADiskPoolThePartFailsAndTheFileStays) {
  HttpResponder responder("answer", kOk);
  const std::string file = WriteFile("kept.zip", "payload");
  auto bare = std::make_shared<RunContext>();
  std::shared_ptr<ScriptedFeedback> orphan;
  OnCore([&] {
    // The report is driven by hand with no script: the part is queued directly and SendNextPart
    // takes the place of the usual start and preparation.
    orphan = std::make_shared<ScriptedFeedback>(bare, queueId_, responder.Url("/up"), "", nullptr);
    orphan->QueueFilePart(file, true);
    orphan->SendNextPart();
  });
  // The comparison accepts either finished state, so a wrong ending fails the next check instead
  // of running into the wait's limit.
  ASSERT_TRUE(PumpUntil([&] { return orphan->GetState() >= BaseFeedback::kFinished; }));
  EXPECT_EQ(orphan->GetState(), BaseFeedback::kFinishedFailed);
  // The file was queued for removal after its upload. As nothing was uploaded, it has to stay.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(ParseRequests(responder.Requests()).empty());
}

}  // namespace

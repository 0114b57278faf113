/*
 * Runs the agent logs report through three concerns: which log archives an interval picks, which
 * dump files are collected, and when the pings go out and stop. The interval test calls the
 * archive walk directly on a small subclass, so nothing is sent. The ping tests use a responder
 * that holds its answers, which keeps the report in its sending state while the test moves time
 * forward. The requests the responder recorded are then compared with the expected ones.
 */
#include "feedback/AgentLogsFeedback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "feedback/PingFeedbackSender.h"
#include "support/FeedbackFixture.h"

namespace {

const char kLogsOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The walk over the log archives as a report of the interval sees it.
class IntervalReport final : public AllLogsFeedback {
 public:
  IntervalReport(std::shared_ptr<RunContext> context, uint32_t queue,
                 std::pair<int64_t, int64_t> interval)
      : AllLogsFeedback(std::move(context), queue, "http://s/u", false, interval, "t") {}
  // The archives the walk takes, and where it stops.
  std::vector<int64_t> Walk(int64_t cutOff, const std::vector<int64_t>& stamps) {
    std::vector<int64_t> taken;
    for (int64_t stamp : stamps) {
      // The queue's growth tells whether the archive was taken; the returned flag tells only
      // whether to go on. Growth is checked before the break, so an archive that is taken and also
      // ends the walk still counts.
      const size_t before = GetQueuedPartCount();
      const bool more = OnLogArchive(cutOff, stamp, "/logs/" + std::to_string(stamp));
      if (GetQueuedPartCount() > before) taken.push_back(stamp);
      if (!more) break;
    }
    return taken;
  }

 protected:
  void PreparePartOfFeedback() override {}
};

class AgentLogsFeedbackTest : public FeedbackFixture {
 protected:
  // A pinging logs report under "tok" whose one part is a dump, started.
  std::shared_ptr<AgentLogsFeedback> StartDumpReport(HttpResponder& responder) {
    EXPECT_TRUE(WriteFileText(storage_.Folder().Path() + "/core.dmp", "dump"));
    std::shared_ptr<AgentLogsFeedback> report;
    // The pings are started before the report itself, so their ten seconds run from here.
    OnCore([&] {
      report = std::make_shared<AgentLogsFeedback>(runContext_, queueId_, responder.Url("/up"),
                                                   responder.Url("/ping"), "tok", false,
                                                   std::make_pair<int64_t, int64_t>(0, 0), true);
      report->StartPings();
    });
    Start(report);
    return report;
  }
};

TEST_F(AgentLogsFeedbackTest, TheIntervalPicksTheArchivesUpToTheFirstOneAfterItsEnd) {
  struct Case {
    std::pair<int64_t, int64_t> interval;
    std::vector<int64_t> taken;
  };
  const std::vector<int64_t> stamps = {10, 20, 30, 40, 50};
  // A zero bound leaves that side open. With {15, 35}, 10 lies before the start and is passed
  // over, 20 and 30 lie inside, and 40 is the first one past the end, which is still taken; 50 is
  // not.
  const Case cases[] = {
      {{0, 0}, {10, 20, 30, 40}},  // the cut-off, 45, ends it
      {{25, 0}, {30, 40}},
      {{0, 25}, {10, 20, 30}},
      {{15, 35}, {20, 30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval.first) + ", " + std::to_string(c.interval.second));
    std::shared_ptr<IntervalReport> report;
    OnCore([&] { report = std::make_shared<IntervalReport>(runContext_, queueId_, c.interval); });
    EXPECT_EQ(report->Walk(45, stamps), c.taken);
  }
}

TEST_F(AgentLogsFeedbackTest, DumpsAreTheRegularDmpFilesOfTheStorageFolder) {
  const std::string folder = storage_.Folder().Path();
  ASSERT_TRUE(WriteFileText(folder + "/core.dmp", "dump"));
  // Two decoys: a name that holds ".dmp" but does not end with it, and a directory whose name
  // does.
  ASSERT_TRUE(WriteFileText(folder + "/core.dmp.txt", "not a dump"));
  std::filesystem::create_directory(folder + "/x.dmp");
  const std::vector<AgentLogsFeedback::DumpFile> dumps = AgentLogsFeedback::CollectDumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].name, "core.dmp");
  struct stat status {};
  ASSERT_EQ(stat((folder + "/core.dmp").c_str(), &status), 0);
  EXPECT_EQ(dumps[0].modificationTime, status.st_mtime);
}

TEST_F(AgentLogsFeedbackTest, ALogsReportPingsEveryTenSecondsWhileItRunsThenStops) {
  HttpResponder responder("hold", kLogsOk);
  const std::shared_ptr<AgentLogsFeedback> report = StartDumpReport(responder);
  // The dump's upload waits in the responder.
  ASSERT_TRUE(PumpUntil([&] { return responder.Held() == 1; }));
  // After nine seconds the dump's upload is still the one held request; the tenth second adds the
  // ping, which is held as well.
  AdvanceSeconds(9);
  EXPECT_EQ(responder.Held(), 1);
  AdvanceSeconds(1);
  ASSERT_TRUE(PumpUntil([&] { return responder.Held() == 2; }));
  responder.Release();
  ASSERT_TRUE(Finished(report));
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_GE(requests.size(), 2u);
  size_t pings = 0;
  for (const RecordedRequest& request : requests) {
    if (request.target.rfind("/ping?", 0) == 0) {
      ++pings;
      // Progress is 0 because the ping went out while the report's single part was still
      // unanswered.
      EXPECT_EQ(request.target, "/ping?token=tok&progress=0&attempt=4");
    } else {
      // The uploaded name goes on after "core.dmp.", so the match ends at the dot.
      EXPECT_NE(request.target.find("&type=2&token=tok&file_name=core.dmp."), std::string::npos)
          << request.target;
    }
  }
  EXPECT_EQ(pings, 1u);
  // Finished: the next tick ends the pings for good.
  AdvanceSeconds(10);
  AdvanceSeconds(10);
  EXPECT_EQ(ParseRequests(responder.Requests()).size(), requests.size());
}

// A report cancelled while it sends, and still held (as the web UI's
// shutdown holds the active one), says nothing more to the console: its
// next ticks send no ping.
TEST_F(AgentLogsFeedbackTest, ACancelledLogsReportPingsNoMore) {
  HttpResponder responder("hold", kLogsOk);
  const std::shared_ptr<AgentLogsFeedback> report = StartDumpReport(responder);
  ASSERT_TRUE(PumpUntil([&] { return responder.Held() == 1; }));
  OnCore([&] { report->Cancel(); });
  // The cancel leaves the state at kSending, so the pings have to stop because of the cancel and
  // not because a finished state was reached.
  EXPECT_EQ(report->GetState(), BaseFeedback::kSending);
  responder.Release();
  for (int tick = 0; tick < 3; ++tick) AdvanceSeconds(10);
  // A ping of a later sender comes after any the ticks started.
  std::shared_ptr<PingFeedbackSender> probe;
  OnCore([&] {
    // The probe belongs to no report, hence the empty weak pointer, and its own token tells it
    // apart from pings under "tok".
    probe = std::make_shared<PingFeedbackSender>(std::weak_ptr<BaseFeedback>(),
                                                 responder.Url("/ping"), "probe", runContext_);
    probe->Send();
  });
  ASSERT_TRUE(PumpUntil(
      [&] { return responder.Requests().find(" /ping?token=probe") != std::string::npos; }));
  for (const RecordedRequest& request : ParseRequests(responder.Requests())) {
    EXPECT_EQ(request.target.rfind("/ping?token=tok", 0), std::string::npos) << request.target;
  }
}

}  // namespace

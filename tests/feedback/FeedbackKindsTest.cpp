/*
 * Runs the concrete kinds of report: user feedback, events logs and the errors file list. Most
 * tests send a report to a local responder, write the uploaded body back to disk and open it with
 * the system's unzip, so the archives are judged by an independent tool. The choice of events logs
 * is tested without sending, against an in-memory source with a fixed current time. Some tests
 * change process-wide settings, the debug options and the statistics switch, which therefore have
 * to be set before a report is built and put back afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "feedback/AgentErrorFilesListFeedback.h"
#include "feedback/AgentEventsLogsFeedback.h"
#include "feedback/FeedbackController.h"
#include "feedback/SyncFeedback.h"
#include "logging/DebugOptions.h"
#include "statistics/Stat.h"
#include "support/FeedbackFixture.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "util/BencodedDict.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

const char kKindsOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string Uname(const char* option) {
  // The tool's output ends with a line break, which is cut off below because the expected text
  // joins the values with spaces on one line.
  std::string text = RunTool({"uname", option}).output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The file name a request uploads.
std::string FileNameOf(const RecordedRequest& request) {
  // 11 is the length of "&file_name=", which the target must contain. When no "&" follows, the
  // count is so large that substr takes everything up to the end.
  const size_t start = request.target.find("&file_name=") + 11;
  return request.target.substr(start, request.target.find('&', start) - start);
}

class FeedbackKindsTest : public FeedbackFixture {
 protected:
  // The web UI's feedback goes to the responder as the update server.
  void UseUpdateServer(HttpResponder& responder) {
    // A failed ASSERT leaves this helper but not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    DebugOptions::Create();
    ASSERT_TRUE(DebugOptions::Get()->Parse(R"({"update_server":")" + responder.Url("") + "\"}"));
    // Never the real service.
    ASSERT_EQ(GetUpdateServerUrl(), responder.Url(""));
  }
  ~FeedbackKindsTest() override {
    // The options outlive the fixture, so an empty set is parsed to keep the responder's address
    // from leaking into later tests. Tests that never created the options may find a null pointer
    // here.
    if (DebugOptions::Get() != nullptr) DebugOptions::Get()->Parse("{}");
  }
  // An uploaded body kept as a file for unzip.
  std::string Keep(const RecordedRequest& request, const std::string& name) {
    return WriteFile(name, request.body);
  }
  std::shared_ptr<BaseFeedback> UserFeedback(FeedbackController& controller, bool sendLogs,
                                             std::vector<std::string> extras = {}) {
    std::shared_ptr<BaseFeedback> report;
    OnCore([&] {
      // An address is passed along with the anonymous flag, so the tests can tell that it is left
      // out of the text.
      report = controller.SendFeedback("me@example.net", "sync", "Files stay pending", sendLogs,
                                       true, std::move(extras));
    });
    return report;
  }
};

TEST_F(FeedbackKindsTest, UserFeedbackWithoutLogsUploadsTheTextArchiveAlone) {
  HttpResponder responder("answer", kKindsOk);
  ASSERT_NO_FATAL_FAILURE(UseUpdateServer(responder));
  // With statistics off, the Params section is expected to hold the single line send_statistics =
  // false, which makes the whole text predictable.
  Stat::SetSendingEnabled(false);
  FeedbackController controller(runContext_, queueId_);
  auto report = UserFeedback(controller, false);
  // SendFeedback returns the base type; the cast is valid because this call creates a
  // SyncFeedback.
  EXPECT_EQ(std::static_pointer_cast<SyncFeedback>(report)->GetFolderReportCount(), 0u);
  ASSERT_TRUE(Finished(report)) << report->GetUploadUrl() << " " << report->GetState();
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinished);
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target.rfind("/feedback2.php?v=67174401&", 0), 0u) << requests[0].target;
  EXPECT_NE(requests[0].target.find("&type=1&file_name="), std::string::npos);
  // User feedback has no token, unlike the reports requested through the console.
  EXPECT_EQ(requests[0].target.find("&token="), std::string::npos);
  // The archive is named after the report's id. Despite the .fbc ending it is a zip file, as the
  // unzip check confirms.
  const std::string name = std::to_string(report->GetReportId()) + ".fbc";
  EXPECT_EQ(FileNameOf(requests[0]), name);
  const std::string archive = Keep(requests[0], name);
  EXPECT_EQ(RunTool({"unzip", "-t", archive}).exitCode, 0);
  // Compared as a whole, line breaks and tabs included. The Email line is empty although an
  // address was given, because the feedback is anonymous. The system values are read from uname at
  // run time, so the test does not depend on the machine.
  const std::string expected =
      "Email: \r\nVersion: 4.1.1\r\nOS: " + Uname("-s") + " " + Uname("-r") + " " + Uname("-v") +
      " " + Uname("-m") +
      "\r\nSendlog: No\r\nAnonimous: Yes\r\nOs Info: linux linux\r\nProduct: ORX\r\n"
      "UI Version: 4.1.1.2449\r\nDevice: " +
      SyncPlatformAPI::GetHostName() +
      "\r\nIssue: sync\r\n\r\nParams:\r\n\tsend_statistics = false\r\n\r\n"
      "Feedback:\r\nFiles stay pending";
  EXPECT_EQ(RunTool({"unzip", "-p", archive, "feedback.txt"}).output, expected);
}

TEST_F(FeedbackKindsTest, TheTextSaysSendlogYesAndKeepsTheEmailWhenGiven) {
  std::shared_ptr<SyncFeedback> report;
  // Built directly and not started: the text is ready once the constructor returns.
  OnCore([&] {
    report = std::make_shared<SyncFeedback>(runContext_, queueId_, "me@example.net", "", "line\r\n",
                                            true, std::vector<std::string>{});
  });
  const std::string& text = report->GetReportText();
  EXPECT_EQ(text.rfind("Email: me@example.net\r\n", 0), 0u);
  EXPECT_NE(text.find("\r\nSendlog: Yes\r\nAnonimous: No\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nIssue: \r\n"), std::string::npos);
  // The user's own closing line break is kept and nothing is added after it.
  EXPECT_TRUE(text.ends_with("\r\n\r\nFeedback:\r\nline\r\n")) << text;
  // With the switch on, the client parameters in key order, cid and cc once.
  Stat::SetSendingEnabled(true);
  const std::string on = report->BuildFeedbackText("", "", "");
  // Switched back before the checks, so a failing one cannot leave statistics on for later tests.
  Stat::SetSendingEnabled(false);
  // 9 is the length of "Params:" plus its line break. The section ends before the blank line ahead
  // of "Feedback:", so its last line has no line break of its own.
  const size_t params = on.find("Params:\r\n") + 9;
  const std::string section = on.substr(params, on.find("\r\n\r\nFeedback:") - params);
  std::vector<std::string> keys;
  for (size_t at = 0; at < section.size();) {
    const size_t end = section.find("\r\n", at);
    const std::string line = section.substr(at, end - at);
    keys.push_back(line.substr(0, line.find(" = ")));
    // For that last line find returns npos, and jumping to the section's size ends the loop; npos
    // + 2 would wrap around to 1 and start over.
    at = end == std::string::npos ? section.size() : end + 2;
  }
  // Comparing the full list checks the order and also that no key appears twice.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "cc", "cid", "lang", "pl", "rn", "sysver", "v"}));
  EXPECT_NE(section.find("cc = 0"), std::string::npos);
  EXPECT_NE(section.find("v = 67174401"), std::string::npos);
}

TEST_F(FeedbackKindsTest, ExtraFilesGoAsTheyAreOrPackedInOrder) {
  HttpResponder responder("answer", kKindsOk);
  ASSERT_NO_FATAL_FAILURE(UseUpdateServer(responder));
  // The content is not a real zip. The file is recognised by its name and must arrive byte for
  // byte.
  const std::string zip = WriteFile("kept.zip", "zip bytes");
  // The check of the ending is case-sensitive: ".ZIP" does not count as packed, so this file is
  // put into an archive of its own.
  const std::string upper = WriteFile("shout.ZIP", "upper");
  const std::string log = WriteFile("agent.log", std::string(300, 'l'));
  FeedbackController controller(runContext_, queueId_);
  LogCapture capture(0xFFFFFFFFu);
  auto report =
      UserFeedback(controller, true, {"", files_.Path() + "/missing.log", zip, upper, log});
  ASSERT_TRUE(Finished(report));
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinished);
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::string> names = {FileNameOf(requests[0]), FileNameOf(requests[1]),
                                          FileNameOf(requests[2]), FileNameOf(requests[3])};
  EXPECT_EQ(names,
            (std::vector<std::string>{std::to_string(report->GetReportId()) + ".fbc", "kept.zip",
                                      "feedback_shout.ZIP.zip", "feedback_agent.log.zip"}));
  EXPECT_EQ(requests[1].body, "zip bytes");
  for (size_t i : {size_t{2}, size_t{3}}) {
    const std::string archive = Keep(requests[i], names[i]);
    EXPECT_EQ(RunTool({"unzip", "-t", archive}).exitCode, 0);
    // Inside the archive the file keeps its original name; the "feedback_" prefix belongs to the
    // archive alone.
    EXPECT_NE(RunTool({"unzip", "-l", archive}).output.find(i == 2 ? "shout.ZIP" : "agent.log"),
              std::string::npos);
  }
  EXPECT_EQ(RunTool({"unzip", "-p", Keep(requests[3], "x.zip"), "agent.log"}).output,
            std::string(300, 'l'));
  // The sources stay; the archives made for the upload are gone.
  EXPECT_TRUE(std::filesystem::exists(zip));
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(report->GetPartsFolder() + "/feedback_agent.log.zip"));
  // The test program's log has no folder.
  EXPECT_TRUE(capture.Contains("FEEDBACK: log folder is not set"));
}

// The console client's archive and transfers as the selection sees them.
class FakeEventsSource final : public AgentEventsLogsFeedback::Source {
 public:
  std::map<std::string, std::string> current;
  std::map<std::string, std::map<int64_t, std::string>> archives;  // job, hour, path
  std::vector<std::string> queries;

  // A job without a current log gives an empty string, which the selection must leave out.
  std::string GetCurrentLog(const std::string& jobId) const override {
    const auto found = current.find(jobId);
    return found != current.end() ? found->second : std::string();
  }
  std::vector<std::string> GetInRange(const std::string& jobId, int64_t start,
                                      int64_t end) const override {
    std::vector<std::string> paths;
    if (end < start) return paths;
    for (const auto& [hour, path] : Hours(jobId)) {
      // Archives are keyed by the start of their hour, so the range's start is rounded down: a
      // range from 10:40 still finds the archive of 10:00. The end is inclusive and is not
      // rounded.
      if (hour >= start - start % 3600 && hour <= end) paths.push_back(path);
    }
    return paths;
  }
  std::vector<std::string> GetByHourMask(const std::string& jobId, int64_t day,
                                         uint32_t mask) const override {
    std::vector<std::string> paths;
    // Any time within a day is accepted and rounded down to midnight.
    const int64_t start = day - day % 86400;
    for (const auto& [hour, path] : Hours(jobId)) {
      const int64_t h = (hour - start) / 3600;
      // The limits are tested before the shift, so the bit number stays within 0 to 23.
      if (hour >= start && h < 24 && (mask & (1u << h)) != 0) paths.push_back(path);
    }
    return paths;
  }
  std::vector<std::string> GetAll(const std::string& jobId) const override {
    std::vector<std::string> paths;
    for (const auto& [hour, path] : Hours(jobId)) paths.push_back(path);
    return paths;
  }

 private:
  // Returns a copy, empty for an unknown job. The map keeps the hours sorted, so each query lists
  // its paths from oldest to newest.
  std::map<int64_t, std::string> Hours(const std::string& jobId) const {
    const auto found = archives.find(jobId);
    return found != archives.end() ? found->second : std::map<int64_t, std::string>();
  }
};

TEST_F(FeedbackKindsTest, TheRulesSelectArchivesAndCurrentLogsOncePerFile) {
  // 2026-12-30 10:40:00 UTC.
  const int64_t now = 1798626000 + 20 * 60;
  const int64_t today = now - now % 86400;
  // With now at 10:40, hour is 10:00 and today is midnight. Archives "h-2" and "h-1" are those of
  // 08:00 and 09:00, and "yesterday" is that of 23:00 the day before.
  const int64_t hour = now - now % 3600;
  FakeEventsSource source;
  source.current["1"] = "/ev/1/current";
  source.archives["1"] = {
      {hour - 7200, "/ev/1/h-2"}, {hour - 3600, "/ev/1/h-1"}, {today - 3600, "/ev/1/yesterday"}};
  source.archives["2"] = {{hour - 3600, "/ev/2/h-1"}};
  // Writes one range as a bencoded dictionary; the rows below put one or two of them into a list.
  auto range = [](int64_t start, int64_t end) {
    return "d5:starti" + std::to_string(start) + "e3:endi" + std::to_string(end) + "ee";
  };
  struct Case {
    const char* name;
    std::vector<std::string> jobs;
    std::string rules;  // bencoded; empty: none
    std::vector<std::string> archived;
    std::vector<std::string> current;
  };
  // For 10:00 this is bit 10, that is 1024. Shifted right once it stands for 09:00.
  const uint32_t hourBit = 1u << ((hour - today) / 3600);
  // The current log is taken when a rule covers the present hour, so a range ending at 09:59:59
  // leaves it out. The noon row sets the bits for 09:00 and 10:00 but gives a day that is not
  // midnight: the source rounds it and finds the 09:00 archive, while the current log is not
  // matched. In the row with zero values both rules are dropped, and the result is the same as
  // with no rules at all.
  const Case cases[] = {
      {"no rules", {"1"}, "", {"/ev/1/yesterday", "/ev/1/h-2", "/ev/1/h-1"}, {"/ev/1/current"}},
      {"a range around now",
       {"1"},
       "d6:rangesl" + range(hour - 3600, now + 3600) + "ee",
       {"/ev/1/h-1"},
       {"/ev/1/current"}},
      {"a range that ended before this hour",
       {"1"},
       "d6:rangesl" + range(hour - 7200, hour - 1) + "ee",
       {"/ev/1/h-2", "/ev/1/h-1"},
       {}},
      {"a mask of this hour",
       {"1"},
       "d5:masksld3:dayi" + std::to_string(today) + "e4:maski" + std::to_string(hourBit) + "eeee",
       {},
       {"/ev/1/current"}},
      {"a mask of noon matches no current log",
       {"1"},
       "d5:masksld3:dayi" + std::to_string(today + 43200) + "e4:maski" +
           std::to_string(hourBit | (hourBit >> 1)) + "eeee",
       {"/ev/1/h-1"},
       {}},
      {"zero mask and zero start are dropped",
       {"1"},
       "d5:masksld3:dayi" + std::to_string(today) + "e4:maski0eee6:rangesld5:starti0e3:endi" +
           std::to_string(now) + "eeee",
       {"/ev/1/yesterday", "/ev/1/h-2", "/ev/1/h-1"},
       {"/ev/1/current"}},
      {"overlapping ranges take each file once",
       {"1"},
       "d6:rangesl" + range(hour - 7200, now) + range(hour - 3600, now) + "ee",
       {"/ev/1/h-2", "/ev/1/h-1"},
       {"/ev/1/current"}},
      {"jobs in order, an unknown one with archives only",
       {"2", "1"},
       "d6:rangesl" + range(hour - 3600, now) + "ee",
       {"/ev/2/h-1", "/ev/1/h-1"},
       {"/ev/1/current"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BencEntity rules = BencodedDict::FromBytes(c.rules.data(), c.rules.size());
    // Catches a slip in a row's hand-written bencoding before it can pass for a selection result.
    if (!c.rules.empty()) {
      ASSERT_TRUE(rules.IsDict());
    }
    std::shared_ptr<AgentEventsLogsFeedback> report;
    OnCore([&] {
      // A null rules pointer means that everything is selected, so a row with no rules passes null
      // and not an empty entity.
      report = std::make_shared<AgentEventsLogsFeedback>(runContext_, queueId_, "http://s/u", "t",
                                                         c.jobs, c.rules.empty() ? nullptr : &rules,
                                                         false, source, now);
    });
    // Copied into vectors so that the order is compared as well as the content.
    EXPECT_EQ(std::vector<std::string>(report->GetArchivedLogs().begin(),
                                       report->GetArchivedLogs().end()),
              c.archived);
    EXPECT_EQ(
        std::vector<std::string>(report->GetCurrentLogs().begin(), report->GetCurrentLogs().end()),
        c.current);
  }
}

TEST_F(FeedbackKindsTest, EventsLogsGoAsPartsAnEstimateOrTheNotFoundError) {
  HttpResponder responder("answer", kKindsOk);
  FakeEventsSource source;
  const int64_t now = 1798626000;
  // The sizes explain the estimate of 210 expected below: it fits 200 for the archive plus 105 /
  // 10 = 10 for the current log, which is still to be packed.
  source.current["1"] = WriteFile("events_log_1_now.log", std::string(105, 'c'));
  source.archives["1"] = {{now - 3600, WriteFile("events_log_1_old.zip", std::string(200, 'a'))}};
  FakeEventsSource empty;
  // This job has a current log path but no such file on disk, and no archives, so nothing can be
  // sent.
  empty.current["1"] = files_.Path() + "/gone.log";
  struct Case {
    const char* name;
    const FakeEventsSource* source;
    bool estimate;
    std::vector<std::string> tails;
    std::vector<std::string> bodies;
    int32_t state;
  };
  // In the "parts" row the current log goes first, and its name continues after the dot. The
  // archive follows under its own name. The "nothing found" row also asks for an estimate, yet
  // gets the error request, and the report ends failed even though the server accepted it.
  const Case cases[] = {
      {"estimate", &source, true, {"&token=t&size=210&attempt=1"}, {""}, BaseFeedback::kFinished},
      {"parts",
       &source,
       false,
       {"&file_name=events_log_1_now.log.", "&file_name=events_log_1_old.zip&"},
       {"", std::string(200, 'a')},
       BaseFeedback::kFinished},
      {"nothing found",
       &empty,
       true,
       {"&token=t&error=1&attempt=1"},
       {R"({"msg":"Files not found"})"},
       BaseFeedback::kFinishedFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own server, so its recorded requests start from none.
    HttpResponder server("answer", kKindsOk);
    std::shared_ptr<AgentEventsLogsFeedback> report;
    OnCore([&] {
      report = std::make_shared<AgentEventsLogsFeedback>(runContext_, queueId_, server.Url("/ev"),
                                                         "t", std::vector<std::string>{"1"},
                                                         nullptr, c.estimate, *c.source, now);
    });
    Start(report);
    ASSERT_TRUE(Finished(report));
    EXPECT_EQ(report->GetState(), c.state);
    const std::vector<RecordedRequest> requests = ParseRequests(server.Requests());
    ASSERT_EQ(requests.size(), c.tails.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].target.find(c.tails[i]), std::string::npos) << requests[i].target;
      // An empty expected body means that it is not compared. The packed log is one such case, and
      // it is checked through unzip further down.
      if (!c.bodies[i].empty()) {
        EXPECT_EQ(requests[i].body, c.bodies[i]);
      }
    }
    // The name is a char pointer, so one side is turned into a string to compare the text and not
    // the addresses.
    if (c.name == std::string("nothing found")) {
      EXPECT_EQ(requests[0].contentType, "application/json");
    }
    if (c.name == std::string("parts")) {
      const std::string archive = Keep(requests[0], "current.zip");
      EXPECT_EQ(RunTool({"unzip", "-t", archive}).exitCode, 0);
      EXPECT_EQ(RunTool({"unzip", "-p", archive, "events_log_1_now.log"}).output,
                std::string(105, 'c'));
    }
  }
}

TEST_F(FeedbackKindsTest, AnErrorsFileListIsOneFilesCsvArchive) {
  HttpResponder responder("answer", kKindsOk);
  std::shared_ptr<AgentErrorFilesListFeedback> report;
  OnCore([&] {
    // The length of 10 covers "name,path" and its line break but not the terminating zero, which
    // would otherwise end up in the packed file.
    report = std::make_shared<AgentErrorFilesListFeedback>(
        runContext_, queueId_, responder.Url("/files"), "tok", ByteVector("name,path\n", 10));
  });
  Start(report);
  ASSERT_TRUE(Finished(report)) << report->GetUploadUrl() << " " << report->GetState();
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinished);
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 1u);
  // The uploaded name continues after "files.csv.", whereas the entry inside the archive is plain
  // "files.csv", as the extraction below relies on.
  EXPECT_EQ(FileNameOf(requests[0]).rfind("files.csv.", 0), 0u);
  const std::string archive = Keep(requests[0], "files.zip");
  EXPECT_EQ(RunTool({"unzip", "-t", archive}).exitCode, 0);
  EXPECT_EQ(RunTool({"unzip", "-p", archive, "files.csv"}).output, "name,path\n");
}

}  // namespace

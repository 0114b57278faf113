#include "orx/TransferEventHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "fs/util/OsFile.h"
#include "logging/LogSecrets.h"
#include "orx/FormatEventsJob.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "util/BencJsonWriter.h"
#include "util/ByteVector.h"

namespace {

constexpr int64_t kHour = 1704164400;  // 2024-01-02T03:00:00Z

std::shared_ptr<HistoryEvent> Event(int64_t seconds, int32_t level, std::string message,
                                    std::string data = "{}") {
  auto event = std::make_shared<HistoryEvent>();
  event->type = 1;
  event->time = {seconds, 0};
  event->level = level;
  event->message = std::move(message);
  event->source = "App";
  event->data = ByteVector(data.data(), data.size());
  return event;
}

// A handler over a strand the test drains (jobs run in the order queued,
// each Execute then Complete) and a clock it sets.
class TransferEventHandlerTest : public ::testing::Test {
 protected:
  TransferEventHandlerTest() {
    services_->runOnDisk = [this](std::unique_ptr<Worker::Job> job) {
      strand_.push_back(std::move(job));
      return true;
    };
    services_->runOnWorker = services_->runOnDisk;
    services_->now = [this] { return now_; };
    services_->transferExists = [this](uint64_t) { return transferExists_; };
    services_->shuttingDown = [] { return false; };
    services_->reportArchived = [this](const std::string& jobId, const std::string& path) {
      reported_.emplace_back(jobId, path);
    };
    services_->maxSizeMb = [this] { return maxSizeMb_; };
    services_->eventsFolder = folder_ / "events";
  }

  std::unique_ptr<TransferEventHandler> MakeHandler(const std::string& jobId = "J",
                                                    const std::string& name = "N") {
    auto handler = std::make_unique<TransferEventHandler>(services_, nullptr, 7);
    handler->SetJobId(jobId);
    handler->SetName(name);
    Drain();
    return handler;
  }

  void Drain() {
    while (!strand_.empty()) {
      std::unique_ptr<Worker::Job> job = std::move(strand_.front());
      strand_.pop_front();
      if (job->Execute()) job->Complete();
    }
  }

  std::string Log(const std::string& jobId, int64_t hour, const std::string& name = "N") {
    return folder_ /
           ("events/" + name + "/events_log_" + jobId + "_" + std::to_string(hour) + ".txt");
  }
  // The names in the job's folder.
  std::set<std::string> Names(const std::string& name = "N") {
    const std::vector<std::string> list =
        OsFile::ListNamesMatching((folder_ / ("events/" + name)).c_str(), "*");
    return std::set<std::string>(list.begin(), list.end());
  }
  // The one entry of a zip and its content, as unzip reads them.
  std::pair<std::string, std::string> ZipEntry(const std::string& zip) {
    const ToolResult list = RunTool({"unzip", "-Z1", zip});
    const ToolResult content = RunTool({"unzip", "-p", zip});
    std::string name = list.output;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return {name, content.output};
  }

  ScopedCoreLock core_;
  TempFolder folder_;
  std::shared_ptr<TransferEventsServices> services_ = std::make_shared<TransferEventsServices>();
  std::deque<std::unique_ptr<Worker::Job>> strand_;
  int64_t now_ = kHour + 246;
  bool transferExists_ = true;
  uint64_t maxSizeMb_ = 100;
  std::vector<std::pair<std::string, std::string>> reported_;
};

TEST_F(TransferEventHandlerTest, LinesHaveTheirFieldsAndNoValueForgesALineOrAField) {
  struct Case {
    int64_t seconds;
    const char* message;
    const char* data;
    const char* line;
  };
  const Case cases[] = {
      {kHour + 245, "Startup", R"({"time":1})",
       "2024-01-02T03:04:05.000 | INF | App |  | Startup | {\"time\":1}\n"},
      {0, "Startup", "{}", " | INF | App |  | Startup | {}\n"},
      {kHour, "a\n | x", "{}", "2024-01-02T03:00:00.000 | INF | App |  | a\\n \\| x | {}\n"},
      {kHour, "c:\\d\r", R"({"p":"a|b"})",
       "2024-01-02T03:00:00.000 | INF | App |  | c:\\\\d\\r | {\"p\":\"a\\|b\"}\n"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(FormatEventLine(*Event(test.seconds, HistoryEvent::kInfo, test.message, test.data)),
              test.line);
  }
}

// A registered secret quoted in any field of an event (a service's error, a
// name a peer chose, a reply in its data) reaches the events log masked,
// also when it holds the separators' escape characters or JSON's.
TEST_F(TransferEventHandlerTest, LinesKeepNoRegisteredSecretInAnyField) {
  const auto json = [](const std::string& text) {
    std::string out;
    BencJson::AppendEscapedString(text.data(), text.size(),
                                  [&out](const char* bytes, size_t n) { out.append(bytes, n); });
    return out;
  };
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '\\' || c == '|') out += '\\';
      out += c;
    }
    return out;
  };
  std::vector<RegisteredValueKind> kinds = RegisteredValueKinds();
  kinds.push_back({"separators", "QMsep|ar\\at|or\\s 42"});
  auto handler = MakeHandler();
  std::string expected;
  for (const RegisteredValueKind& kind : kinds) {
    LogSecrets::Instance().Add(kind.value);
    auto event =
        Event(kHour + 1, HistoryEvent::kInfo, "upload failed: key=" + kind.value + " refused",
              "{\"reply\":" + json("said " + kind.value) + "}");
    event->source = "App " + kind.value;
    event->meta = "m " + kind.value;
    handler->OnHistoryEvent(event, 0);
    expected +=
        "2024-01-02T03:00:01.000 | INF | App *** | m *** | upload failed: key=*** refused | "
        "{\"reply\":\"said ***\"}\n";
  }
  handler->OnTick();
  Drain();
  const std::string text = ReadFileText(Log("J", kHour));
  EXPECT_EQ(text, expected);
  for (const RegisteredValueKind& kind : kinds) {
    std::vector<std::string> spellings = SpellingsOf(kind.value);
    for (const std::string& form :
         {json(kind.value), escaped(kind.value), escaped(json(kind.value))}) {
      spellings.push_back(form);
    }
    for (const std::string& spelling : spellings) {
      EXPECT_LE(LongestRunOf(text, spelling), kLongestChanceRun) << kind.name << ": " << text;
    }
  }
  for (const RegisteredValueKind& kind : kinds) LogSecrets::Instance().Remove(kind.value);
}

// An INF event goes to its hour's file at the next tick and stays there
// while the hour lasts; the first tick after the hour zips it beside itself
// as "<file>.<second>.zip" with one entry named like the file, deletes the
// text and tells the listeners.
TEST_F(TransferEventHandlerTest, AnHoursFileIsWrittenThenZippedOnceTheHourIsOver) {
  auto handler = MakeHandler();
  handler->OnHistoryEvent(Event(kHour + 245, HistoryEvent::kInfo, "Startup", R"({"time":1})"), 0);
  handler->OnTick();
  Drain();
  const std::string line = "2024-01-02T03:04:05.000 | INF | App |  | Startup | {\"time\":1}\n";
  EXPECT_EQ(ReadFileText(Log("J", kHour)), line);
  struct stat info {};
  ASSERT_EQ(stat(Log("J", kHour).c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, kHour + 245);

  now_ = kHour + 3600;
  handler->OnTick();
  Drain();
  const std::string zip = Log("J", kHour) + "." + std::to_string(now_) + ".zip";
  EXPECT_EQ(Names(), std::set<std::string>{zip.substr(zip.rfind('/') + 1)});
  EXPECT_EQ(ZipEntry(zip), std::make_pair("events_log_J_" + std::to_string(kHour) + ".txt", line));
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0], std::make_pair(std::string("J"), zip));
}

// At shutdown each event is flushed as it comes, one batch each; the worker
// pool formats batches in parallel and may finish them in any order (here
// the last first), yet the lines reach the file in reporting order.
TEST_F(TransferEventHandlerTest, BatchesFlushedBackToBackAtShutdownAreAppendedInOrder) {
  auto handler = MakeHandler();
  std::deque<std::unique_ptr<Worker::Job>> workers;
  services_->runOnWorker = [&workers](std::unique_ptr<Worker::Job> job) {
    workers.push_back(std::move(job));
    return true;
  };
  services_->shuttingDown = [] { return true; };
  for (const char* message : {"first", "second", "third"}) {
    handler->OnHistoryEvent(Event(kHour + 245, HistoryEvent::kInfo, message), 0);
  }
  ASSERT_EQ(workers.size(), 3u);
  while (!workers.empty()) {
    std::unique_ptr<Worker::Job> job = std::move(workers.back());
    workers.pop_back();
    if (job->Execute()) job->Complete();
  }
  Drain();
  const std::string prefix = "2024-01-02T03:04:05.000 | INF | App |  | ";
  EXPECT_EQ(ReadFileText(Log("J", kHour)),
            prefix + "first | {}\n" + prefix + "second | {}\n" + prefix + "third | {}\n");
}

// Events of 03:59:59 and 04:00:00 flushed together go into two files; the
// finished hour's is zipped after its write, the current one stays.
TEST_F(TransferEventHandlerTest, EventsOfTwoHoursGoToTwoFilesAndOnlyTheFinishedOneIsZipped) {
  auto handler = MakeHandler();
  handler->OnHistoryEvent(Event(kHour + 3599, HistoryEvent::kInfo, "late"), 0);
  handler->OnHistoryEvent(Event(kHour + 3600, HistoryEvent::kInfo, "early"), 0);
  now_ = kHour + 3601;
  handler->OnTick();
  Drain();
  const std::string zip =
      "events_log_J_" + std::to_string(kHour) + ".txt." + std::to_string(now_) + ".zip";
  EXPECT_EQ(Names(),
            (std::set<std::string>{zip, "events_log_J_" + std::to_string(kHour + 3600) + ".txt"}));
  EXPECT_NE(ReadFileText(Log("J", kHour + 3600)).find("early"), std::string::npos);
}

// history_log_size 1: the line that brings the file to 1,048,576 bytes
// stays in it, the file moves to its rotated name and is zipped; the next
// line starts a new file. A second rotation in the same second gets ".1".
TEST_F(TransferEventHandlerTest, AFileIsRotatedAfterTheLineThatReachesTheLimit) {
  maxSizeMb_ = 1;
  auto handler = MakeHandler();
  const std::string line = FormatEventLine(*Event(kHour + 1, HistoryEvent::kInfo, "full"));
  const std::string path = Log("J", kHour);
  const auto fillTo = [&](size_t size) {
    ASSERT_TRUE(OsFile::CreateDirectories(folder_ / "events/N/"));
    ASSERT_TRUE(WriteFileText(path, std::string(size, 'x')));
  };
  ASSERT_NO_FATAL_FAILURE(fillTo(1048576 - line.size()));
  handler->OnHistoryEvent(Event(kHour + 1, HistoryEvent::kInfo, "full"), 0);
  handler->OnHistoryEvent(Event(kHour + 2, HistoryEvent::kInfo, "next"), 0);
  handler->OnTick();
  Drain();
  const std::string rotated =
      "events_log_J_" + std::to_string(kHour) + "_" + std::to_string(now_) + ".txt";
  const std::string zip = rotated + "." + std::to_string(now_) + ".zip";
  const auto [entry, content] = ZipEntry(folder_ / ("events/N/" + zip));
  EXPECT_EQ(entry, rotated);
  EXPECT_EQ(content.size(), 1048576u);
  EXPECT_EQ(content.substr(content.size() - line.size()), line);
  EXPECT_NE(ReadFileText(path).find("next"), std::string::npos);
  EXPECT_EQ(ReadFileText(path).find("full"), std::string::npos);

  // Again within the same second, while the first rotated name's zip is
  // being made elsewhere: the rotated text is kept under a name of its own.
  ASSERT_TRUE(WriteFileText(folder_ / ("events/N/" + rotated), "held"));
  ASSERT_NO_FATAL_FAILURE(fillTo(1048576 - line.size()));
  handler->OnHistoryEvent(Event(kHour + 3, HistoryEvent::kInfo, "full"), 0);
  handler->OnTick();
  Drain();
  EXPECT_EQ(ReadFileText(folder_ / ("events/N/" + rotated)), "held");
  const std::string second =
      "events_log_J_" + std::to_string(kHour) + "_" + std::to_string(now_) + ".1.txt";
  EXPECT_EQ(ZipEntry(folder_ / ("events/N/" + second + "." + std::to_string(now_) + ".zip")).first,
            second);
}

TEST_F(TransferEventHandlerTest, TheLevelSettingChoosesTheLevelsWritten) {
  struct Case {
    int32_t setting;
    const char* levels;
  };
  const Case cases[] = {{3, "ERR WRN INF "},
                        {0, ""},
                        {6, "ERR WRN INF TRC FEV "},
                        {9, "ERR WRN INF TRC FEV "},
                        {-1, ""}};
  int round = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.setting);
    const std::string job = "L" + std::to_string(round++);
    auto handler = MakeHandler(job);
    handler->SetLevel(test.setting);
    for (int32_t level = 1; level <= 5; ++level) {
      handler->OnHistoryEvent(Event(kHour + 10, level, "m"), 0);
    }
    handler->OnTick();
    Drain();
    std::string levels;
    std::istringstream text(ReadFileText(Log(job, kHour)));
    for (std::string line; std::getline(text, line);) levels += line.substr(26, 3) + " ";
    EXPECT_EQ(levels, test.levels);
  }
}

// Names and job ids become single components: every log path stays in its
// own folder under the events folder.
TEST_F(TransferEventHandlerTest, NamesAndJobIdsNeverLeadOutOfTheEventsFolder) {
  struct Case {
    const char* name;
    const char* jobId;
    const char* path;  // below the events folder
  };
  const Case cases[] = {
      {"a/b", "J", "a_b/events_log_J_1704164400.txt"},
      {"..", "J", "__/events_log_J_1704164400.txt"},
      {".", "J", "_/events_log_J_1704164400.txt"},
      {"N", "x/../../y", "N/events_log_x-2F-2E-2E-2F-2E-2E-2Fy_1704164400.txt"},
      {"N", "..", "N/events_log_-2E-2E_1704164400.txt"},
      {"N", "transfer-rw-0", "N/events_log_transfer-2Drw-2D0_1704164400.txt"},
  };
  for (const Case& test : cases) {
    auto handler = MakeHandler(test.jobId, test.name);
    EXPECT_EQ(handler->GetLogPath(kHour + 5), folder_ / ("events/" + std::string(test.path)))
        << test.name << " " << test.jobId;
  }
  auto unnamed = MakeHandler("J", "");
  EXPECT_EQ(unnamed->GetLogPath(kHour), "");
  auto noJob = MakeHandler("", "N");
  EXPECT_EQ(noJob->GetLogPath(kHour), "");
}

// A sweep takes only the files of its own job, never the current hour's,
// and zips sit beside them untouched by later sweeps.
TEST_F(TransferEventHandlerTest, ASweepTakesOnlyItsOwnJobsEarlierFiles) {
  ASSERT_TRUE(OsFile::CreateDirectories(folder_ / "events/N/"));
  ASSERT_TRUE(WriteFileText(Log("12", kHour - 7200), "old"));
  ASSERT_TRUE(WriteFileText(Log("123", kHour - 7200), "other job"));
  ASSERT_TRUE(WriteFileText(Log("12", kHour), "current"));
  auto handler = MakeHandler("12");
  const std::string rotated =
      "events_log_12_" + std::to_string(kHour - 7200) + "_" + std::to_string(now_) + ".txt";
  const std::string zip = rotated + "." + std::to_string(now_) + ".zip";
  EXPECT_EQ(Names(),
            (std::set<std::string>{zip, "events_log_123_" + std::to_string(kHour - 7200) + ".txt",
                                   "events_log_12_" + std::to_string(kHour) + ".txt"}));
  EXPECT_EQ(ZipEntry(folder_ / ("events/N/" + zip)), std::make_pair(rotated, std::string("old")));
  // The sweep of the same name again leaves the zip alone.
  handler->SetName("N");
  Drain();
  EXPECT_TRUE(Names().contains(zip));
  EXPECT_EQ(reported_.size(), 1u);
}

// At the job's end everything is zipped, the current file included, after
// its last write, also when the end comes while a sweep and the write are
// still queued; for a removed transfer the archives are made unreported.
TEST_F(TransferEventHandlerTest, TheEndOfAJobZipsEveryFileAfterItsWritesAndItsSweep) {
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists);
    transferExists_ = exists;
    reported_.clear();
    const std::string job = exists ? "E1" : "E2";
    auto handler = std::make_unique<TransferEventHandler>(services_, nullptr, 7);
    handler->SetJobId(job);
    handler->SetName("N");  // a sweep, not run yet
    handler->OnHistoryEvent(Event(kHour + 100, HistoryEvent::kInfo, "first"), 0);
    handler->OnHistoryEvent(Event(kHour + 101, HistoryEvent::kInfo, "second"), 0);
    handler->Stop();  // the write, queued
    handler->ArchiveAll();
    handler->OnHistoryEvent(Event(kHour + 102, HistoryEvent::kInfo, "after the end"), 0);
    Drain();
    std::string zipped;
    for (const std::string& name : Names()) {
      if (name.rfind("events_log_" + job + "_", 0) != 0) continue;
      ASSERT_EQ(name.substr(name.size() - 4), ".zip") << name;
      zipped += ZipEntry(folder_ / ("events/N/" + name)).second;
    }
    EXPECT_NE(zipped.find("first"), std::string::npos);
    EXPECT_NE(zipped.find("second"), std::string::npos);
    EXPECT_EQ(zipped.find("after the end"), std::string::npos);
    EXPECT_EQ(reported_.empty(), !exists);
  }
}

// Without a job id the newest events wait, at most the cap; once the job id
// comes they are written in order.
TEST_F(TransferEventHandlerTest, ATransferWithoutAJobIdKeepsOnlyItsNewestEvents) {
  TransferEventHandler handler(services_, nullptr, 7);
  handler.SetName("N");
  const size_t total = TransferEventHandler::kMaxUnnamedPending + 5;
  for (size_t index = 0; index < total; ++index) {
    handler.OnHistoryEvent(Event(kHour + 1, HistoryEvent::kInfo, "e" + std::to_string(index)), 0);
  }
  handler.OnTick();
  Drain();
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(handler.DroppedUnnamedEvents(), 5u);
  handler.SetJobId("J");
  Drain();  // its sweep of earlier files goes first
  handler.OnTick();
  Drain();
  const std::string text = ReadFileText(Log("J", kHour));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            static_cast<long>(TransferEventHandler::kMaxUnnamedPending));
  EXPECT_EQ(text.find("| e4 |"), std::string::npos);
  EXPECT_NE(text.substr(0, text.find('\n')).find("| e5 |"), std::string::npos);
  EXPECT_LT(text.find("| e5 |"), text.find("| e6 |"));
}

// Events of another transfer are not taken; agent-wide ones are.
TEST_F(TransferEventHandlerTest, OnlyItsOwnTransfersAndAgentWideEventsAreWritten) {
  auto handler = MakeHandler();
  handler->OnHistoryEvent(Event(kHour + 1, HistoryEvent::kInfo, "mine"), 7);
  handler->OnHistoryEvent(Event(kHour + 1, HistoryEvent::kInfo, "other"), 8);
  handler->OnHistoryEvent(Event(kHour + 1, HistoryEvent::kInfo, "agent"), 0);
  handler->OnTick();
  Drain();
  const std::string text = ReadFileText(Log("J", kHour));
  EXPECT_NE(text.find("mine"), std::string::npos);
  EXPECT_NE(text.find("agent"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
}

}  // namespace

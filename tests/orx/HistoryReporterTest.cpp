#include "orx/HistoryReporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/AsyncCoreListeners.h"
#include "core/CoreClock.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/TransferError.h"
#include "core/TransferWarningInvalidatedFiles.h"
#include "core/TransferWarningTrackerError.h"
#include "fs/ShareContext.h"
#include "shared-locks/SLResolvedUser.h"
#include "support/HistoryRecorder.h"
#include "support/TestTransfer.h"
#include "util/JsonSerializer.h"

namespace {

using Heard = HistoryRecorder::Heard;

struct ClockAt {
  explicit ClockAt(int64_t second) : saved(CoreClock::wallTime.load()) { Set(second); }
  ~ClockAt() { CoreClock::wallTime.store(saved); }
  void Set(int64_t second) { CoreClock::wallTime.store(second); }
  int64_t saved;
};

std::shared_ptr<HistoryEvent> Made(const char* message) {
  return HistoryReporter::MakeEvent(message, 7, HistoryEvent::kInfo, 1, "App", "", ByteVector());
}

// The "seq" rules: numbers within one second from 0, 0 again in the next
// second, a record built in S and reported in S+1 restamped with 0
// microseconds, a record of the current second keeping its microseconds,
// and the clock going back restarting at 0.
TEST(HistoryReporterTest, StampsSecondAndSequenceNumber) {
  ClockAt clock(1000);
  HistoryReporter reporter;
  HistoryRecorder recorder;
  ASSERT_TRUE(reporter.AddHandler(&recorder));
  reporter.ReportEvent(Made("a"), 9);
  reporter.ReportEvent(Made("b"), 9);
  auto kept = Made("c");
  kept->time.microseconds = 250;
  reporter.ReportEvent(kept, 9);
  auto late = Made("d");
  late->time.microseconds = 40;
  clock.Set(1001);
  reporter.ReportEvent(late, 9);
  reporter.ReportEvent(Made("e"), 9);
  clock.Set(990);
  reporter.ReportEvent(Made("f"), 9);

  struct Row {
    const char* message;
    int64_t second;
    int64_t microseconds;
    int32_t seq;
  };
  const Row rows[] = {{"a", 1000, 0, 0}, {"b", 1000, 0, 1}, {"c", 1000, 250, 2},
                      {"d", 1001, 0, 0}, {"e", 1001, 0, 1}, {"f", 990, 0, 0}};
  const std::vector<Heard> heard = recorder.Take();
  ASSERT_EQ(heard.size(), std::size(rows));
  for (size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].event->message, rows[i].message);
    EXPECT_EQ(heard[i].event->time.seconds, rows[i].second) << i;
    EXPECT_EQ(heard[i].event->time.microseconds, rows[i].microseconds) << i;
    EXPECT_EQ(heard[i].event->seq, rows[i].seq) << i;
    EXPECT_EQ(heard[i].transferId, 9u);
    EXPECT_EQ(heard[i].Data(), "{}");
  }
}

// A handler registered twice hears each record once; one that left hears
// nothing more; a handler may report from inside its own delivery.
TEST(HistoryReporterTest, HandlerListAndNestedReports) {
  ClockAt clock(50);
  HistoryReporter reporter;
  HistoryRecorder first;
  HistoryRecorder second;
  EXPECT_TRUE(reporter.AddHandler(&first));
  EXPECT_FALSE(reporter.AddHandler(&first));
  EXPECT_TRUE(reporter.AddHandler(&second));
  reporter.ReportEvent(Made("a"), 0);
  EXPECT_TRUE(reporter.RemoveHandler(&second));
  EXPECT_FALSE(reporter.RemoveHandler(&second));
  reporter.ReportEvent(Made("b"), 0);
  EXPECT_EQ(first.Take().size(), 2u);
  EXPECT_EQ(second.Take().size(), 1u);

  struct Echo : HistoryEventHandler {
    HistoryReporter* reporter = nullptr;
    std::vector<std::string> heard;
    void OnHistoryEvent(const HistoryEventPtr& event, uint64_t) override {
      heard.push_back(event->message);
      if (event->message == "outer") reporter->ReportEvent(Made("inner"), 0);
    }
  } echo;
  echo.reporter = &reporter;
  reporter.AddHandler(&echo);
  reporter.ReportEvent(Made("outer"), 0);
  EXPECT_EQ(echo.heard, (std::vector<std::string>{"outer", "inner"}));
  reporter.RemoveHandler(&echo);
  reporter.RemoveHandler(&first);
}

// With enable_history_reporter off the reporter refuses handlers and does
// not join the core's event queue; a record reported anyway reaches nobody.
TEST(HistoryReporterTest, DisabledReporterRefusesHandlersAndTheQueue) {
  const bool saved = CoreSettings().enable_history_reporter.load();
  CoreSettings().enable_history_reporter.store(false);
  {
    HistoryReporter reporter;
    HistoryRecorder recorder;
    AsyncCoreListeners queue(nullptr);
    reporter.ListenTo(&queue);
    EXPECT_TRUE(queue.GetListeners().GetEntries().empty());
    EXPECT_FALSE(reporter.AddHandler(&recorder));
    reporter.ReportEvent(Made("x"), 0);
    EXPECT_TRUE(recorder.Take().empty());
  }
  CoreSettings().enable_history_reporter.store(true);
  {
    HistoryReporter reporter;
    AsyncCoreListeners queue(nullptr);
    reporter.ListenTo(&queue);
    ASSERT_EQ(queue.GetListeners().GetEntries().size(), 1u);
    EXPECT_EQ(queue.GetListeners().GetEntries()[0].GetName(), "HistoryReporter");
    reporter.ListenTo(nullptr);
    EXPECT_TRUE(queue.GetListeners().GetEntries().empty());
  }
  CoreSettings().enable_history_reporter.store(saved);
}

// The queue's two questions.
TEST(HistoryReporterTest, AcceptDownloadFailureAndTransferErrorChangeTables) {
  for (int32_t kind : {0, 1, 4, 5, 6, 9, -5}) {
    EXPECT_EQ(HistoryReporter::AcceptDownloadFailure(kind), kind == 5) << kind;
  }
  const auto noted = std::make_shared<TransferError>(1, SE_NO_NETWORK, "down");
  const auto silent = std::make_shared<TransferError>(1, SE_NO_NETWORK, "down");
  silent->SetFlag(0x4, false);
  const auto tracker = std::make_shared<TransferWarningTrackerError>(
      TransferWarningTrackerError::TrackerKey{}, TransferWarningTrackerError::ErrorMap{});
  const auto invalidated = std::make_shared<TransferWarningInvalidatedFiles>(nullptr);
  struct Row {
    std::shared_ptr<BaseTransferError> item;
    int32_t change;
    bool accepted;
  };
  const Row rows[] = {
      {noted, 0, true},        {noted, 1, false},        {noted, 2, false},
      {silent, 0, false},      {tracker, 0, true},       {tracker, 2, true},
      {tracker, 1, false},     {invalidated, 1, true},   {invalidated, 0, false},
      {invalidated, 2, false}, {nullptr, 0, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(HistoryReporter::AcceptTransferErrorChange(row.item, row.change), row.accepted)
        << (row.item ? row.item->ToDebugString() : "null") << " change " << row.change;
  }
}

// The file builder's payload, default message, and an earlier member kept
// in front.
TEST(HistoryReporterTest, FileEntryAndPathPayloads) {
  ClockAt clock(77);
  HistoryReporter reporter;
  HistoryRecorder recorder;
  reporter.AddHandler(&recorder);
  AsyncCoreListeners::TransferInfo transfer;
  transfer.id = 5;
  transfer.name = "Docs";
  transfer.metadata = "m";
  const ShareContext share;
  SyncFileEntry entry(share, PathVector::FromString("docs/a.txt", '/'), SyncFileEntry::kTypeFile);
  entry.SetSize(12);
  JsonSerializer plain{ByteVector()};
  reporter.ReportFileEntryEvent("", "Added", 32, 5, 1, entry, transfer, plain);
  const uint8_t hash[] = {0x0A, 0xBC, 0xFF};
  entry.SetHash(ByteVector(hash, sizeof(hash)), 12, 1);
  JsonSerializer leading{ByteVector()};
  leading.BeginObject().WriteString("by_peer").WriteString("P").EndObject();
  reporter.ReportFileEntryEvent("", "Added", 33, 5, 1, entry, transfer, leading);
  JsonSerializer path{ByteVector()};
  reporter.ReportPathEvent("", "Locked", 95, 3, 0, PathVector::FromString("x/y.doc", '/'),
                           transfer, path);
  const std::vector<Heard> heard = recorder.Take();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].event->message, "Added file \"a.txt\"");
  EXPECT_EQ(heard[0].Data(),
            "{\"path\":\"docs/a.txt\",\"name\":\"a.txt\",\"size\":12,\"state\":\"Added\"}");
  EXPECT_EQ(heard[0].event->source, "Docs");
  EXPECT_EQ(heard[0].event->meta, "m");
  EXPECT_EQ(heard[0].transferId, 5u);
  EXPECT_EQ(heard[1].Data(),
            "{\"by_peer\":\"P\",\"path\":\"docs/a.txt\",\"name\":\"a.txt\",\"size\":12,"
            "\"state\":\"Added\",\"hash\":\"0ABCFF\"}");
  EXPECT_EQ(heard[2].event->message, "Locked file \"y.doc\"");
  EXPECT_EQ(heard[2].Data(), "{\"path\":\"x/y.doc\",\"name\":\"y.doc\",\"state\":\"Locked\"}");
  reporter.RemoveHandler(&recorder);
}

}  // namespace

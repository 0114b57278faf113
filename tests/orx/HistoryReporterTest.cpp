#include "orx/HistoryReporter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/AsyncCoreListeners.h"
#include "core/CoreClock.h"
#include "fs/ShareContext.h"
#include "support/TestTransfer.h"

namespace {

class HistoryRecorder : public HistoryEventHandler {
 public:
  void OnHistoryEvent(const HistoryEvent& event, uint64_t folderId) override {
    seen.push_back({event.title, event.time, event.sequence, folderId});
  }
  struct Seen {
    std::string title;
    int64_t time;
    uint32_t sequence;
    uint64_t folderId;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
};

// Events are stamped with the core's second and numbered within it, and a
// handler that left hears nothing more.
TEST(HistoryReporterTest, EventsAreNumberedWithinTheirSecondAndReachTheRegisteredHandlers) {
  HistoryReporter reporter;
  HistoryRecorder first;
  HistoryRecorder second;
  reporter.AddHandler(&first);
  reporter.AddHandler(&first);
  reporter.AddHandler(&second);
  const auto report = [&](const char* title, int64_t now) {
    CoreClock::wallTime.store(now);
    HistoryEvent event;
    event.title = title;
    event.time = 12;
    reporter.ReportEvent(event, 9);
  };
  report("a", 1000);
  report("b", 1000);
  reporter.RemoveHandler(&second);
  report("c", 1001);
  report("d", 1001);
  using Seen = HistoryRecorder::Seen;
  EXPECT_EQ(first.seen,
            (std::vector<Seen>{
                {"a", 1000, 0, 9}, {"b", 1000, 1, 9}, {"c", 1001, 0, 9}, {"d", 1001, 1, 9}}));
  EXPECT_EQ(second.seen, (std::vector<Seen>{{"a", 1000, 0, 9}, {"b", 1000, 1, 9}}));
}

// The reporter listens to the core's event queue as "HistoryReporter" and
// wants a failed download queued only for the per-file code 5; moving it to
// another queue (or none) leaves the first.
TEST(HistoryReporterTest, ListensToTheEventQueueAndWantsOnlyCode5Failures) {
  HistoryReporter reporter;
  AsyncCoreListeners first(nullptr);
  AsyncCoreListeners second(nullptr);
  reporter.ListenTo(&first);
  ASSERT_EQ(first.GetListeners().GetEntries().size(), 1u);
  EXPECT_EQ(first.GetListeners().GetEntries()[0].GetName(), "HistoryReporter");
  reporter.ListenTo(&second);
  EXPECT_TRUE(first.GetListeners().GetEntries().empty());
  EXPECT_EQ(second.GetListeners().GetEntries().size(), 1u);
  reporter.ListenTo(nullptr);
  EXPECT_TRUE(second.GetListeners().GetEntries().empty());

  TestTransfer folder(BaseTransfer::kSyncFolder, 3, 0);
  const ShareContext share;
  const SyncFileEntry entry(share, PathVector::FromString("a", '/'), SyncFileEntry::kTypeFile);
  for (int32_t code : {0, 4, 5, 6, 9}) {
    EXPECT_EQ(reporter.WantsFileDownloadFailure(&folder, entry, code, false), code == 5) << code;
    EXPECT_FALSE(reporter.WantsTransferWarning(&folder, nullptr, false));
  }
}

}  // namespace

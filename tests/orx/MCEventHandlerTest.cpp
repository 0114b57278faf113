#include "orx/MCEventHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "logging/LogSecrets.h"
#include "orx/EventsCache.h"
#include "orx/HistoryReporter.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencJsonWriter.h"
#include "util/Bencoding.h"

namespace {

std::string EventText(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A handler over a temporary storage folder, its disk jobs held until the
// test runs them (or run at once), the clocks set by the test, and the
// console connection faked: each upload is kept with its reply handler.
class MCEventHandlerTest : public testing::Test {
 protected:
  MCEventHandlerTest() {
    context_->settings = std::make_shared<TransferSettings>(context_->settings.Get());
    handler_ = Make();
  }
  ~MCEventHandlerTest() override { handler_.reset(); }

  std::shared_ptr<MCEventHandler> Make() {
    auto handler = std::make_shared<MCEventHandler>(context_, std::weak_ptr<ManagedClient>());
    handler->SetStorageFolder(folder_.Path());
    std::weak_ptr<MCEventHandler> weak = handler;
    handler->SetJobSubmitter([this, weak](std::unique_ptr<BaseEventsDiskJob> job) {
      const std::shared_ptr<MCEventHandler> owner = weak.lock();
      if (owner == nullptr) return false;
      held_.push_back(std::move(job));
      if (immediate_) RunJobs();
      return true;
    });
    handler->SetClocks([this] { return now_; }, [this] { return wallNow_; });
    handler->SetConnectedCheck([this] { return connected_; });
    handler->SetEventsSender([this](const std::string& body, MCEventHandler::ReplyHandler reply,
                                    std::function<void()> failure) {
      sent_.push_back({body, std::move(reply), std::move(failure)});
    });
    return handler;
  }
  void RunJobs() {
    while (!held_.empty()) {
      std::unique_ptr<BaseEventsDiskJob> job = std::move(held_.front());
      held_.pop_front();
      job->Execute();
      job->Complete();
    }
    Settle();
  }
  // Off the core thread the handler posts its filter rebuilds there: wait
  // until what it was given has run.
  void Settle() {
    thread_.RunAndWait([] {});
  }
  void Init() {
    handler_->Init();
    Settle();
  }
  void Resume() {
    handler_->Resume();
    Settle();
  }
  void Update() {
    handler_->UpdateTransfersInfo();
    Settle();
  }
  void Report(int32_t type, int32_t level, uint64_t code, const std::string& message,
              uint64_t transferId = 0) {
    handler_->OnHistoryEvent(
        HistoryReporter::MakeEvent(message, type, level, code, "App", "", ByteVector()),
        transferId);
    Settle();
  }
  std::vector<std::string> Recorded(int queue) {
    std::vector<std::string> texts;
    for (const auto& item : handler_->GetCaches().GetQueue(queue)) {
      for (const CachedEvent& event : item->GetEvents()) texts.push_back(EventText(*event.json));
    }
    return texts;
  }
  std::vector<std::string> Messages(int queue) {
    std::vector<std::string> messages;
    for (const std::string& text : Recorded(queue)) {
      messages.push_back(JsonToBenc(text).AsDict().GetString("e"));
    }
    return messages;
  }
  void SetSetting(uint64_t key, const char* text) {
    ASSERT_TRUE(context_->settings->SetValueFromText(key, text)) << key;
  }

  struct Sent {
    std::string body;
    MCEventHandler::ReplyHandler reply;
    std::function<void()> failure;
  };

  RunningMessageThread thread_;
  TempFolder folder_;
  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  std::deque<std::unique_ptr<BaseEventsDiskJob>> held_;
  bool immediate_ = false;
  bool connected_ = true;
  std::vector<Sent> sent_;
  std::shared_ptr<MCEventHandler> handler_;
  int64_t now_ = 5000;
  int64_t wallNow_ = 1700000000;
};

// Records held before the metadata is loaded and before the first policy
// are recorded in reporting order once both happened, whichever comes
// last; a record that arrives meanwhile queues behind them.
TEST_F(MCEventHandlerTest, HeldEventsAreReplayedInOrderWhenBothConditionsEnd) {
  Init();
  Report(1, 3, 1, "a");
  Resume();
  Report(12, 3, 1, "b");
  EXPECT_TRUE(Recorded(0).empty());
  EXPECT_EQ(handler_->GetPendingCount(), 2u);
  RunJobs();  // the metadata load completes after Resume
  EXPECT_EQ(Messages(0), (std::vector<std::string>{"a", "b"}));
  Report(13, 3, 1, "c");
  EXPECT_EQ(Messages(0), (std::vector<std::string>{"a", "b", "c"}));
  const BencEntity first = JsonToBenc(Recorded(0)[0]);
  EXPECT_EQ(first.AsDict().GetInt64("id", -1), 0);
  EXPECT_EQ(JsonToBenc(Recorded(0)[2]).AsDict().GetInt64("id", -1), 2);
  EXPECT_EQ(handler_->GetNextEventId(), 3u);

  // The other order: loaded first, then the policy.
  handler_ = Make();
  immediate_ = true;
  Init();
  Report(1, 3, 1, "x");
  Report(1, 3, 1, "y");
  EXPECT_TRUE(Recorded(0).empty());
  Resume();
  EXPECT_EQ(Messages(0), (std::vector<std::string>{"x", "y"}));
}

// A record's keys in order; agent events never take a transfer's metadata.
TEST_F(MCEventHandlerTest, RecordKeysAndQueues) {
  immediate_ = true;
  Init();
  Resume();
  auto event =
      HistoryReporter::MakeEvent("Startup", 1, 3, 1, "App", "", ByteVector("{\"time\":4}", 10));
  event->time = {1700000123, 0};
  event->seq = 2;
  handler_->OnHistoryEvent(event, 0);
  Settle();
  ASSERT_EQ(Recorded(0).size(), 1u);
  EXPECT_EQ(Recorded(0)[0],
            "{\"id\":0,\"eid\":1,\"ts\":1700000123,\"tick\":2,\"t\":3,\"e\":\"Startup\","
            "\"src\":\"App\",\"data\":{\"time\":4}}");
  Report(17, 1, SE_NO_NETWORK, "down");
  Report(9, 2, 0, "warned");
  Report(20, 4, 4, "trace, not recorded at level 3");
  EXPECT_EQ(Messages(1), (std::vector<std::string>{"down", "warned"}));
  EXPECT_EQ(Messages(0).size(), 1u);
}

// The errors filter re-levels a tracker error to a warning, or drops it.
TEST_F(MCEventHandlerTest, ErrorsFilterRelevelsOrDrops) {
  immediate_ = true;
  SetSetting(TransferSettings::kEventsLoggingErrorsFilter,
             R"([{"e":"SE_NO_TRACKER_CONNECTION","t":2}])");
  Init();
  Resume();
  Report(10, 1, SE_NO_TRACKER_CONNECTION, "Failed to connect to tracker");
  ASSERT_EQ(Recorded(1).size(), 1u);
  EXPECT_EQ(JsonToBenc(Recorded(1)[0]).AsDict().GetInt("t", -1), 2);
  SetSetting(TransferSettings::kEventsLoggingErrorsFilter,
             R"([{"e":"SE_NO_TRACKER_CONNECTION","t":0}])");
  Update();
  Report(10, 1, SE_NO_TRACKER_CONNECTION, "Failed to connect to tracker");
  EXPECT_EQ(Recorded(1).size(), 1u);
}

// At most 100,000 records wait; the oldest go.
TEST_F(MCEventHandlerTest, PendingRecordsAreCapped) {
  for (int i = 0; i < 100005; ++i) Report(1, 3, 1, std::to_string(i));
  EXPECT_EQ(handler_->GetPendingCount(), MCEventHandler::kMaxPendingEvents);
  immediate_ = true;
  Init();
  RunJobs();
  Resume();
  ASSERT_EQ(handler_->GetCaches().CountEvents(0), 100000u);
  EXPECT_EQ(JsonToBenc(Recorded(0)[0]).AsDict().GetString("e"), "5");
}

// Priority 0 with 10 errors and 50 ordinary events and packs of 30: 30
// ordinary, then the 10 errors; the echo removes them and the next upload
// goes at once. A rejection removes nothing and holds uploads for its delay.
TEST_F(MCEventHandlerTest, ConsoleUploadsFollowPriorityAndDelay) {
  immediate_ = true;
  Init();
  Resume();
  SetSetting(TransferSettings::kEventsLoggingLevel, "5");
  Update();
  for (int i = 0; i < 10; ++i) Report(17, 1, SE_NO_NETWORK, "error " + std::to_string(i));
  for (int i = 0; i < 50; ++i) Report(12, 3, 1, "info " + std::to_string(i));

  // Priority 2 at first: a probe without events.
  handler_->SendEvents();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].body, "{\"m\":\"events\",\"priority\":2,\"events\":[]}");
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertInt("priority", 0);
  sent_[0].reply(&reply.AsDict());
  // The answer lets events through: the next upload went at once.
  ASSERT_EQ(sent_.size(), 2u);
  const BencEntity message = JsonToBenc(sent_[1].body);
  ASSERT_TRUE(message.IsDict());
  EXPECT_EQ(message.AsDict().GetInt("priority", -1), 0);
  const BencEntity* events = message.AsDict().Find("events");
  ASSERT_TRUE(events != nullptr && events->IsList());
  ASSERT_EQ(events->GetVectorUnchecked().size(), 40u);
  EXPECT_EQ(events->GetVectorUnchecked()[0].AsDict().GetString("e"), "info 0");
  EXPECT_EQ(events->GetVectorUnchecked()[29].AsDict().GetString("e"), "info 29");
  EXPECT_EQ(events->GetVectorUnchecked()[30].AsDict().GetString("e"), "error 0");
  EXPECT_EQ(handler_->GetEventCount(false), 60u);

  // Rejected with a delay: nothing removed, nothing sent for 300 s.
  BencEntity rejected(BENC_DICT);
  rejected.AsDict().InsertInt("rejected", 1);
  rejected.AsDict().InsertInt("delay", 300);
  sent_[1].reply(&rejected.AsDict());
  EXPECT_EQ(handler_->GetEventCount(false), 60u);
  EXPECT_EQ(sent_.size(), 2u);
  now_ = 5299;
  handler_->SendEvents();
  EXPECT_EQ(sent_.size(), 2u);
  now_ = 5300;
  handler_->SendEvents();
  ASSERT_EQ(sent_.size(), 3u);
  // Accepted without a dictionary: removed, and the rest goes at once.
  sent_[2].reply(nullptr);
  EXPECT_EQ(handler_->GetEventCount(false), 20u);
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(JsonToBenc(sent_[3].body).AsDict().Find("events")->GetVectorUnchecked().size(), 20u);
  // No answer: the batch stays.
  sent_[3].failure();
  EXPECT_FALSE(handler_->IsRequestInFlight());
  EXPECT_EQ(handler_->GetEventCount(false), 20u);
}

// Past the two front items the cache keeps its events on disk; once the
// uploads reach such an item, its events go as soon as they are read back,
// and acknowledged items make way for the next ones to load meanwhile,
// without waiting for the seconds tick (10 s by default for every 5000
// events).
TEST_F(MCEventHandlerTest, UploadsGoOnAsSoonAsAnItemOnDiskIsReadBack) {
  Init();
  RunJobs();
  Resume();
  SetSetting(TransferSettings::kEventsLoggingLevel, "5");
  SetSetting(TransferSettings::kMcEventsPackSize, "5000");
  Update();
  const size_t total = 4 * EventsCache::kMaxEvents + 10;
  for (size_t i = 0; i < total; ++i) {
    handler_->OnHistoryEvent(
        HistoryReporter::MakeEvent("file " + std::to_string(i), 32, 5, 1, "App", "", ByteVector()),
        0);
  }
  // Ticks while the console is away put items 2 and 3 on disk.
  connected_ = false;
  for (int i = 0; i < 3; ++i) {
    handler_->OnSecondsTick(0);
    RunJobs();
  }
  const auto& items = handler_->GetCaches().GetQueue(0);
  ASSERT_EQ(items.size(), 5u);
  ASSERT_TRUE(items[2]->GetEvents().empty() && items[3]->GetEvents().empty());
  connected_ = true;

  const auto first = [this](size_t upload) {
    const BencEntity message = JsonToBenc(sent_.at(upload).body);
    const BencEntity* events = message.AsDict().Find("events");
    return events->GetVectorUnchecked().empty()
               ? std::string()
               : events->GetVectorUnchecked()[0].AsDict().GetString("e");
  };
  handler_->SendEvents();
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertInt("priority", 0);
  ASSERT_EQ(sent_.size(), 1u);
  sent_[0].reply(&reply.AsDict());
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(first(1), "file 0");
  sent_[1].reply(&reply.AsDict());
  // Item 2 moved to the front two: its load was queued with this upload.
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(first(2), "file 5000");
  EXPECT_FALSE(held_.empty());
  RunJobs();
  sent_[2].reply(&reply.AsDict());
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(first(3), "file 10000");
  // Item 3 was still on disk when its turn came: it goes once read back.
  sent_[3].reply(&reply.AsDict());
  ASSERT_EQ(sent_.size(), 4u);
  RunJobs();
  ASSERT_EQ(sent_.size(), 5u);
  EXPECT_EQ(first(4), "file 15000");
  sent_[4].reply(&reply.AsDict());
  ASSERT_EQ(sent_.size(), 6u);
  EXPECT_EQ(first(5), "file 20000");
  sent_[5].reply(&reply.AsDict());
  EXPECT_EQ(handler_->GetEventCount(false), 0u);
}

// The events service's answers: only "id" equal to the last record's
// acknowledges; a failed status, a body that is not JSON or a wrong id keep
// the batch.
TEST_F(MCEventHandlerTest, HttpRepliesAcknowledgeOnlyTheLastId) {
  immediate_ = true;
  Init();
  Resume();
  for (int i = 0; i < 3; ++i) Report(12, 3, 1, "info");
  MCEventHandler::Batch batch;
  handler_->GetCaches().GetEvents(0, batch[0], 30);
  ASSERT_EQ(batch[0].size(), 3u);
  handler_->HandleHttpReply(503, "", batch);
  handler_->HandleHttpReply(200, "not json", batch);
  handler_->HandleHttpReply(200, "{\"id\":1}", batch);
  EXPECT_EQ(handler_->GetEventCount(false), 3u);
  handler_->HandleHttpReply(200, "{\"id\":2,\"priority\":1,\"delay\":300}", batch);
  EXPECT_EQ(handler_->GetEventCount(false), 0u);
  EXPECT_EQ(handler_->GetPriority(), 1);
  EXPECT_EQ(handler_->GetNextSendTime(), 5300);
}

// The metadata: written only when it changed, read back by the next handler
// with the events and the next id above the largest stored; the next-id
// rule by case.
TEST_F(MCEventHandlerTest, MetadataSurvivesARestart) {
  immediate_ = true;
  Init();
  Resume();
  for (int i = 0; i < 7; ++i) Report(12, 3, 1, "info " + std::to_string(i));
  handler_->Save();
  const std::string saved = ReadFileText(folder_ / "clienthistory.dat");
  EXPECT_EQ(saved.rfind("d13:next_event_idi7e5:cacheld9:file_name", 0), 0u) << saved;
  ASSERT_TRUE(WriteFileText(folder_ / "marker", ""));
  handler_->Save();  // unchanged: skipped
  EXPECT_EQ(ReadFileText(folder_ / "clienthistory.dat"), saved);

  handler_ = Make();
  Init();
  Resume();
  EXPECT_EQ(handler_->GetNextEventId(), 7u);
  EXPECT_EQ(handler_->GetEventCount(false), 7u);
  Report(12, 3, 1, "after");
  // The restored item is loaded back when asked for; the new record went
  // to an item of its own, with the next id.
  CachedEventList batch;
  EXPECT_EQ(handler_->GetCaches().GetEvents(0, batch, 0), 0u);
  ASSERT_EQ(handler_->GetCaches().GetEvents(0, batch, 0), 7u);
  EXPECT_EQ(batch.front().id, 0u);
  EXPECT_NE(EventText(*batch[6].json).find("\"e\":\"info 6\""), std::string::npos);
  EXPECT_EQ(handler_->GetCaches().GetQueue(0).back()->GetLastId(), 7u);

  struct Row {
    const char* metadata;
    uint64_t next;
  };
  const std::string item =
      "d9:file_name37:clienthistorycache/clienthistory1.dat8:first_idi30e7:last_idi41e"
      "12:total_eventsi12e14:first_event_tsi1e13:last_event_tsi2ee";
  const Row rows[] = {
      {"d13:next_event_idi10e5:cachel", 42},
      {"d13:next_event_idi50e5:cachel", 50},
  };
  ASSERT_TRUE(
      WriteFileText(folder_ / "clienthistorycache/clienthistory1.dat", "d11:events_jsonlee"));
  for (const Row& row : rows) {
    const std::string text = std::string(row.metadata) + item + "ee";
    ASSERT_TRUE(WriteFileText(folder_ / "clienthistory.dat", text));
    handler_ = Make();
    Init();
    EXPECT_EQ(handler_->GetNextEventId(), row.next) << row.metadata;
  }
  ASSERT_TRUE(WriteFileText(folder_ / "clienthistory.dat", "d13:next_event_idi10ee"));
  handler_ = Make();
  Init();
  EXPECT_EQ(handler_->GetNextEventId(), 10u);
  // A damaged file must not hand out ids the console already had: they go
  // on from the wall clock in microseconds, above any id counted before.
  wallNow_ = 1700000123;
  for (const char* corrupt : {"i5e", "de", "", "d13:next_event_idi-4ee", "d1:xi1ee",
                              "d13:next_event_id3:abce", "d13:next_event_idi1"}) {
    ASSERT_TRUE(WriteFileText(folder_ / "clienthistory.dat", corrupt));
    handler_ = Make();
    Init();
    EXPECT_TRUE(handler_->IsReady()) << corrupt;
    EXPECT_EQ(handler_->GetNextEventId(), 1700000123000000u) << corrupt;
  }
  // No file at all is a first start: ids begin at 0.
  ASSERT_EQ(unlink((folder_ / "clienthistory.dat").c_str()), 0);
  handler_ = Make();
  Init();
  EXPECT_EQ(handler_->GetNextEventId(), 0u);
}

// Files of the cache folder that a readable metadata does not list are
// removed at the load; listed ones stay.
TEST_F(MCEventHandlerTest, UnlistedCacheFilesAreRemovedAtLoad) {
  immediate_ = true;
  Init();
  Resume();
  Report(12, 3, 1, "kept");
  handler_->Save();
  const std::string listed = handler_->GetCaches().GetQueue(0).front()->GetFileName();
  ASSERT_TRUE(WriteFileText(folder_ / "clienthistorycache/clienthistoryabc.dat", "old"));
  ASSERT_TRUE(WriteFileText(folder_ / "clienthistorycache/other.txt", "not ours"));
  handler_ = Make();
  Init();
  EXPECT_TRUE(PathExists(folder_ / listed));
  EXPECT_FALSE(PathExists(folder_ / "clienthistorycache/clienthistoryabc.dat"));
  EXPECT_TRUE(PathExists(folder_ / "clienthistorycache/other.txt"));
}

// An event quoting a registered value in its message, source, metadata and
// data reaches the cache's files with the value masked in every spelling,
// for every kind of value; the texts stay JSON that the console reads.
TEST_F(MCEventHandlerTest, CacheFilesKeepNoRegisteredSecret) {
  immediate_ = true;
  Init();
  Resume();
  const auto json = [](const std::string& text) {
    std::string out;
    BencJson::AppendEscapedString(text.data(), text.size(),
                                  [&out](const char* bytes, size_t n) { out.append(bytes, n); });
    return out;
  };
  for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
    LogSecrets::Instance().Add(kind.value);
    const std::string data = "{\"reply\":" + json("said " + kind.value) + "}";
    for (const int32_t level : {1, 3}) {
      handler_->OnHistoryEvent(
          HistoryReporter::MakeEvent("upload failed: key=" + kind.value + " refused", 12, level, 1,
                                     "App " + kind.value, "m " + kind.value,
                                     ByteVector(data.data(), data.size())),
          0);
      Settle();
    }
  }
  handler_->Save();

  size_t files = 0;
  size_t events = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "clienthistorycache")) {
    ++files;
    const std::string text = ReadFileText(entry.path().string());
    for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
      std::vector<std::string> spellings = SpellingsOf(kind.value);
      spellings.push_back(json(kind.value));
      for (const std::string& spelling : spellings) {
        EXPECT_LE(LongestRunOf(text, spelling), kLongestChanceRun) << kind.name << ": " << text;
      }
    }
    CachedEventList read;
    ASSERT_TRUE(ReadEventsFile(ByteVector(text.data(), text.size()), 0, read)) << text;
    for (const CachedEvent& event : read) {
      ++events;
      const BencEntity parsed = JsonToBenc(EventText(*event.json));
      ASSERT_TRUE(parsed.IsDict()) << EventText(*event.json);
      EXPECT_EQ(parsed.AsDict().GetString("e"), "upload failed: key=*** refused");
      EXPECT_EQ(parsed.AsDict().GetString("src"), "App ***");
      EXPECT_EQ(parsed.AsDict().GetString("meta"), "m ***");
      const BencEntity* reply = parsed.AsDict().Find("data");
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->AsDict().GetString("reply"), "said ***");
    }
  }
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(events, 2 * RegisteredValueKinds().size());
  for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
    LogSecrets::Instance().Remove(kind.value);
  }
}

// An event quoting a registered value broken by a line break (as a wrapped
// key is), by the log's "?" or escapes of one, or the folder secret in
// another case, reaches the cache's files without a piece a reader could
// take for the value.
TEST_F(MCEventHandlerTest, CacheFilesKeepNoBrokenOrRecasedSecret) {
  static constexpr char kNoData[] = "{}";
  immediate_ = true;
  Init();
  Resume();
  for (const RegisteredValueKind& kind : RegisteredValueKinds())
    LogSecrets::Instance().Add(kind.value);
  for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
    std::vector<std::string> spellings = {kind.value};
    if (kind.value == kTestFolderSecret) {
      std::string lower = kind.value;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      spellings.push_back(lower);
    }
    for (const std::string& spelling : spellings) {
      for (const char* separator : {"\r\n", "\n", "\r", "?", "\\n"}) {
        for (const size_t at : {size_t{1}, spelling.size() / 2, spelling.size() - 1}) {
          const std::string broken = spelling.substr(0, at) + separator + spelling.substr(at);
          handler_->OnHistoryEvent(
              HistoryReporter::MakeEvent("upload failed: " + broken, 12, 1, 1, "App " + broken, "m",
                                         ByteVector(kNoData, 2)),
              0);
        }
      }
    }
  }
  Settle();
  handler_->Save();
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "clienthistorycache")) {
    ++files;
    const std::string text = ReadFileText(entry.path().string());
    for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
      EXPECT_LT(LongestReadRunOf(text, kind.value), kReadRun) << kind.name << ": " << text;
    }
  }
  EXPECT_GT(files, 0u);
  for (const RegisteredValueKind& kind : RegisteredValueKinds()) {
    LogSecrets::Instance().Remove(kind.value);
  }
}

}  // namespace

#include "orx/EventsCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/Bencoding.h"

namespace {

std::string Text(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

CachedEvent Event(uint64_t id, int64_t ts, const std::string& json = "{}") {
  return {id, ts, std::make_shared<const ByteVector>(json.data(), json.size())};
}

// The cache on a synchronous disk strand: each job runs and completes at
// once, under the guard's mutex; with drop set the pool is "gone".
class EventsCacheTest : public testing::Test {
 protected:
  EventsCacheTest() {
    queues_.SetStorageFolder(folder_.Path());
    queues_.SetSubmitter([this](std::unique_ptr<BaseEventsDiskJob> job) {
      if (drop_) return false;
      ++jobs_;
      job->SetGuard(guard_);
      job->Execute();
      job->Complete();
      return true;
    });
  }
  void Fill(int queue, uint64_t count, uint64_t firstId = 1) {
    for (uint64_t i = 0; i < count; ++i) {
      queues_.AddEvent(queue, Event(firstId + i, 1000 + static_cast<int64_t>(i)));
    }
  }
  std::vector<uint64_t> Totals(int queue) const {
    std::vector<uint64_t> totals;
    for (const auto& item : queues_.GetQueue(queue)) totals.push_back(item->GetTotalEvents());
    return totals;
  }
  std::vector<size_t> InMemory(int queue) const {
    std::vector<size_t> sizes;
    for (const auto& item : queues_.GetQueue(queue)) sizes.push_back(item->GetEvents().size());
    return sizes;
  }

  TempFolder folder_;
  std::shared_ptr<EventsCacheGuard> guard_ = std::make_shared<EventsCacheGuard>();
  EventsCacheQueues queues_;
  bool drop_ = false;
  int jobs_ = 0;
};

// The events file's bytes, and both of its forms read back with the id
// filter.
TEST(EventsCacheFileTest, EventsFileBytesAndBothFormsRead) {
  EXPECT_EQ(Text(WriteEventsFile({Event(7, 900)})), "d11:events_jsonld1:ii7e1:ti900e1:e2:{}eee");
  CachedEventList ten;
  for (uint64_t id = 1; id <= 10; ++id) ten.push_back(Event(id, 100 + id, "{\"n\":1}"));
  CachedEventList read;
  ASSERT_TRUE(ReadEventsFile(WriteEventsFile(ten), 4, read));
  ASSERT_EQ(read.size(), 7u);
  EXPECT_EQ(read.front().id, 4u);
  EXPECT_EQ(read.front().ts, 104);
  EXPECT_EQ(Text(*read.front().json), "{\"n\":1}");

  const std::string older = "ld2:idi5e2:tsi50e1:xi1eed2:idi6e2:tsi60eee";
  ASSERT_TRUE(ReadEventsFile(ByteVector(older.data(), older.size()), 0, read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, 5u);
  EXPECT_EQ(read[0].ts, 50);
  EXPECT_EQ(Text(*read[0].json), "{\"id\":5,\"ts\":50,\"x\":1}");
  for (const char* bad : {"i5e", "de", "d11:events_jsoni1ee", "d11:events_json"}) {
    EXPECT_FALSE(ReadEventsFile(ByteVector(bad, strlen(bad)), 0, read)) << bad;
  }
}

// 4999 events fit one item, the 5000th too, the 5001st starts a second;
// each queue fills its own items.
TEST_F(EventsCacheTest, ItemsHoldAtMost5000Events) {
  Fill(0, 4999);
  EXPECT_EQ(Totals(0), (std::vector<uint64_t>{4999}));
  Fill(0, 1, 5000);
  EXPECT_EQ(Totals(0), (std::vector<uint64_t>{5000}));
  Fill(0, 1, 5001);
  EXPECT_EQ(Totals(0), (std::vector<uint64_t>{5000, 1}));
  Fill(1, 2, 6000);
  EXPECT_EQ(Totals(1), (std::vector<uint64_t>{2}));
  EXPECT_NE(queues_.GetQueue(0)[0]->GetFileName(), queues_.GetQueue(0)[1]->GetFileName());
  EXPECT_TRUE(EventsCacheQueues::IsCacheFileName(queues_.GetQueue(0)[0]->GetFileName()));
  EXPECT_EQ(queues_.CountEvents(0), 5001u);
  EXPECT_EQ(queues_.GetOldestEventTime(0), 1000);
  EXPECT_EQ(queues_.CountEvents(2), 0u);
  queues_.AddEvent(2, Event(1, 1));
  EXPECT_EQ(queues_.CountEvents(0) + queues_.CountEvents(1), 5003u);
}

// One placement pass: items 2 to n-2 are written and leave memory, 0 and 1
// are written and stay, the last is left alone; the front is loaded back
// when an upload asks for it.
TEST_F(EventsCacheTest, PlacementKeepsTheFrontAndTheLastInMemory) {
  Fill(0, 5 * 5000 + 10);
  ASSERT_EQ(queues_.GetQueue(0).size(), 6u);
  queues_.ManageMemory(0);
  EXPECT_EQ(InMemory(0), (std::vector<size_t>{5000, 5000, 0, 0, 0, 10}));
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(queues_.GetQueue(0)[i]->IsOnDisk()) << i;
  EXPECT_FALSE(queues_.GetQueue(0)[5]->IsOnDisk());
  EXPECT_EQ(queues_.CountEvents(0), 25010u);

  // Acknowledge the two front items: the third, unloaded, is loaded back.
  EXPECT_EQ(queues_.RemoveThrough(0, 10000), 10000u);
  CachedEventList batch;
  // The first ask starts the load and yields nothing; the next takes them.
  EXPECT_EQ(queues_.GetEvents(0, batch, 30), 0u);
  ASSERT_EQ(queues_.GetEvents(0, batch, 30), 30u);
  EXPECT_EQ(batch.front().id, 10001u);
  EXPECT_EQ(queues_.GetQueue(0).front()->GetEvents().size(), 5000u);
  batch.clear();
  EXPECT_EQ(queues_.GetEvents(0, batch, 0), 5000u);
}

// A write that fails keeps the events in memory and dirty, and nothing is
// dropped until a write succeeds.
TEST_F(EventsCacheTest, AFailedWriteLosesNothing) {
  // A file where the cache's folder should be: every write fails.
  ASSERT_TRUE(WriteFileText(folder_ / "clienthistorycache", "x"));
  Fill(0, 3 * 5000 + 1);
  queues_.ManageMemory(0);
  queues_.ManageMemory(0);
  EXPECT_EQ(InMemory(0), (std::vector<size_t>{5000, 5000, 5000, 1}));
  for (const auto& item : queues_.GetQueue(0)) {
    EXPECT_TRUE(item->IsDirty());
    EXPECT_FALSE(item->IsOnDisk());
    EXPECT_TRUE(item->IsValid());
  }
  ASSERT_EQ(unlink((folder_ / "clienthistorycache").c_str()), 0);
  queues_.ManageMemory(0);
  EXPECT_EQ(InMemory(0), (std::vector<size_t>{5000, 5000, 0, 1}));
  // What is on disk is what left memory.
  const auto& third = queues_.GetQueue(0)[2];
  const std::string bytes = ReadFileText(folder_ / third->GetFileName());
  CachedEventList read;
  ASSERT_TRUE(ReadEventsFile(ByteVector(bytes.data(), bytes.size()), 0, read));
  ASSERT_EQ(read.size(), 5000u);
  EXPECT_EQ(read.front().id, 10001u);
  EXPECT_FALSE(PathExists(folder_ / (third->GetFileName() + ".tmp")));
}

// A name already taken on disk is never written over: the item draws a new
// one and writes there.
TEST_F(EventsCacheTest, ANameTakenOnDiskIsDrawnAgain) {
  Fill(0, 3);
  const std::shared_ptr<EventsCache> item = queues_.GetQueue(0).front();
  const std::string taken = item->GetFileName();
  ASSERT_EQ(mkdir((folder_ / "clienthistorycache").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileText(folder_ / taken, "someone else's"));
  EXPECT_TRUE(item->Save());
  EXPECT_NE(item->GetFileName(), taken);
  EXPECT_TRUE(item->IsDirty());
  EXPECT_EQ(ReadFileText(folder_ / taken), "someone else's");
  EXPECT_TRUE(item->Save());
  EXPECT_TRUE(item->IsOnDisk());
  EXPECT_FALSE(item->IsDirty());
  EXPECT_TRUE(PathExists(folder_ / item->GetFileName()));
  // Once claimed, later writes replace the item's own file.
  item->AddEvent(Event(4, 4));
  EXPECT_TRUE(item->Save());
  EXPECT_TRUE(item->IsOnDisk());
}

// A job the pool cannot take leaves no mark behind: the item can save and
// load again later.
TEST_F(EventsCacheTest, ADroppedJobClearsItsMark) {
  Fill(0, 2);
  const std::shared_ptr<EventsCache> item = queues_.GetQueue(0).front();
  drop_ = true;
  EXPECT_FALSE(item->Save());
  EXPECT_FALSE(item->IsSaving());
  EXPECT_TRUE(item->IsDirty());
  drop_ = false;
  EXPECT_TRUE(item->Save());
  EXPECT_TRUE(item->IsOnDisk());
  EXPECT_TRUE(item->Unload());
  drop_ = true;
  item->Load();
  EXPECT_FALSE(item->IsLoading());
  drop_ = false;
  item->Load();
  EXPECT_EQ(item->GetEvents().size(), 2u);
}

// Five failed loads make an item invalid; it leaves only from the front
// and keeps its file.
TEST_F(EventsCacheTest, FiveFailedLoadsMakeAnItemInvalid) {
  Fill(0, 3 * 5000);
  queues_.ManageMemory(0);
  const std::shared_ptr<EventsCache> front = queues_.GetQueue(0).front();
  ASSERT_TRUE(front->IsOnDisk());
  ASSERT_TRUE(front->Unload());
  const std::string path = folder_ / front->GetFileName();
  const std::string saved = ReadFileText(path);
  ASSERT_TRUE(WriteFileText(path, "garbage"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(front->IsValid()) << i;
    front->Load();
    EXPECT_FALSE(front->IsLoading());
  }
  EXPECT_EQ(front->GetLoadFailures(), 5u);
  EXPECT_FALSE(front->IsValid());
  EXPECT_EQ(queues_.CountEvents(0), 10000u);
  queues_.DropInvalidFront();
  EXPECT_EQ(queues_.GetQueue(0).size(), 2u);
  EXPECT_EQ(ReadFileText(path), "garbage");
  (void)saved;
}

// An emptied item leaves and deletes its file; expiry takes whole items and
// old in-memory events; removing everything leaves no file.
TEST_F(EventsCacheTest, ExpiryAndRemovalDeleteFiles) {
  Fill(0, 3 * 5000 + 5);
  queues_.ManageMemory(0);
  const std::string thirdPath = folder_ / queues_.GetQueue(0)[2]->GetFileName();
  ASSERT_TRUE(PathExists(thirdPath));
  // Times run from 1000: the first item's newest is 5999.
  queues_.ExpireEvents(6000);
  EXPECT_EQ(Totals(0), (std::vector<uint64_t>{5000, 5000, 5}));
  queues_.ExpireEvents(6010);
  EXPECT_EQ(Totals(0), (std::vector<uint64_t>{4990, 5000, 5}));
  EXPECT_TRUE(queues_.GetQueue(0)[0]->IsDirty());
  queues_.RemoveAll();
  EXPECT_TRUE(queues_.GetQueue(0).empty());
  EXPECT_FALSE(PathExists(thirdPath));
  EXPECT_TRUE(ListNames(folder_ / "clienthistorycache").empty());
}

// The metadata text: its item keys in their written order, read back in any
// order; unusable names and empty items are dropped; the older "events" list
// becomes a new item.
TEST_F(EventsCacheTest, MetadataWrittenAndRestored) {
  Fill(0, 5001);
  Fill(1, 2, 9000);
  BencStreamWriter writer;
  writer.AddToken("d").AddString("next_event_id").AddInt64(9002);
  queues_.WriteMetadata(writer);
  writer.AddToken("e");
  const ByteVector bytes = writer.TakeBuffer();
  const std::string text = Text(bytes);
  EXPECT_EQ(text.rfind("d13:next_event_idi9002e5:cacheld9:file_name", 0), 0u) << text;
  const std::string first = queues_.GetQueue(0)[0]->GetFileName();
  const std::string entry = std::to_string(first.size()) + ":" + first +
                            "8:first_idi1e7:last_idi5000e12:total_eventsi5000e"
                            "14:first_event_tsi1000e13:last_event_tsi5999e";
  EXPECT_NE(text.find(entry), std::string::npos) << text;
  EXPECT_NE(text.find("8:cache_ewl"), std::string::npos);
  // Every item was written by the metadata save.
  for (const auto& item : queues_.GetQueue(0)) EXPECT_TRUE(item->IsOnDisk());

  BencEntity parsed;
  ASSERT_NE(Bencoding::ParseByteVector(bytes, parsed), nullptr);
  EventsCacheQueues restored;
  restored.SetStorageFolder(folder_.Path());
  restored.SetSubmitter([this](std::unique_ptr<BaseEventsDiskJob> job) {
    job->SetGuard(guard_);
    job->Execute();
    job->Complete();
    return true;
  });
  EXPECT_EQ(restored.LoadMetadata(parsed.AsDict(), 5), 9001u);
  EXPECT_EQ(restored.CountEvents(0), 5001u);
  EXPECT_EQ(restored.CountEvents(1), 2u);
  CachedEventList batch;
  EXPECT_EQ(restored.GetEvents(0, batch, 0), 0u);  // starts the load
  EXPECT_EQ(restored.GetEvents(0, batch, 0), 5000u);
  EXPECT_EQ(batch.back().id, 5000u);

  const std::string odd =
      "d5:cacheld9:file_name8:../x.dat8:first_idi1e7:last_idi3e12:total_eventsi3ee"
      "d12:total_eventsi2e9:file_name44:clienthistorycache/clienthistoryabcdef01.dat"
      "7:last_idi50e8:first_idi49eed9:file_name37:clienthistorycache/clienthistory1.dat"
      "12:total_eventsi0eee"
      "6:eventsld2:idi60e2:tsi7e1:ai1eed2:idi61e2:tsi8eeee";
  BencEntity oddParsed;
  ASSERT_NE(Bencoding::ParseByteVector(ByteVector(odd.data(), odd.size()), oddParsed), nullptr);
  EventsCacheQueues other;
  other.SetStorageFolder(folder_.Path());
  other.SetSubmitter([this](std::unique_ptr<BaseEventsDiskJob> job) {
    job->SetGuard(guard_);
    job->Execute();
    job->Complete();
    return true;
  });
  // The unusable entry's file stays where it is.
  ASSERT_TRUE(WriteFileText(folder_ / "clienthistorycache/clienthistory1.dat", "kept"));
  EXPECT_EQ(other.LoadMetadata(oddParsed.AsDict(), 5), 61u);
  EXPECT_EQ(ReadFileText(folder_ / "clienthistorycache/clienthistory1.dat"), "kept");
  ASSERT_EQ(other.GetQueue(0).size(), 2u);
  EXPECT_EQ(other.GetQueue(0)[0]->GetFileName(), "clienthistorycache/clienthistoryabcdef01.dat");
  EXPECT_EQ(other.GetQueue(0)[0]->GetLastEventTs(), 5);  // missing: now
  EXPECT_EQ(other.GetQueue(0)[1]->GetTotalEvents(), 2u);
  EXPECT_TRUE(other.GetQueue(0)[1]->IsDirty());
  EXPECT_EQ(Text(*other.GetQueue(0)[1]->GetEvents()[0].json), "{\"a\":1,\"id\":60,\"ts\":7}");
}

TEST(EventsCacheNameTest, CacheFileNames) {
  for (const char* good : {"clienthistorycache/clienthistory0.dat",
                           "clienthistorycache/clienthistoryabcdef01.dat"}) {
    EXPECT_TRUE(EventsCacheQueues::IsCacheFileName(good)) << good;
  }
  for (const char* bad :
       {"clienthistorycache/clienthistory.dat", "clienthistorycache/clienthistoryABC.dat",
        "clienthistorycache/clienthistory123456789.dat", "../clienthistorycache/clienthistory1.dat",
        "clienthistorycache/clienthistory1.dat/x", "clienthistorycache/clienthistory../a.dat"}) {
    EXPECT_FALSE(EventsCacheQueues::IsCacheFileName(bad)) << bad;
  }
}

}  // namespace

/*
 * Checks which of two stored values the load job hands back, and whether it reports that value as
 * partial. SetUp seeds the database on the core thread with a meta value and a partial value that
 * are written at once, and another of each that is only queued. Load then queues one job there and
 * waits on the test thread until the callback has come. All rows of the test's table run against
 * the same database and torrent.
 */
#include "fs/jobs/LoadMetadataJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "support/FakeTorrent.h"
#include "support/IndexingFolder.h"
#include "support/WaitFor.h"
#include "torrent/BaseTorrentFile.h"

namespace {

ByteVector Bytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

class LoadMetadataJobTest : public testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside the lambda leaves only the lambda, so the outer one checks separately that
    // OnCore itself succeeded.
    ASSERT_TRUE(folder_.OnCore([&] {
      SyncDb& db = *folder_.Controller().database;
      ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
      ASSERT_TRUE(db.WriteKeyValueNow(SyncDb::kMeta, Bytes("stored-hash"), Bytes("stored-meta")));
      db.QueueKeyValue(SyncDb::kMeta, Bytes("queued-hash"), Bytes("queued-meta"));
      ASSERT_TRUE(db.WritePartialMetaNow(Bytes("stored-part"), "hash-A", Bytes("stored-partial")));
      db.QueuePartialMeta(Bytes("queued-part"), "hash-B", Bytes("queued-partial"));
    }));
  }

  struct Outcome {
    std::string value;
    bool partial = false;
  };
  Outcome Load(const std::string& meta, const std::string& part, const std::string& expected,
               bool skipMeta) {
    auto result = std::make_shared<ByteVector>();
    std::atomic<int> calls{0};
    Outcome outcome;
    EXPECT_TRUE(folder_.OnCore([&] {
      SyncFilesController& c = folder_.Controller();
      QueueJobParams params;
      params.runNow = true;
      c.QueueEntryJob(std::make_unique<LoadMetadataJob>(c, &torrent_, Bytes(meta), Bytes(part),
                                                        Bytes(expected), skipMeta, result,
                                                        [&](bool partial) {
                                                          // Stored before the count goes up, so a waiting
                                                          // thread that sees calls at 1 also sees the final
                                                          // partial flag.
                                                          outcome.partial = partial;
                                                          ++calls;
                                                        }),
                      params);
    }));
    // The job gives its reference back on the core thread, under its lock.
    EXPECT_TRUE(WaitFor([&] {
      ScopedCoreLock lock;
      // The next row uses the same torrent, so its reference count has to be back at 0 before Load
      // returns.
      return calls.load() == 1 && torrent_.GetIoRefs() == 0;
    }));
    outcome.value.assign(result->begin(), result->end());
    return outcome;
  }

  IndexingFolder folder_;
  FakeTorrent torrent_{"f"};
};

// The meta value of the file's hash comes first; without one (or told to
// skip it) the partial value, when it belongs to the expected hash. Queued
// values count as written ones.
TEST_F(LoadMetadataJobTest, ReadsMetaThenPartialMeta) {
  // For "partial of another hash", no meta exists under "other", and the value under "stored-part"
  // was written with hash-A while the row expects hash-B, so the result stays empty and partial
  // stays false.
  const struct {
    const char* name;
    const char* meta;
    const char* part;
    const char* expected;
    bool skipMeta;
    const char* value;
    bool partial;
  } cases[] = {
      {"stored meta", "stored-hash", "stored-part", "hash-A", false, "stored-meta", false},
      {"queued meta", "queued-hash", "", "", false, "queued-meta", false},
      {"meta skipped", "stored-hash", "stored-part", "hash-A", true, "stored-partial", true},
      {"no meta", "other", "stored-part", "hash-A", false, "stored-partial", true},
      {"queued partial", "other", "queued-part", "hash-B", false, "queued-partial", true},
      {"partial of another hash", "other", "stored-part", "hash-B", false, "", false},
      {"nothing", "other", "other", "hash-A", false, "", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = Load(test.meta, test.part, test.expected, test.skipMeta);
    EXPECT_EQ(outcome.value, test.value);
    EXPECT_EQ(outcome.partial, test.partial);
  }
}

}  // namespace

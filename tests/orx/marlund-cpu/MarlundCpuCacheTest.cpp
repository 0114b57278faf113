// Requests' identities and replies, and the response caches in memory and
// in SQLite, their jobs run at once by a synchronous disk strand.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/SettingsRecords.h"
#include "core/ExecuteScriptJob.h"
#include "orx/marlund-cpu/MarlundCpuCache.h"
#include "orx/marlund-cpu/MarlundCpuRequest.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "util/BencodedDict.h"

namespace {

using MarlundCpu::CacheBase;
using MarlundCpu::RequestId;

// The disk strand of the tests: each job runs and completes when posted,
// so the order is the order posted.
struct SyncStrand {
  std::vector<std::string> names;
  CacheBase::Poster Poster() {
    return [this](std::unique_ptr<Worker::Job> job) {
      names.push_back(job->GetName());
      job->Execute();
      job->Complete();
    };
  }
};

class RecordingTask : public MarlundCpu::ITaskCallback {
 public:
  void OnRequestComplete(const std::shared_ptr<MarlundCpu::AbstractRequest>& request,
                         const BencodedDict& reply) override {
    fromCache.push_back(request == nullptr);
    replies.push_back(reply.AsEntity().ToJson());
  }
  void RemoveRequest(const std::shared_ptr<MarlundCpu::AbstractRequest>&) override { ++removed; }
  void OnCacheMiss(const RequestId& id) override { misses.push_back(id.GetText()); }
  bool LaunchScript(std::unique_ptr<ExecuteScriptJob>&) override { return false; }
  MarlundCpuSyncFolder* AcquireSyncFolder(const std::string&, const std::string&,
                                          const std::function<void(BencodedDict&)>&) override {
    return nullptr;
  }
  MarlundCpuSyncFolder* FindSyncFolder(const std::string&) override { return nullptr; }
  void RemoveFolder(MarlundCpuSyncFolder&) override {}
  std::vector<std::string> replies;
  std::vector<bool> fromCache;
  std::vector<std::string> misses;
  int removed = 0;
};

class TestRequest : public MarlundCpu::AbstractRequest {
 public:
  using AbstractRequest::AbstractRequest;
  bool Execute(ActiveList&) override { return true; }
};

RequestId Id(const std::string& json) {
  return RequestId(BencodedDict::FromJson(json).AsDict());
}

BencEntity Reply(const std::string& json) {
  return BencodedDict::FromJson(json);
}

TEST(MarlundCpuRequestIdTest, EqualityFollowsTheMembersNotTheirOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"job":"j1","n":2})", R"({"n":2,"job":"j1"})", true},
      {R"({"job":"j1","x":{"b":1,"a":2}})", R"({"x":{"a":2,"b":1},"job":"j1"})", true},
      {R"({"job":"j1","n":2})", R"({"job":"j1","n":"2"})", false},
      {R"({"job":"j1","n":[1,2]})", R"({"job":"j1","n":[2,1]})", false},
      {R"({"job":"j1"})", R"({"job":"j2"})", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Id(test.a) == Id(test.b), test.equal) << test.a << " " << test.b;
  }
  EXPECT_EQ(Id(R"({"job":"j1","n":2})").GetJob(), "j1");
  EXPECT_EQ(Id(R"({"job":5})").GetJob(), "");
  EXPECT_EQ(RequestId::FromJson(R"({"n":2,"job":"j1"})"), Id(R"({"job":"j1","n":2})"));
  EXPECT_THROW(RequestId::FromJson("[1]"), std::runtime_error);
  try {
    RequestId::FromJson("not json");
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()), "RequestId failed parsing json not json");
  }
}

TEST(MarlundCpuRequestTest, CompletionsReplyOnceWithTheirValueAndOnlySuccessIsStored) {
  struct Case {
    std::string output;
    const char* value;
  };
  const Case cases[] = {
      {"{\"a\":1}\n", R"({"a":1})"},
      {"[1,2]", "[1,2]"},
      {"42", "42"},
      {"true", "true"},
      {"hello world\n", R"("hello world")"},
      // A NUL byte stays, escaped, with what follows it.
      {std::string("abc\0def", 7), R"("abc\u0000def")"},
      {"", R"("")"},
  };
  // The process's cache takes the store's limit, which no store loaded here
  // has set.
  CoreSettings().marlund_cpu_max_cache_size.store(52428800);
  auto task = std::make_shared<RecordingTask>();
  int n = 0;
  for (const Case& test : cases) {
    const std::string message = R"({"id":{"job":"out","n":)" + std::to_string(++n) + "}}";
    auto request = std::make_shared<TestRequest>(BencodedDict::FromJson(message).AsDict(), task);
    request->CompleteWithOutput(ByteVector(test.output.data(), test.output.size()));
    ASSERT_FALSE(task->replies.empty());
    EXPECT_EQ(task->replies.back(), R"({"reqId":{"job":"out","n":)" + std::to_string(n) +
                                        R"(},"value":)" + test.value + "}")
        << test.output;
  }
  auto trimmed = std::make_shared<TestRequest>(
      BencodedDict::FromJson(R"({"id":{"job":"t","n":1}})").AsDict(), task);
  trimmed->Complete("  done\r\n");
  EXPECT_EQ(task->replies.back(), R"({"reqId":{"job":"t","n":1},"value":"done"})");
  // A second completion sends nothing.
  const size_t replies = task->replies.size();
  trimmed->CompleteWithError("late");
  trimmed->Complete("again");
  EXPECT_EQ(task->replies.size(), replies);

  // The process's cache (in memory without a storage folder) holds the
  // successes, not the errors.
  auto failed = std::make_shared<TestRequest>(
      BencodedDict::FromJson(R"({"id":{"job":"t","n":2}})").AsDict(), task);
  failed->CompleteWithError("no");
  EXPECT_EQ(task->replies.back(), R"({"error":"no","reqId":{"job":"t","n":2}})");
  EXPECT_FALSE(MarlundCpu::GetResponseCache()->ReadResponse(failed->GetRequestId(), task));
  EXPECT_TRUE(MarlundCpu::GetResponseCache()->ReadResponse(trimmed->GetRequestId(), task));
  EXPECT_EQ(task->replies.back(), R"({"reqId":{"job":"t","n":1},"value":"done"})");
  EXPECT_TRUE(task->fromCache.back());
}

// Both caches keep one entry per key, evict oldest first by size and
// refresh an entry that is read.
class MarlundCpuCacheTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<CacheBase> Make(uint64_t maxSize) {
    if (!GetParam())
      return std::make_shared<MarlundCpu::InMemoryResponseCache>(maxSize, strand_.Poster());
    // Each its own file: a cache holds its database exclusively.
    return std::make_shared<MarlundCpu::DbResponseCache>(
        folder_ / ("mcpuCache" + std::to_string(++files_) + ".db"), maxSize, strand_.Poster(), 2,
        "WAL");
  }
  TempFolder folder_;
  int files_ = 0;
  SyncStrand strand_;
  std::shared_ptr<RecordingTask> task_ = std::make_shared<RecordingTask>();
};

TEST_P(MarlundCpuCacheTest, SizeBoundsTheIndexOldestFirstAndAReadRefreshes) {
  const BencEntity reply = Reply(R"({"value":"xxxxxxxxxx"})");
  const uint64_t size = reply.AsDict().Serialize().size();
  {
    // Limit 0: every write is removed at once.
    auto cache = Make(0);
    cache->WriteResponse(Id(R"({"job":"j","n":1})"), reply.AsDict());
    EXPECT_EQ(cache->GetCount(), 0u);
    EXPECT_FALSE(cache->ReadResponse(Id(R"({"job":"j","n":1})"), task_));
  }
  auto cache = Make(size * 3 + 1);
  for (int n = 1; n <= 3; ++n) {
    cache->WriteResponse(Id(R"({"job":"j","n":)" + std::to_string(n) + "}"), reply.AsDict());
  }
  EXPECT_EQ(cache->GetCount(), 3u);
  // Read 1: now 2 is the oldest, and the fourth write evicts it.
  EXPECT_TRUE(cache->ReadResponse(Id(R"({"job":"j","n":1})"), task_));
  EXPECT_EQ(task_->replies.back(), R"({"value":"xxxxxxxxxx"})");
  cache->WriteResponse(Id(R"({"job":"j","n":4})"), reply.AsDict());
  EXPECT_EQ(cache->GetCount(), 3u);
  EXPECT_FALSE(cache->ReadResponse(Id(R"({"job":"j","n":2})"), task_));
  EXPECT_TRUE(cache->ReadResponse(Id(R"({"n":1,"job":"j"})"), task_));
  // A reply as large as the limit is written and removed again.
  auto small = Make(size);
  small->WriteResponse(Id(R"({"job":"j","n":9})"), reply.AsDict());
  EXPECT_EQ(small->GetCount(), 0u);
}

TEST_P(MarlundCpuCacheTest, ASecondWriteOfAKeyReplacesItAndTheCacheKeepsWorking) {
  auto cache = Make(1 << 20);
  const RequestId id = Id(R"({"job":"j","n":1})");
  cache->WriteResponse(id, Reply(R"({"value":1})").AsDict());
  cache->WriteResponse(id, Reply(R"({"value":2})").AsDict());
  EXPECT_EQ(cache->GetCount(), 1u);
  EXPECT_TRUE(cache->ReadResponse(id, task_));
  EXPECT_EQ(task_->replies.back(), R"({"value":2})");
  const RequestId other = Id(R"({"job":"j","n":2})");
  cache->WriteResponse(other, Reply(R"({"value":3})").AsDict());
  EXPECT_TRUE(cache->ReadResponse(other, task_));
  EXPECT_EQ(task_->replies.back(), R"({"value":3})");
}

TEST_P(MarlundCpuCacheTest, RetainedJobRunsKeepTheirRepliesAndTheOthersLeaveTheIndexToo) {
  auto cache = Make(1 << 20);
  cache->WriteResponse(Id(R"({"job":"a","n":1})"), Reply(R"({"value":1})").AsDict());
  cache->WriteResponse(Id(R"({"job":"b","n":1})"), Reply(R"({"value":2})").AsDict());
  cache->RetainJobRuns({"a"});
  EXPECT_EQ(cache->GetCount(), 1u);
  EXPECT_FALSE(cache->ReadResponse(Id(R"({"job":"b","n":1})"), task_));
  EXPECT_TRUE(cache->ReadResponse(Id(R"({"job":"a","n":1})"), task_));
  EXPECT_TRUE(task_->misses.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, MarlundCpuCacheTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Database" : "Memory"; });

std::string Sqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* text, int columns, char** values, char**) {
          for (int i = 0; i < columns; ++i) {
            *static_cast<std::string*>(text) += (values[i] != nullptr ? values[i] : "NULL");
            *static_cast<std::string*>(text) += i + 1 < columns ? "|" : "\n";
          }
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

TEST(MarlundCpuDbCacheTest, RepliesOutliveTheCacheInTheNamedTableAndAFileOnlyTheAgentReads) {
  TempFolder folder;
  SyncStrand strand;
  auto task = std::make_shared<RecordingTask>();
  const std::string path = folder / "mcpuCache.db";
  {
    MarlundCpu::DbResponseCache cache(path, 1 << 20, strand.Poster(), 2, "WAL");
    cache.WriteResponse(Id(R"({"job":"j","n":1})"), Reply(R"({"value":"kept"})").AsDict());
  }
  {
    // Unknown modes never reach the pragma text.
    LogCapture log(0xFFFFFFFFu);
    MarlundCpu::DbResponseCache cache(path, 1 << 20, strand.Poster(), 9, "WAL; DROP TABLE cache");
    EXPECT_EQ(cache.GetCount(), 1u);
    EXPECT_TRUE(cache.ReadResponse(Id(R"({"n":1,"job":"j"})"), task));
    EXPECT_EQ(task->replies.back(), R"({"value":"kept"})");
    bool warned = false;
    for (const std::string& line : log.Lines()) {
      if (line.find("is no journal mode, using WAL") != std::string::npos) warned = true;
    }
    EXPECT_TRUE(warned);
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Sqlite(path, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Sqlite(path, "SELECT name FROM sqlite_master ORDER BY name"),
            "cache\ncache_idx\nsqlite_autoindex_cache_1\n");
  EXPECT_EQ(Sqlite(path, "SELECT key, jobRunId FROM cache"), "{\"job\":\"j\",\"n\":1}|j\n");

  // A key that is no request id: the process falls back to memory.
  Sqlite(path, "INSERT INTO cache VALUES ('not json', 'j', x'00')");
  LogCapture log(0xFFFFFFFFu);
  std::shared_ptr<CacheBase> fallback =
      MarlundCpu::MakeResponseCache(folder.Path(), 1 << 20, strand.Poster(), 2, "WAL");
  EXPECT_NE(dynamic_cast<MarlundCpu::InMemoryResponseCache*>(fallback.get()), nullptr);
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    if (line.find("Failed setting up cache, using in-memory fall back: RequestId failed parsing "
                  "json not json") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  // Without a storage folder: memory, never a file at the root.
  EXPECT_NE(dynamic_cast<MarlundCpu::InMemoryResponseCache*>(
                MarlundCpu::MakeResponseCache("", 1 << 20, strand.Poster(), 2, "WAL").get()),
            nullptr);
}

// A disk that writes nothing for a while: the replies handed to it hold at
// most the bound; the ones past it are not stored (a repeat runs, never
// finds an older reply of its key), and once the disk has caught up replies
// are stored again.
TEST(MarlundCpuDbCacheTest, RepliesWaitingForTheDiskHoldTheBoundAndThoseBeyondAreNotStored) {
  TempFolder folder;
  std::vector<std::unique_ptr<Worker::Job>> held;
  bool holding = false;
  MarlundCpu::DbResponseCache cache(
      folder / "mcpuCache.db", uint64_t{1} << 30,
      [&](std::unique_ptr<Worker::Job> job) {
        if (holding) {
          held.push_back(std::move(job));
          return;
        }
        job->Execute();
        job->Complete();
      },
      2, "WAL");
  auto task = std::make_shared<RecordingTask>();
  const BencEntity small = Reply(R"({"value":"before"})");
  const RequestId kept = Id(R"({"job":"j","n":0})");
  cache.WriteResponse(kept, small.AsDict());
  holding = true;
  const BencEntity large = Reply(R"({"value":")" + std::string(1 << 20, 'v') + R"("})");
  constexpr int kReplies = 64;
  for (int n = 1; n <= kReplies; ++n) {
    cache.WriteResponse(Id(R"({"job":"j","n":)" + std::to_string(n) + "}"), large.AsDict());
    ASSERT_LE(cache.GetUnwrittenBytes(), CacheBase::kMaxUnwrittenBytes) << n;
  }
  // The older reply of a key written again past the bound goes too.
  cache.WriteResponse(kept, large.AsDict());
  const uint64_t stored = CacheBase::kMaxUnwrittenBytes / large.AsDict().Serialize().size();
  EXPECT_EQ(cache.GetUnstoredCount(), kReplies + 1 - stored);
  EXPECT_TRUE(cache.ReadResponse(Id(R"({"job":"j","n":1})"), task));
  EXPECT_FALSE(cache.ReadResponse(Id(R"({"job":"j","n":)" + std::to_string(kReplies) + "}"), task));
  EXPECT_FALSE(cache.ReadResponse(kept, task));

  holding = false;
  for (std::unique_ptr<Worker::Job>& job : held) {
    job->Execute();
    job->Complete();
  }
  held.clear();
  EXPECT_EQ(cache.GetUnwrittenBytes(), 0u);
  EXPECT_TRUE(task->replies.size() == 1 && task->replies.back().size() > (1u << 20));
  const RequestId later = Id(R"({"job":"j","n":1000})");
  cache.WriteResponse(later, large.AsDict());
  EXPECT_TRUE(cache.ReadResponse(later, task));
  EXPECT_EQ(task->replies.back(), large.ToJson());
  EXPECT_EQ(cache.GetUnstoredCount(), kReplies + 1 - stored);
}

TEST(MarlundCpuDbCacheTest, AnEmptyStoredReplyIsAMissAndTheRequestRuns) {
  TempFolder folder;
  SyncStrand strand;
  auto task = std::make_shared<RecordingTask>();
  const std::string path = folder / "mcpuCache.db";
  const RequestId id = Id(R"({"job":"j","n":1})");
  {
    MarlundCpu::DbResponseCache cache(path, 1 << 20, strand.Poster(), 2, "WAL");
    cache.WriteResponse(id, Reply(R"({"value":1})").AsDict());
  }
  // The stored reply is emptied while no agent holds the file.
  Sqlite(path, "UPDATE cache SET value = x''");
  MarlundCpu::DbResponseCache cache(path, 1 << 20, strand.Poster(), 2, "WAL");
  EXPECT_TRUE(cache.ReadResponse(id, task));
  EXPECT_TRUE(task->replies.empty());
  ASSERT_EQ(task->misses.size(), 1u);
  EXPECT_EQ(task->misses[0], id.GetText());
  EXPECT_EQ(cache.GetCount(), 0u);
}

}  // namespace

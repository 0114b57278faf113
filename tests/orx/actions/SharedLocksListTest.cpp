// The lock listing's pieces on their own: the sort table and the
// continuation ring, the console form of an entry, the CSV writer, and the
// page generator over a lock server of a fake folder on a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/HashProvider.h"
#include "core/entity-query/shared-locks/LocksQuery.h"
#include "orx/actions/MCActionGetSharedLocksList.h"
#include "orx/actions/MCActionTables.h"
#include "orx/actions/SharedLocksActionUtils.h"
#include "shared-locks/LockTestSupport.h"
#include "shared-locks/SLNode.h"
#include "shared-locks/SharedLocksServer.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

LockEntry Named(const std::string& fileName, int64_t time = 0, uint32_t access = 0) {
  LockEntry entry;
  entry.fileName = fileName;
  entry.lockAquiryTime = time;
  entry.access = access;
  return entry;
}

TEST(SharedLocksSortTest, TheTableHoldsTwelveExactKeysWithByteOrderTexts) {
  for (const char* key :
       {"path", "fileName", "userName", "lockAquiryTime", "duration", "access", "shareAccess",
        "exclusiveOwner", "exclusiveOwnerName", "processName", "lockOwner", "lockOwnerName"}) {
    EXPECT_NE(FindLockSorter(key), nullptr) << key;
  }
  EXPECT_EQ(FindLockSorter("FileName"), nullptr);
  EXPECT_EQ(FindLockSorter("size"), nullptr);
  EXPECT_EQ(FindLockSorter("fileName"), FindLockSorter("fileName")) << "one object per key";

  const auto sorter = FindLockSorter("fileName");
  const struct {
    std::string a;
    std::string b;
    int sign;
  } texts[] = {
      {"a", "a", 0},     {"a", "ab", -1},      {"B", "a", -1},
      {"ab", "abc", -1}, {"\xC3\xA9", "z", 1},  // bytes are unsigned
      {"b", "a", 1},
  };
  for (const auto& test : texts) {
    const int result = sorter->Compare(Named(test.a), Named(test.b));
    EXPECT_EQ((result > 0) - (result < 0), test.sign) << test.a << " " << test.b;
  }
  const auto access = FindLockSorter("access");
  EXPECT_LT(access->Compare(Named("x", 0, 0), Named("x", 0, 7)), 0);
  EXPECT_LT(FindLockSorter("lockAquiryTime")->Compare(Named("x", 10), Named("x", 20)), 0);
  EXPECT_GT(FindLockSorter("duration")->Compare(Named("x", 10), Named("x", 20)), 0);
}

TEST(SharedLocksSortTest, OrdersCompareElementByElementAndDescendingReverses) {
  const LockSortOrder byAccessThenName{{FindLockSorter("access"), true},
                                       {FindLockSorter("fileName"), false}};
  EXPECT_TRUE(CompareBySortEntries(byAccessThenName, Named("b", 0, 7), Named("a", 0, 1)));
  EXPECT_TRUE(CompareBySortEntries(byAccessThenName, Named("a", 0, 7), Named("b", 0, 7)));
  EXPECT_FALSE(CompareBySortEntries(byAccessThenName, Named("a", 0, 7), Named("a", 0, 7)));
  EXPECT_FALSE(CompareBySortEntries(LockSortOrder(), Named("a"), Named("b")));
  const LockSortOrder& standard = DefaultLockSortOrder();
  ASSERT_EQ(standard.size(), 3u);
  EXPECT_EQ(standard[0].sorter, FindLockSorter("lockAquiryTime"));
  EXPECT_EQ(standard[1].sorter, FindLockSorter("path"));
  EXPECT_EQ(standard[2].sorter, FindLockSorter("fileName"));
  EXPECT_TRUE(standard == DefaultLockSortOrder());
  EXPECT_FALSE(standard == byAccessThenName);
}

TEST(LockListContinuationCacheTest, ASixthListingPushesOutTheOldestAndATakeServesOnce) {
  LockListContinuationCache& ring = LockListContinuationCache::Instance();
  ring.Clear();
  std::vector<std::shared_ptr<sharedlocks::Generator>> listings;
  for (int i = 0; i < 6; ++i) {
    listings.push_back(std::make_shared<sharedlocks::Generator>(sharedlocks::LockListParams()));
    ring.Store("T" + std::to_string(i), listings.back());
  }
  EXPECT_EQ(ring.Size(), 5u);
  EXPECT_FALSE(ring.Find("T0"));
  EXPECT_EQ(ring.Take("T0"), nullptr);
  EXPECT_TRUE(ring.Find("T2"));
  EXPECT_TRUE(ring.Find("T2")) << "a look-up keeps the listing";
  EXPECT_EQ(ring.Take("T2"), listings[2]);
  EXPECT_EQ(ring.Take("T2"), nullptr);
  EXPECT_EQ(ring.Size(), 4u);
  for (const char* token : {"T1", "T3", "T4", "T5"}) EXPECT_TRUE(ring.Find(token)) << token;
  ring.Clear();
  EXPECT_EQ(ring.Size(), 0u);
}

TEST(SharedLocksEntryFormTest, AnEntryIsWrittenWithItsTwelveKeys) {
  LockEntry entry = Named("Plan.txt", 1000, 3);
  entry.path = "a/b";
  entry.shareAccess = 5;
  entry.processName = "word";
  entry.userName = "D\\Ann";
  entry.lockOwner = PeerID();
  entry.lockOwnerName = "peer";
  BencEntity written(BENC_DICT);
  SerializeLockEntry(written.AsDict(), entry, 1030);
  EXPECT_EQ(written.ToJson(),
            R"({"access":3,"duration":30,"exclusiveOwner":"","exclusiveOwnerName":"",)"
            R"("fileName":"Plan.txt","lockAquiryTime":1000,)"
            R"("lockOwner":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","lockOwnerName":"peer","path":"a/b",)"
            R"("processName":"word","shareAccess":5,"userName":"D\\Ann"})");
  EXPECT_EQ(LockDuration(entry, 900), 0) << "a lock recorded after now";
  EXPECT_EQ(LockPathAndFileName(entry), "a/b/Plan.txt");
  entry.path.clear();
  EXPECT_EQ(LockPathAndFileName(entry), "Plan.txt");
}

class LockServerFixture : public ::testing::Test {
 protected:
  LockServerFixture() : host_(Sha2Provider::Instance()) {
    server_ = SharedLocksServer::Create(host_);
    LockListContinuationCache::Instance().Clear();
    sharedlocks::LockEntriesCache::Instance().Reset();
  }
  ~LockServerFixture() override {
    LockListContinuationCache::Instance().Clear();
    sharedlocks::LockEntriesCache::Instance().Reset();
  }

  void Send(uint64_t owner, const std::string& request) {
    const BencEntity parsed = Parse(request);
    server_->OnMessage(FakeCaller(owner), parsed.AsDict(), [](const BencodedDict&) {});
  }
  // A read open of name directly under the root, or under folder.
  void Open(uint64_t owner, const std::string& name, const std::string& folder = "",
            const std::string& user = "") {
    std::string file = "d1:ai1e1:si7e" +
                       (user.empty() ? "" : "2:un" + std::to_string(user.size()) + ":" + user) +
                       "e";
    std::string tree = "d" + std::to_string(name.size()) + ":" + name + file + "e";
    if (!folder.empty()) {
      tree = "d" + std::to_string(folder.size()) + ":" + folder + "d1:n" + tree + "ee";
    }
    Send(owner, "d1:c5:locks1:n" + tree + "13:startup_tokeni5ee");
  }
  std::vector<LockEntry> Collect() {
    std::vector<LockEntry> entries;
    std::atomic<bool> cancelled{false};
    sharedlocks::EnumLockEntriesAsFlatList presenter;
    EXPECT_EQ(presenter.CollectEntries(entries, *server_, LockOwnerDirectory(), cancelled), "");
    return entries;
  }
  sharedlocks::LockListParams Params(int64_t jobId, uint64_t maxEntries, int64_t maxCacheAge = 0) {
    sharedlocks::LockListParams params;
    params.presenter = std::make_unique<sharedlocks::EnumLockEntriesAsFlatList>();
    params.sortOrder = {{FindLockSorter("fileName"), false}};
    params.query = LocksQuery::Create(nullptr, CachedWallClockSeconds(), true);
    params.server = server_;
    params.jobId = jobId;
    params.maxEntries = maxEntries;
    params.maxCacheAge = maxCacheAge;
    return params;
  }
  static std::vector<std::string> Names(const sharedlocks::LockListPage& page) {
    std::vector<std::string> names;
    const BencEntity* files = page.content.AsDict().Find("lockedFiles");
    if (files == nullptr) return names;
    for (const BencEntity& file : files->GetVectorUnchecked()) {
      names.push_back(file.AsDict().GetString("fileName"));
    }
    return names;
  }

  FakeMonotonicSeconds clock_;
  FakeLocksHost host_;
  std::shared_ptr<SharedLocksServer> server_;
  const LockOwnerDirectory owners_;
};

TEST_F(LockServerFixture, EntriesTakeTheirPathUserAndOwnerFromTheTree) {
  Send(Key(2), "d1:c10:user_names5:usersld6:domain1:D4:name3:Ann3:sid3:S-1eee");
  Send(Key(2), "d1:c10:user_names5:usersld6:domain0:4:name3:Bob3:sid3:S-2eee");
  Open(Key(2), "f", "a", "S-1");
  Open(Key(2), "g", "", "S-2");
  Open(Key(3), "h", "", "S-9");
  LockOwnerDirectory owners;
  owners.Add(Key(2), PeerID(), "peer two");
  std::vector<LockEntry> entries;
  std::atomic<bool> cancelled{false};
  EXPECT_EQ(
      sharedlocks::EnumLockEntriesAsFlatList().CollectEntries(entries, *server_, owners, cancelled),
      "");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "a");
  EXPECT_EQ(entries[0].fileName, "f");
  EXPECT_EQ(entries[0].userName, "D\\Ann");
  EXPECT_EQ(entries[0].lockOwnerName, "peer two");
  EXPECT_EQ(LockOwnerText(entries[0].lockOwner).size(), 32u);
  EXPECT_EQ(entries[1].userName, "Bob") << "no domain, no backslash";
  EXPECT_EQ(entries[2].userName, "S-9") << "a user never reported";
  EXPECT_EQ(entries[2].lockOwnerName, "") << "an owner this agent does not know";

  const SLNode* node = server_->GetTree().Find("a/f");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(BuildNodePath(node->GetParent(), node->GetName(), '/'), "a/f");
  EXPECT_EQ(BuildNodePath(&server_->GetTree().GetRoot(), "x", '/'), "x");
  EXPECT_EQ(BuildNodePath(nullptr, "x", '/'), "");
}

TEST_F(LockServerFixture, PagesGoOnWhereTheLastStoppedAndCountEveryMatch) {
  for (const char* name : {"c", "a", "b"}) Open(Key(2), name);
  sharedlocks::Generator listing(Params(7, 2));
  std::optional<sharedlocks::LockListPage> first = listing.NextPage(owners_);
  ASSERT_TRUE(first);
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(first->hasMore);
  EXPECT_EQ(first->content.AsDict().GetInt64("numberOfLocks", 0), 3);
  clock_.Advance(3);
  std::optional<sharedlocks::LockListPage> second = listing.NextPage(owners_);
  ASSERT_TRUE(second);
  EXPECT_EQ(Names(*second), std::vector<std::string>{"c"});
  EXPECT_FALSE(second->hasMore);
  EXPECT_EQ(second->content.AsDict().GetInt64("currentTime", 0),
            first->content.AsDict().GetInt64("currentTime", 1))
      << "the listing's start time holds for every page";

  // No room: nothing listed, but more to come.
  sharedlocks::Generator none(Params(7, 0, 100));
  std::optional<sharedlocks::LockListPage> empty = none.NextPage(owners_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Names(*empty).empty());
  EXPECT_TRUE(empty->hasMore);
}

TEST_F(LockServerFixture, TheCacheServesWithinItsAgeAndAnotherFolderRefillsIt) {
  Open(Key(2), "a");
  sharedlocks::Generator first(Params(7, 10, 5));
  ASSERT_TRUE(first.NextPage(owners_));
  Open(Key(2), "b");
  clock_.Advance(5);
  const auto count = [this](int64_t jobId, int64_t maxCacheAge) {
    sharedlocks::Generator listing(Params(jobId, 10, maxCacheAge));
    return listing.NextPage(owners_)->content.AsDict().GetInt64("numberOfLocks", -1);
  };
  EXPECT_EQ(count(7, 5), 1) << "an age equal to the limit reuses the cache";
  LockListContinuationCache::Instance().Store(
      "K", std::make_shared<sharedlocks::Generator>(sharedlocks::LockListParams()));
  EXPECT_EQ(count(8, 5), 2) << "another job id refills";
  EXPECT_FALSE(LockListContinuationCache::Instance().Find("K")) << "a refill drops every token";
  Open(Key(2), "c");
  EXPECT_EQ(count(8, 0), 2) << "the same second";
  EXPECT_EQ(count(8, -1), 3) << "a negative age refills every page";
}

// Collects what the flat list does, then reports a cancel, as a walk
// stopped half-way does.
class StoppingPresenter final : public sharedlocks::Presenter {
 public:
  std::pair<size_t, bool> Present(BencodedDict& page, const LockEntry* first, size_t count,
                                  uint64_t startFrom, bool hasStartFrom, uint64_t maxEntries,
                                  const LocksQuery& query, int64_t now,
                                  int64_t currentTime) override {
    return flat_.Present(page, first, count, startFrom, hasStartFrom, maxEntries, query, now,
                         currentTime);
  }
  std::string CollectEntries(std::vector<LockEntry>& entries, SharedLocksServer& server,
                             const LockOwnerDirectory& owners,
                             const std::atomic<bool>& cancelled) override {
    flat_.CollectEntries(entries, server, owners, cancelled);
    entries.resize(1);
    return "Canceled";
  }
  std::string FormatCsv(const BencEntity* lockedFiles) override {
    return flat_.FormatCsv(lockedFiles);
  }

 private:
  sharedlocks::EnumLockEntriesAsFlatList flat_;
};

TEST_F(LockServerFixture, ACancelledListingEndsAndLeavesTheCacheToBeRefilled) {
  Open(Key(2), "a");
  Open(Key(2), "b");
  std::vector<LockEntry> none;
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(
      sharedlocks::EnumLockEntriesAsFlatList().CollectEntries(none, *server_, owners_, cancelled),
      "Canceled");
  EXPECT_TRUE(none.empty());

  sharedlocks::Generator listing(Params(7, 10, 100));
  listing.cancelled = true;
  std::optional<sharedlocks::LockListPage> page = listing.NextPage(owners_);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->errorText, "Cancelled");
  EXPECT_TRUE(listing.Ended());
  EXPECT_FALSE(listing.NextPage(owners_));

  // A refill that stopped half-way leaves the cache stale: the next listing
  // of the folder it held before, well within its age, refills instead of
  // reading the half.
  sharedlocks::Generator fill(Params(7, 10, 100));
  ASSERT_TRUE(fill.NextPage(owners_));
  sharedlocks::LockListParams params = Params(9, 10, 100);
  params.presenter = std::make_unique<StoppingPresenter>();
  sharedlocks::Generator stopped(std::move(params));
  EXPECT_EQ(stopped.NextPage(owners_)->errorText, "Canceled");
  sharedlocks::Generator after(Params(7, 10, 100));
  EXPECT_EQ(after.NextPage(owners_)->content.AsDict().GetInt64("numberOfLocks", -1), 2);
}

TEST_F(LockServerFixture, AListingOfAServerThatWentSaysSo) {
  Open(Key(2), "a");
  sharedlocks::Generator listing(Params(7, 10));
  server_.reset();
  std::optional<sharedlocks::LockListPage> page = listing.NextPage(owners_);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->serverGone);
  EXPECT_TRUE(listing.Ended());
}

TEST(SharedLocksCsvTest, FieldsAreQuotedWhereTheyWouldBreakTheRowAndNumbersKeptWhole) {
  BencEntity files(BENC_LIST);
  BencodedDict& row = *files.AsList().AppendDict();
  row.InsertString("a", "plain");
  row.InsertString("b", "x,y");
  row.InsertString("c", "say \"hi\"");
  row.InsertString("d", "two\nlines");
  row.InsertString("e", "cr\rhere");
  row.InsertInt64("f", 5000000000);
  row.InsertBool("g", true);
  sharedlocks::EnumLockEntriesAsFlatList presenter;
  EXPECT_EQ(presenter.FormatCsv(&files),
            "a,b,c,d,e,f,g\nplain,\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\rhere\","
            "5000000000,true");
  EXPECT_EQ(presenter.FormatCsv(nullptr), "");
  BencEntity empty(BENC_LIST);
  EXPECT_EQ(presenter.FormatCsv(&empty), "");
  LogCapture log(0x80000000u);
  BencEntity odd(BENC_LIST);
  odd.AsList().AppendInt(1);
  EXPECT_EQ(presenter.FormatCsv(&odd), "");
}

}  // namespace

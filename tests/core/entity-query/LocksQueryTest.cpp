// A where clause over shared locks: validity of values, the match-all case,
// case folding, empty substrings and the comparator's current time.
#include <gtest/gtest.h>

#include <string>

#include "core/entity-query/shared-locks/LocksQuery.h"
#include "orx/actions/SharedLocksActionUtils.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

// The value is pasted in as raw JSON, so a string operand has to bring its own escaped quotes.
std::string Cond(const std::string& op, const std::string& column, const std::string& value) {
  return "{\"operator\":\"" + op + "\",\"operands\":{\"column\":\"" + column +
         "\",\"value\":" + value + "}}";
}

// The parsed clause is a local that dies on return, so the query must not rely on that pointer
// after Create.
std::shared_ptr<LocksQuery> Query(const std::string& json, bool caseInsensitive = true,
                                  int64_t now = 1000) {
  const BencEntity where = JsonToBenc(json);
  return LocksQuery::Create(&where, now, caseInsensitive);
}

// Acquired at 900 with no path set. At the default current time of 1000 its duration is 100.
LockEntry Lock() {
  LockEntry lock;
  lock.fileName = "Plan.txt";
  lock.access = 2;
  lock.lockAquiryTime = 900;
  return lock;
}

// Access takes 7 but neither 8 nor -1, a quoted number is not a number, and "FileName" fails
// because column names are case-sensitive.
TEST(LocksQueryTest, ValuesTheColumnCannotTakeMakeNoValidQuery) {
  const struct {
    std::string json;
    bool valid;
  } cases[] = {
      {Cond("=", "access", "7"), true},         {Cond("=", "access", "8"), false},
      {Cond("=", "access", "-1"), false},       {Cond("=", "shareAccess", "\"7\""), false},
      {Cond("=", "duration", "5"), true},       {Cond("=", "duration", "-5"), false},
      {Cond("=", "lockAquiryTime", "0"), true}, {Cond("=", "FileName", "\"a\""), false},
      {Cond("=", "fileName", "3"), false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Query(test.json)->IsValid(), test.valid) << test.json;
  }
}

// A null clause and an empty dictionary behave alike: Create gives a valid query that matches,
// while CreateIfFiltered gives null to say that there is nothing to filter.
TEST(LocksQueryTest, NoClauseOrAnEmptyOneMatchesEveryLock) {
  const BencEntity empty(BENC_DICT);
  for (const BencEntity* where : {static_cast<const BencEntity*>(nullptr), &empty}) {
    const std::shared_ptr<LocksQuery> query = LocksQuery::Create(where, 0, true);
    EXPECT_TRUE(query->IsValid());
    EXPECT_TRUE(query->Matches(Lock()));
    EXPECT_EQ(LocksQuery::CreateIfFiltered(where, 0, true), nullptr);
  }
  EXPECT_TRUE(LocksQuery::CreateMatchAll()->Matches(LockEntry()));
  const BencEntity filter = JsonToBenc(Cond("=", "access", "1"));
  ASSERT_NE(LocksQuery::CreateIfFiltered(&filter, 0, true), nullptr);
  // The lock has access 2, so a real filter on 1 must turn it down.
  EXPECT_FALSE(LocksQuery::CreateIfFiltered(&filter, 0, true)->Matches(Lock()));
}

TEST(LocksQueryTest, CaseFoldingAndEmptySubstrings) {
  LockEntry noPath = Lock();
  LockEntry emptyName = Lock();
  emptyName.fileName.clear();
  EXPECT_TRUE(Query(Cond("=", "fileName", "\"plan.TXT\""), true)->Matches(noPath));
  EXPECT_FALSE(Query(Cond("=", "fileName", "\"plan.TXT\""), false)->Matches(noPath));
  // Without a path, the joined column is just the file name, with no leading separator.
  EXPECT_TRUE(Query(Cond("=", "pathAndFileName", "\"Plan.txt\""), false)->Matches(noPath));
  // An empty value: folding case it needs some text, else it matches all.
  EXPECT_TRUE(Query(Cond("SUBSTRING", "fileName", "\"\""), true)->Matches(noPath));
  // An empty needle is not found in an empty name when case is folded; the next line finds it when
  // case counts.
  EXPECT_FALSE(Query(Cond("SUBSTRING", "fileName", "\"\""), true)->Matches(emptyName));
  EXPECT_TRUE(Query(Cond("SUBSTRING", "fileName", "\"\""), false)->Matches(emptyName));
  EXPECT_TRUE(Query(Cond("SUBSTRING", "fileName", "\"AN.t\""), true)->Matches(noPath));
  EXPECT_FALSE(Query(Cond("SUBSTRING", "fileName", "\"AN.t\""), false)->Matches(noPath));
}

// Duration is the current time minus 900: 100 at time 1000, which meets the bound, and 50 at time
// 950, which does not.
TEST(LocksQueryTest, DurationFollowsTheCurrentTime) {
  const std::shared_ptr<LocksQuery> query = Query(Cond(">=", "duration", "100"), true, 1000);
  ASSERT_TRUE(query->IsValid());
  EXPECT_TRUE(query->Matches(Lock()));
  query->SetCurrentTime(950);
  EXPECT_FALSE(query->Matches(Lock()));
  // Acquired after the current time: a duration of 0.
  query->SetCurrentTime(100);
  // 100 minus 900 would be -800, but the column reads 0 for a lock acquired later than the current
  // time.
  EXPECT_TRUE(Query(Cond("=", "duration", "0"), true, 100)->Matches(Lock()));
}

}  // namespace

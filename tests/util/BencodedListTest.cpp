#include "util/BencodedList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "util/ByteVector.h"

// The operations under test write no log line but their non-fatal assertions,
// so a capture's line count is the number of assertions raised.

namespace {

std::vector<int64_t> Integers(const BencodedList& list) {
  std::vector<int64_t> values;
  for (auto& item : list) values.push_back(item.GetInt64(-1));
  return values;
}

// [-1, 4294967296, true, "12", view "7x", {a: 1}, [], none]
class ListGetters : public ::testing::Test {
 protected:
  ListGetters() : list_(BENC_LIST) {
    list_.AppendInt(-1);
    list_.AppendInt64(4294967296);
    list_.AppendBool(true);
    list_.AppendString("12");
    list_.AppendStringView(kViewed, 2);
    list_.AppendDict()->InsertInt("a", 1);
    list_.AppendList();
    list_.Append(BencEntity());
  }

  const BencodedList& List() const { return list_; }

  enum Index : size_t { kInt, kBig, kBool, kStr, kViewAt, kDict, kList, kNone };
  static constexpr char kViewed[] = "7xyz";
  BencEntity list_;
};

TEST_F(ListGetters, AppendersStoreEachKind) {
  const BencKind kinds[] = {BENC_INT,      BENC_BIGINT, BENC_BOOL, BENC_STR,
                            BENC_STR_VIEW, BENC_DICT,   BENC_LIST, BENC_NONE};
  ASSERT_EQ(List().GetCount(), std::size(kinds));
  for (size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(List().ElementAt(i)->GetKind(), kinds[i]) << i;
  }
  EXPECT_EQ(List().ElementAt(kViewAt)->GetStringData(), kViewed);
}

TEST_F(ListGetters, NumberGetters) {
  struct Case {
    size_t index;
    int32_t asInt;
    uint32_t asUInt;
    int64_t asInt64;
    int asBool;  // -1: the default
  };
  const Case cases[] = {
      {kInt, -1, 0xFFFFFFFFu, -1, 1}, {kBig, 0, 0, 4294967296, 1}, {kBool, 77, 77, 77, 1},
      {kStr, 77, 77, 77, -1},         {kViewAt, 77, 77, 77, -1},   {kDict, 77, 77, 77, -1},
      {kNone, 77, 77, 77, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(List().GetInt(c.index, 77), c.asInt);
    EXPECT_EQ(List().GetUInt(c.index, 77), c.asUInt);
    EXPECT_EQ(List().GetInt64(c.index, 77), c.asInt64);
    EXPECT_EQ(List().GetBool(c.index, false), c.asBool == 1);
    EXPECT_EQ(List().GetBool(c.index, true), c.asBool != 0);
  }
}

TEST_F(ListGetters, ContainerGetters) {
  ASSERT_NE(List().GetDict(kDict), nullptr);
  EXPECT_EQ(List().GetDict(kDict)->GetInt("a", 0), 1);
  EXPECT_EQ(List().GetDict(kList), nullptr);
  EXPECT_EQ(List().GetDict(kInt), nullptr);
  EXPECT_NE(List().GetList(kList), nullptr);
  EXPECT_EQ(List().GetList(kDict), nullptr);
  // The non-const forms give the same elements.
  EXPECT_EQ(list_.GetDict(kDict), List().GetDict(kDict));
  EXPECT_EQ(list_.GetList(kList), List().GetList(kList));
}

TEST_F(ListGetters, StringGetters) {
  LogCapture capture;
  EXPECT_EQ(List().GetStringRef(kStr), "12");
  EXPECT_EQ(List().GetStringRefOrEmpty(kStr), "12");
  EXPECT_STREQ(List().GetStringData(kStr), "12");
  EXPECT_EQ(List().GetString(kStr), "12");
  EXPECT_EQ(List().GetBytes(kStr), ByteVector("12", 2));

  EXPECT_EQ(List().GetStringData(kViewAt), nullptr);
  EXPECT_EQ(List().GetString(kViewAt), "7x");
  EXPECT_EQ(List().GetBytes(kViewAt), ByteVector("7x", 2));
  EXPECT_EQ(&List().GetStringRefOrEmpty(kViewAt), &BencEntity::SharedEmptyString());
  EXPECT_EQ(&List().GetStringRefOrEmpty(kInt), &BencEntity::SharedEmptyString());
  EXPECT_EQ(List().GetString(kInt), "");
  EXPECT_EQ(capture.Count(), 0u);

  // The asserting forms.
  EXPECT_EQ(&List().GetStringRef(kViewAt), &BencEntity::SharedEmptyString());
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_EQ(&List().GetStringRef(kInt), &BencEntity::SharedEmptyString());
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_TRUE(List().GetBytes(kDict).empty());
  EXPECT_EQ(capture.Count(), 3u);
}

TEST_F(ListGetters, IndexPastTheEndAssertsAndGivesTheFallback) {
  LogCapture capture;
  const size_t past = List().GetCount();
  EXPECT_EQ(List().ElementAt(past), nullptr);
  EXPECT_EQ(List().GetInt(past, 5), 5);
  EXPECT_EQ(List().GetDict(past), nullptr);
  EXPECT_EQ(&List().GetStringRefOrEmpty(past), &BencEntity::SharedEmptyString());
  EXPECT_EQ(capture.Count(), 4u);
  list_.Erase(past);
  EXPECT_EQ(List().GetCount(), past);
  EXPECT_EQ(capture.Count(), 5u);
}

TEST_F(ListGetters, IteratorProxyReadsTheElementAtItsIndex) {
  LogCapture capture;
  BencodedList::ConstIterator it = List().begin();
  EXPECT_EQ(it.GetInt(0), -1);
  EXPECT_EQ(it.GetUInt(0), 0xFFFFFFFFu);
  ++it;
  EXPECT_EQ((*it).GetInt64(0), 4294967296);
  ++it;
  EXPECT_TRUE(it.GetBool(false));
  ++it;
  EXPECT_EQ(it.GetString(), "12");
  EXPECT_EQ(it.GetStringRef(), "12");
  EXPECT_EQ(it.GetStringView(), "12");
  EXPECT_EQ(it.GetBytes(), ByteVector("12", 2));
  ++it;
  EXPECT_EQ(it.GetStringView().data(), kViewed);
  EXPECT_EQ(&it.GetStringRef(), &BencEntity::SharedEmptyString());
  EXPECT_EQ(capture.Count(), 0u);
  EXPECT_EQ(it.GetString(), "");  // views are not copied by the proxy
  EXPECT_EQ(capture.Count(), 1u);
  ++it;
  EXPECT_EQ(it.GetDict()->GetInt("a", 0), 1);
  EXPECT_EQ(it.GetList(), nullptr);
  ++it;
  EXPECT_NE(it.GetList(), nullptr);
  EXPECT_EQ(it.GetStringView().data(), nullptr);
  ++it;
  ++it;
  EXPECT_EQ(it, List().end());

  // The non-const proxy gives elements that can be changed.
  BencodedList::Iterator mutableIt = list_.begin();
  ++mutableIt;
  ++mutableIt;
  ++mutableIt;
  ++mutableIt;
  ++mutableIt;
  mutableIt.GetDict()->InsertInt("b", 2);
  EXPECT_EQ(List().GetDict(kDict)->GetInt("b", 0), 2);
}

TEST(BencodedList, IteratorsAtOrPastTheEndAreEqual) {
  BencEntity list(BENC_LIST);
  for (int i = 0; i < 3; ++i) list.AppendInt(i);
  BencEntity other(BENC_LIST);
  other.AppendInt(0);
  using It = BencodedList::Iterator;
  EXPECT_EQ(It(&list, 5), It(&list, 9));
  EXPECT_EQ(It(&list, 3), list.end());
  EXPECT_EQ(It(&list, 4), It(&other, 1));
  EXPECT_EQ(It(&list, 1), It(&list, 1));
  EXPECT_NE(It(&list, 1), It(&list, 2));
  EXPECT_NE(It(&list, 1), It(&other, 1));
  EXPECT_NE(It(&list, 2), list.end());
  EXPECT_EQ(Integers(list), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(Integers(BencEntity(BENC_LIST)), std::vector<int64_t>{});
}

TEST(BencodedList, EraseKeepsTheOrderOfTheRest) {
  BencEntity list(BENC_LIST);
  for (int i = 0; i < 5; ++i) list.AppendInt(i);
  list.Erase(0);
  list.Erase(2);
  EXPECT_EQ(Integers(list), (std::vector<int64_t>{1, 2, 4}));
  list.Erase(2);
  EXPECT_EQ(Integers(list), (std::vector<int64_t>{1, 2}));
  list.Clear();
  EXPECT_EQ(list.GetCount(), 0u);
}

TEST(BencodedList, ReserveKeepsTheElements) {
  BencEntity list(BENC_LIST);
  list.AppendString("first");
  list.AppendDict()->InsertString("k", "v");
  list.Reserve(1000);
  EXPECT_GE(list.GetVectorUnchecked().capacity(), 1000u);
  EXPECT_EQ(list.AsList().GetString(0), "first");
  EXPECT_EQ(list.GetDict(1)->GetString("k"), "v");
}

TEST(BencodedList, AppendedElementsSurviveGrowth) {
  BencEntity list(BENC_LIST);
  for (int i = 0; i < 100; ++i) {
    BencodedDict* dict = list.AppendDict();
    dict->InsertInt("i", i);
    dict->InsertString("s", std::to_string(i));
  }
  // An element appended from the list itself.
  list.Append(std::move(*list.ElementAt(7)));
  ASSERT_EQ(list.GetCount(), 101u);
  for (int i = 0; i < 100; ++i) {
    if (i == 7) continue;
    EXPECT_EQ(list.GetDict(i)->GetString("s"), std::to_string(i));
  }
  EXPECT_EQ(list.GetDict(100)->GetInt("i", -1), 7);
}

TEST(BencodedList, AppendBytesAndStrings) {
  BencEntity list(BENC_LIST);
  list.AppendBytes(ByteVector("\x00\x01", 2));
  list.AppendBytes(ByteVector());
  list.AppendString("abcdef", 3);
  EXPECT_EQ(list.AsList().GetString(0), std::string("\x00\x01", 2));
  EXPECT_EQ(list.ElementAt(1)->GetKind(), BENC_STR);
  EXPECT_EQ(list.AsList().GetString(1), "");
  EXPECT_EQ(list.AsList().GetString(2), "abc");
}

TEST(BencodedList, FromValuesHoldsDeepCopies) {
  BencEntity values[3];
  values[0].SetInt(1);
  values[1].SetString("two");
  values[2] = BencEntity(BENC_DICT);
  values[2].InsertInt("three", 3);
  BencEntity list = BencodedList::FromValues(values, 3);
  values[2].Replace("three", BencEntity());
  ASSERT_EQ(list.GetCount(), 3u);
  EXPECT_EQ(list.AsList().GetInt(0, 0), 1);
  EXPECT_EQ(list.AsList().GetString(1), "two");
  EXPECT_EQ(list.GetDict(2)->GetInt("three", 0), 3);
  EXPECT_EQ(BencodedList::FromValues(nullptr, 0).GetCount(), 0u);
}

TEST(BencodedList, OperationsOnAnotherKindAssertAndGiveTheirFallback) {
  const std::vector<std::function<void(BencEntity&)>> operations = {
      [](BencEntity& e) { EXPECT_EQ(e.GetCount(), 0u); },
      [](BencEntity& e) { EXPECT_EQ(e.ElementAt(0), nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.AsList().GetInt(0, 4), 4); },
      [](BencEntity& e) { EXPECT_EQ(e.Append(BencEntity(BENC_LIST)), nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.AppendInt(1), nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.AppendString("x"), nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.AppendDict(), nullptr); },
      [](BencEntity& e) { e.Erase(0); },
      [](BencEntity& e) { e.Clear(); },
      [](BencEntity& e) { e.Reserve(4); },
  };
  const BencKind kinds[] = {BENC_NONE, BENC_BIGINT, BENC_STR, BENC_DICT};
  for (BencKind kind : kinds) {
    for (size_t i = 0; i < operations.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", operation " << i);
      LogCapture capture;
      BencEntity value(kind);
      BencEntity before(value);
      operations[i](value);
      EXPECT_EQ(capture.Count(), 1u);
      EXPECT_TRUE(value.Equals(before));
    }
  }
}

TEST(BencodedListDeathTest, NullTextIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BencEntity list(BENC_LIST);
  EXPECT_DEATH(list.AppendString(nullptr), "");
}

}  // namespace

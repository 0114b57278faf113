/*
 * Checks how the filter turns an event into the level to record, with 0 meaning dropped. A filter
 * first gets its threshold, its errors lists and its two mask texts, and Classify then judges one
 * event by that state. The first test runs a table of such setups on fresh filters, the second
 * looks at the stored masks and the two static helpers, and the third gives both errors lists an
 * entry for one code.
 */
#include "orx/HistoryEventFilter.h"

#include <gtest/gtest.h>

#include <string>

#include "core/SyncError.h"
#include "util/BencEntity.h"

namespace {

HistoryEvent Event(int32_t type, int32_t level, uint64_t code) {
  HistoryEvent event;
  event.type = type;
  event.level = level;
  event.code = code;
  return event;
}

// The numeric code of the error that the lists below give by name, so an event carrying it meets
// those entries.
constexpr uint64_t kTracker = SE_NO_TRACKER_CONNECTION;

// One table: (threshold, base text, override text, errors list, event) to
// the level recorded (0: dropped).
TEST(HistoryEventFilterTest, ClassifyTable) {
  struct Row {
    const char* name;
    int32_t level;
    const char* base;
    const char* override;
    const char* errors;
    HistoryEvent event;
    int32_t recorded;
  };
  // In a mask text the numbers before the semicolon go by level and those after it by event type,
  // each packing fifteen two-bit codes. In "0,0,2;" the third number is for level 3 and has code 2
  // in its lowest pair, so a level 3 event with code 1 is dropped while code 2, the next bit,
  // passes. Type t uses pair t % 15 of number t / 15.
  const Row rows[] = {
      {"level 0 drops all", 0, "", "", "", Event(1, 1, 0), 0},
      {"level 3 drops trace", 3, "", "", "", Event(20, 4, 4), 0},
      {"level 3 drops file events", 3, "", "", "", Event(32, 5, 1), 0},
      {"level 3 keeps info", 3, "", "", "", Event(12, 3, 1), 3},
      {"level 3 keeps errors", 3, "", "", "", Event(17, 1, 0), 1},
      {"override category 0,0,2 drops info bit 0", 5, "", "0,0,2;", "", Event(12, 3, 1), 0},
      {"... but not info bit 1", 5, "", "0,0,2;", "", Event(25, 3, 2), 3},
      {"... nor trace bit 0", 5, "", "0,0,2;", "", Event(20, 4, 1), 4},
      {"override code 3 drops like 2", 5, "", "0,0,3;", "", Event(12, 3, 1), 0},
      {"override 1 keeps what the base drops", 5, "0,0,2;", "0,0,1;", "", Event(12, 3, 1), 3},
      {"override 0 takes the base's drop", 5, "0,0,2;", "0,0,0;", "", Event(12, 3, 1), 0},
      {"base type 2 drops type 0", 5, ";2", "", "", Event(0, 3, 0), 0},
      {"override type 1 keeps type 0", 5, ";2", ";1", "", Event(0, 3, 0), 3},
      {"override type 0 leaves the base's drop", 5, ";2", ";0", "", Event(0, 3, 0), 0},
      {"type 15 is bit 0 of word 1", 5, ";0,2", "", "", Event(15, 3, 0), 0},
      // Code 2 in bits 28 and 29.
      {"type 14 is bit 14 of word 0", 5, ";536870912", "", "", Event(14, 3, 0), 0},
      {"type 14's bit leaves type 13", 5, ";536870912", "", "", Event(13, 3, 0), 3},
      {"level 2 is never masked by category", 5, "2,2,3,3,3;", "", "", Event(9, 2, 1), 2},
      {"error re-levelled to warning", 5, "", "", R"([{"e":"SE_NO_TRACKER_CONNECTION","t":2}])",
       Event(10, 1, kTracker), 2},
      {"error re-levelled to 0 is dropped", 5, "", "",
       R"([{"e":"SE_NO_TRACKER_CONNECTION","t":0}])", Event(10, 1, kTracker), 0},
      {"a missing t counts as 0", 5, "", "", R"([{"e":"SE_NO_TRACKER_CONNECTION"}])",
       Event(10, 1, kTracker), 0},
      {"t above 2 is ignored", 5, "", "", R"([{"e":"SE_NO_TRACKER_CONNECTION","t":5}])",
       Event(10, 1, kTracker), 1},
      {"an unknown name is ignored", 5, "", "", R"([{"e":"SE_NOT_A_CODE","t":0}])",
       Event(10, 1, kTracker), 1},
      {"code 0 is never re-levelled", 5, "", "", R"([{"e":"SE_NO_TRACKER_CONNECTION","t":0}])",
       Event(10, 1, 0), 1},
      {"warning re-levelled above the threshold", 1, "", "",
       R"([{"e":"SE_NO_TRACKER_CONNECTION","t":2}])", Event(10, 1, kTracker), 0},
      // Malformed texts leave the masks as they were: none.
      {"three parts", 5, "0,0,2;;", "", "", Event(12, 3, 1), 3},
      {"number too big", 5, "0,0,1073741824;", "", "", Event(12, 3, 1), 3},
      {"empty piece", 5, "0,,2;", "", "", Event(12, 3, 1), 3},
      {"not a number", 5, "0,0,2x;", "", "", Event(12, 3, 1), 3},
      {"negative", 5, "0,0,-2;", "", "", Event(12, 3, 1), 3},
      {"hexadecimal reads", 5, "0,0,0x2;", "", "", Event(12, 3, 1), 0},
  };
  for (const Row& row : rows) {
    HistoryEventFilter filter;
    filter.SetLevel(row.level);
    BencEntity errors;
    const bool hasErrors = HistoryEventFilter::ParseErrorsFilter(row.errors, errors);
    // An empty errors text fails to parse and becomes a null list; the base list is null in every
    // row.
    filter.SetErrorLevels(nullptr, hasErrors ? &errors : nullptr);
    filter.SetMasks(row.base, row.override);
    EXPECT_EQ(filter.Classify(row.event), row.recorded) << row.name;
  }
}

// The masks a filter keeps, and that a malformed text changes nothing of
// the earlier good ones.
TEST(HistoryEventFilterTest, MasksAndMalformedTexts) {
  HistoryEventFilter filter;
  filter.SetMasks("", "");
  EXPECT_EQ(filter.GetCategoryMasks(), (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_TRUE(filter.GetTypeWords().empty());
  filter.SetMasks(";", "");
  EXPECT_TRUE(filter.GetTypeWords().empty());
  // Two numbers reach just levels 1 and 2, which have no category mask, so all three stay 0.
  filter.SetMasks("2,2;", "");
  EXPECT_EQ(filter.GetCategoryMasks(), (std::array<uint32_t, 3>{0, 0, 0}));
  // The third to fifth numbers become the masks: 2, 8 and 32 are code 2 in pairs 0, 1 and 2, which
  // gives 1, 2 and 4. The type numbers 2, 0, 2 shrink the same way to 1, 0, 1.
  filter.SetMasks("0,0,2,8,32;2,0,2", "");
  EXPECT_EQ(filter.GetCategoryMasks(), (std::array<uint32_t, 3>{1, 2, 4}));
  EXPECT_EQ(filter.GetTypeWords(), (std::vector<uint32_t>{1, 0, 1}));
  for (const char* bad : {"a;b;c", "1,,2;", ";1073741824", "x;"}) {
    // Tried as base and as override; neither call may touch the masks set above. 1073741824 is
    // 2^30, one more than thirty bits can hold.
    filter.SetMasks(bad, "");
    filter.SetMasks("", bad);
    EXPECT_EQ(filter.GetCategoryMasks(), (std::array<uint32_t, 3>{1, 2, 4})) << bad;
    EXPECT_EQ(filter.GetTypeWords(), (std::vector<uint32_t>{1, 0, 1})) << bad;
  }
  EXPECT_EQ(HistoryEventFilter::MergeFilterCodes(0, 0), 0u);
  // Code 3 in all fifteen pairs drops everything, one bit a pair, hence 0x7FFF. 0x15555555 is code
  // 1 in every pair, which as an override keeps all that the base drops.
  EXPECT_EQ(HistoryEventFilter::MergeFilterCodes(0x3FFFFFFF, 0), 0x7FFFu);
  EXPECT_EQ(HistoryEventFilter::MergeFilterCodes(0x3FFFFFFF, 0x15555555), 0u);

  BencEntity list;
  EXPECT_FALSE(HistoryEventFilter::ParseErrorsFilter("", list));
  EXPECT_FALSE(HistoryEventFilter::ParseErrorsFilter("{\"e\":1}", list));
  EXPECT_FALSE(HistoryEventFilter::ParseErrorsFilter("[", list));
  EXPECT_TRUE(HistoryEventFilter::ParseErrorsFilter("[1,{}]", list));
}

// An override errors entry wins over the base one for the same code.
TEST(HistoryEventFilterTest, OverrideErrorLevelsWin) {
  BencEntity base;
  BencEntity override;
  ASSERT_TRUE(
      HistoryEventFilter::ParseErrorsFilter(R"([{"e":"SE_NO_TRACKER_CONNECTION","t":0}])", base));
  ASSERT_TRUE(HistoryEventFilter::ParseErrorsFilter(
      R"([{"e":"SE_NO_TRACKER_CONNECTION","t":2},"x"])", override));
  HistoryEventFilter filter;
  filter.SetLevel(5);
  // The base's 0 would drop the event, but the override's 2 wins; the stray "x" in its list is
  // passed over.
  filter.SetErrorLevels(&base, &override);
  EXPECT_EQ(filter.Classify(Event(10, 1, kTracker)), 2);
  // This call replaces the earlier levels, so the base's 0 now applies.
  filter.SetErrorLevels(&base, nullptr);
  EXPECT_EQ(filter.Classify(Event(10, 1, kTracker)), 0);
}

}  // namespace

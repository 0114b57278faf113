#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/Log.h"
#include "logging/LogClass.h"
#include "logging/LogGlobal.h"
#include "support/LogCapture.h"
#include "support/TestLog.h"
#include "util/BencEntity.h"
#include "util/BencodedList.h"

namespace {

// What a reader saw: the texts without their prefix, and the closing null.
struct Reading {
  std::vector<std::string> texts;
  int nulls = 0;
  // The reader asks for no more lines after this many (0: no limit).
  size_t stopAfter = 0;
  LogClass* logInto = nullptr;
};

bool Read(void* context, const char* text) {
  Reading* reading = static_cast<Reading*>(context);
  if (text == nullptr) {
    ++reading->nulls;
    return true;
  }
  reading->texts.push_back(std::string(text).substr(LogClass::kPrefixLength));
  if (reading->logInto != nullptr) LogTo(*reading->logInto, "from the reader");
  return reading->stopAfter == 0 || reading->texts.size() < reading->stopAfter;
}

Reading ReadAll(LogClass& log) {
  Reading reading;
  log.EnumerateLines(Read, &reading);
  return reading;
}

Reading ReadNew(LogClass& log, size_t stopAfter = 0) {
  Reading reading;
  reading.stopAfter = stopAfter;
  log.EnumerateNewLines(Read, &reading);
  return reading;
}

std::vector<std::string> Numbered(int first, int last) {
  std::vector<std::string> texts;
  for (int i = first; i <= last; ++i) texts.push_back("line " + std::to_string(i));
  return texts;
}

class RecentLinesTest : public ::testing::Test {
 protected:
  void LogNumbered(int first, int last) {
    for (const std::string& text : Numbered(first, last)) LogTo(log_, text);
  }

  TestLog log_;
};

TEST_F(RecentLinesTest, KeepsTheNewest512Lines) {
  LogNumbered(1, 600);
  EXPECT_EQ(log_.GetLineCount(), LogClass::kRecentLines);
  const Reading all = ReadAll(log_);
  EXPECT_EQ(all.texts, Numbered(89, 600));
  EXPECT_EQ(all.nulls, 1);
  // Reading all does not mark lines as read; 512 are unread.
  EXPECT_EQ(ReadNew(log_).texts, Numbered(89, 600));
}

TEST_F(RecentLinesTest, NewLinesAreDeliveredOnce) {
  LogNumbered(1, 3);
  EXPECT_EQ(ReadNew(log_).texts, Numbered(1, 3));
  const Reading again = ReadNew(log_);
  EXPECT_TRUE(again.texts.empty());
  EXPECT_EQ(again.nulls, 1);
  LogNumbered(4, 5);
  EXPECT_EQ(ReadNew(log_).texts, Numbered(4, 5));
}

TEST_F(RecentLinesTest, AReaderThatStopsLeavesTheRestUnread) {
  LogNumbered(1, 10);
  const Reading first = ReadNew(log_, 3);
  EXPECT_EQ(first.texts, Numbered(1, 3));
  EXPECT_EQ(first.nulls, 1);
  LogNumbered(11, 11);
  EXPECT_EQ(ReadNew(log_).texts, Numbered(4, 11));
}

TEST_F(RecentLinesTest, AnEmptyRingGivesOnlyTheNull) {
  for (const Reading& reading : {ReadAll(log_), ReadNew(log_)}) {
    EXPECT_TRUE(reading.texts.empty());
    EXPECT_EQ(reading.nulls, 1);
  }
  LogNumbered(1, 2);
  log_.ClearLines();
  EXPECT_EQ(log_.GetLineCount(), 0u);
  EXPECT_TRUE(ReadNew(log_).texts.empty());
}

TEST_F(RecentLinesTest, AReaderMayLogAndItsLinesCountAsUnread) {
  LogNumbered(1, 2);
  Reading reading;
  reading.logInto = &log_;
  log_.EnumerateNewLines(Read, &reading);
  EXPECT_EQ(reading.texts, Numbered(1, 2));
  EXPECT_EQ(ReadNew(log_).texts, std::vector<std::string>(2, "from the reader"));
}

TEST_F(RecentLinesTest, KeepsLongLinesWhole) {
  const std::string big(40000, 'q');
  LogTo(log_, big);
  EXPECT_EQ(ReadAll(log_).texts, std::vector<std::string>{big});
}

bool AppendLine(BencodedList* list, const char* line) {
  if (line != nullptr) list->AppendString(line);
  return true;
}

TEST(RecentLinesGlobal, TextAndListsOfTheProcessLog) {
  LogCapture capture;
  LogClass::Instance().ClearLines();
  LogAlways("first");
  LogAlways("second");
  const ByteVector text = LogLinesAsText();
  const std::vector<std::string> lines = capture.RawLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::string(text.begin(), text.end()), lines[0] + "\n" + lines[1] + "\n");

  BencEntity list(BENC_LIST);
  LogEnumerateLines(AppendLine, &list.AsList());
  ASSERT_EQ(list.AsList().GetCount(), 2u);
  EXPECT_EQ(list.AsList().GetString(1), lines[1]);
  BencEntity again(BENC_LIST);
  LogEnumerateLines(AppendLine, &again.AsList());
  EXPECT_EQ(again.AsList().GetCount(), 0u);
}

}  // namespace

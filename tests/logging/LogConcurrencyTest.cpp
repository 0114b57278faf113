#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/LogClass.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"
#include "util/Sanitizers.h"

namespace {

constexpr int kThreads = 8;
#ifdef QM_ADDRESS_SANITIZER
// The sanitizers make a line some ten times dearer: 200,000 lines still fill
// twenty batches.
constexpr int kLinesPerThread = 25000;
#else
constexpr int kLinesPerThread = 100000;
#endif

// "t=3 n=0000042 cccc... end": the filler's length and letter follow from
// the thread and number, and every 997th line is too long for a line buffer.
std::string LineText(int thread, int number) {
  const size_t filler = number % 997 == 0 ? 3000 : static_cast<size_t>(number % 61);
  std::string text = "t=" + std::to_string(thread) + " n=" + std::to_string(number) + " ";
  text.append(filler, static_cast<char>('a' + thread));
  text += " end";
  return text;
}

// Reads "t=<thread> n=<number> " at the start of text.
bool ParseNumbers(const std::string& text, int* thread, int* number) {
  return sscanf(text.c_str(), "t=%d n=%d ", thread, number) == 2;
}

class LogConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.Init(folder_.Path()));
    ASSERT_TRUE(OpenFileIn(log_, folder_.Path()));
    // Past the byte order mark and the header.
    headerSize_ = ReadFileText(folder_ / "sync.log").size();
  }

  std::vector<std::string> WrittenTexts() {
    const std::string text = ReadFileText(folder_ / "sync.log").substr(headerSize_);
    std::vector<std::string> texts;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      EXPECT_TRUE(HasLogTimePrefix(line)) << line.substr(0, 80);
      texts.push_back(line.substr(LogClass::kPrefixLength));
    }
    EXPECT_EQ(start, text.size()) << "a line without its line feed";
    return texts;
  }

  TempFolder folder_;
  TestLog log_;
  size_t headerSize_ = 0;
};

TEST_F(LogConcurrencyTest, ManyThreadsLoseNoLineAndInterleaveNone) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int n = 0; n < kLinesPerThread; ++n) LogTo(log_, LineText(t, n));
    });
  }
  for (std::thread& thread : threads) thread.join();
  log_.Stop();

  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (const std::string& text : WrittenTexts()) {
    int thread = -1;
    int number = -1;
    ASSERT_TRUE(ParseNumbers(text, &thread, &number)) << text.substr(0, 80);
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << text.substr(0, 80);
    // Each thread's lines arrive whole, once, in the order it logged them.
    ASSERT_EQ(number, next[thread]) << text.substr(0, 80);
    ASSERT_EQ(text, LineText(thread, number));
    ++next[thread];
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads) * kLinesPerThread);
  EXPECT_EQ(next, std::vector<int>(kThreads, kLinesPerThread));
}

TEST_F(LogConcurrencyTest, FlushWritesEveryLineQueuedBeforeIt) {
  std::vector<std::string> expected;
  for (int n = 0; n < 25000; ++n) {
    expected.push_back(LineText(0, n));
    LogTo(log_, expected.back());
  }
  log_.Flush();
  EXPECT_EQ(WrittenTexts(), expected);
}

TEST_F(LogConcurrencyTest, StopWritesWhatIsQueuedAndThenNothing) {
  std::vector<std::string> expected;
  for (int n = 0; n < 25000; ++n) {
    expected.push_back(LineText(1, n));
    LogTo(log_, expected.back());
  }
  log_.Stop();
  EXPECT_EQ(WrittenTexts(), expected);
  LogTo(log_, "after stop");
  log_.Flush();
  EXPECT_EQ(WrittenTexts(), expected);
}

}  // namespace

#include "net/utp3/InMemTrace.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "net/utp3/LogSink.h"

namespace {

// The sink's texts while the capture lives.
struct InMemTraceCapture {
  InMemTraceCapture() {
    Utp3::SetLogSink(this, [this](const std::string& text) { lines.push_back(text); });
  }
  ~InMemTraceCapture() { Utp3::ResetLogSink(this); }
  std::vector<std::string> lines;
};

TEST(InMemTraceTest, EachOffDumpsWhatWasRecordedSinceTheLastDump) {
  if (Utp3::InMemTraceEnabled()) Utp3::InMemTraceToggle();
  InMemTraceCapture capture;
  Utp3::InMemTraceToggle();
  EXPECT_TRUE(Utp3::InMemTraceEnabled());
  Utp3::InMemTraceRecordEvent("send", "burst", 1, 2, 3, 18446744073709551615ull);
  Utp3::InMemTraceRecordEvent("ack", nullptr, 9, 9, 9, 9);
  Utp3::InMemTraceToggle();
  EXPECT_FALSE(Utp3::InMemTraceEnabled());
  ASSERT_EQ(capture.lines.size(), 5u);
  EXPECT_EQ(capture.lines[0], "UTP3 inmem logging enabled");
  EXPECT_EQ(capture.lines[1], "UTP3 inmem logging off");
  EXPECT_TRUE(std::regex_match(capture.lines[2],
                               std::regex("[0-9]+ms: \tsend\tburst\t1\t2\t3\t18446744073709551615")))
      << capture.lines[2];
  // Without a second text the line ends after the tab before it.
  EXPECT_TRUE(std::regex_match(capture.lines[3], std::regex("[0-9]+ms: \tack\t")))
      << capture.lines[3];
  EXPECT_EQ(capture.lines[4], "UTP3 inmem dump complete");

  capture.lines.clear();
  Utp3::InMemTraceToggle();
  Utp3::InMemTraceRecordEvent("again", "x", 0, 0, 0, 0);
  Utp3::InMemTraceToggle();
  ASSERT_EQ(capture.lines.size(), 4u);
  EXPECT_NE(capture.lines[2].find("\tagain\tx\t0\t0\t0\t0"), std::string::npos);
}

TEST(InMemTraceTest, TheFirstFillOfTheRingDumpsItOnce) {
  const uint64_t before = Utp3::InMemTraceRecordCount();
  if (before > Utp3::kInMemTraceRecords) GTEST_SKIP() << "the ring filled earlier in this process";
  if (Utp3::InMemTraceEnabled()) Utp3::InMemTraceToggle();
  InMemTraceCapture capture;
  Utp3::InMemTraceToggle();
  for (uint64_t n = before; n < Utp3::kInMemTraceRecords; ++n)
    Utp3::InMemTraceRecordEvent("fill", "x", n, 0, 0, 0);
  EXPECT_EQ(capture.lines.size(), 1u);
  Utp3::InMemTraceRecordEvent("last", "x", 0, 0, 0, 0);
  EXPECT_FALSE(Utp3::InMemTraceEnabled());
  ASSERT_EQ(capture.lines.size(), 1 + (Utp3::kInMemTraceRecords - before) + 1);
  EXPECT_EQ(capture.lines.back(), "UTP3 inmem dump complete");
  EXPECT_EQ(capture.lines[1].find("\tlast\t"), std::string::npos);
  // Not dumped twice for one enable; the last record waits in slot 0.
  capture.lines.clear();
  Utp3::InMemTraceDump();
  EXPECT_TRUE(capture.lines.empty());
  Utp3::InMemTraceToggle();
  Utp3::InMemTraceToggle();
  ASSERT_EQ(capture.lines.size(), 4u);
  EXPECT_NE(capture.lines[2].find("\tlast\tx\t"), std::string::npos);
}

}  // namespace

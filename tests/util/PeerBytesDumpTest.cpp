#include "util/PeerBytesDump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

// Counts how often the log asks for the text.
class CountingDump : public PeerBytesDump {
 public:
  using PeerBytesDump::PeerBytesDump;
  std::string ToString() const override {
    ++formatted;
    return PeerBytesDump::ToString();
  }
  mutable int formatted = 0;
};

std::string Repeated(const char* digits, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += digits;
  return text;
}

TEST(PeerBytesDump, ShowsAtMostTheFirst256BytesAndTheLength) {
  std::vector<unsigned char> mebibyte(1 << 20, 0xC3);
  mebibyte[256] = 0x11;  // the first byte past the bound never shows
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string expected;
  } kCases[] = {
      {"empty", {}, " (0 bytes)"},
      {"short", {0x01, 0xAB}, "01AB (2 bytes)"},
      {"exactly the bound", std::vector<unsigned char>(256, 0x5A),
       Repeated("5A", 256) + " (256 bytes)"},
      {"one past the bound", std::vector<unsigned char>(257, 0x5A),
       Repeated("5A", 256) + "... (257 bytes)"},
      {"a mebibyte", mebibyte, Repeated("C3", 256) + "... (1048576 bytes)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerBytesDump(c.bytes.data(), c.bytes.size()).ToString(), c.expected);
  }
}

// The text form: printable bytes as they stand, the rest (and the escape
// character itself) as \xNN, within the same bound.
TEST(PeerBytesDump, TheTextFormEscapesWhatIsNotPrintable) {
  const std::string mebibyte(1 << 20, 'q');
  const struct {
    std::string bytes;
    std::string expected;
  } kCases[] = {
      {"", " (0 bytes)"},
      {"d4:name", "d4:name (7 bytes)"},
      {std::string("a\0\n\\\xFF", 5), "a\\x00\\x0A\\x5C\\xFF (5 bytes)"},
      {mebibyte, std::string(256, 'q') + "... (1048576 bytes)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected.substr(0, 20));
    EXPECT_EQ(PeerBytesDump(c.bytes.data(), c.bytes.size(), PeerBytesDump::Form::kText).ToString(),
              c.expected);
  }
}

TEST(PeerBytesDump, AnInvalidMebibyteBodyLogsABoundedLineOnlyWhenItsCategoryIsOn) {
  const std::vector<unsigned char> body(1 << 20, 0x7E);
  {
    LogCapture log(0x80000000u);  // the default mask: debug categories off
    const CountingDump dump(body.data(), body.size());
    LogDebug(LogCategory::kCore, "received invalid message: %O", Obj(dump));
    EXPECT_EQ(dump.formatted, 0);
    EXPECT_EQ(log.Count(), 0u);
  }
  {
    LogCapture log(LogCategory::kCore);
    const CountingDump dump(body.data(), body.size());
    LogDebug(LogCategory::kCore, "received invalid message: %O", Obj(dump));
    EXPECT_EQ(dump.formatted, 1);
    ASSERT_EQ(log.Count(), 1u);
    const std::string line = log.Lines()[0];
    EXPECT_LE(line.size(), std::string("received invalid message: ").size() +
                               2 * PeerBytesDump::kShownBytes +
                               std::string("... (1048576 bytes)").size());
    EXPECT_NE(line.find("(1048576 bytes)"), std::string::npos) << line.substr(0, 100);
  }
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "logging/LogSecretMatcher.h"
#include "logging/LogSecrets.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

std::string SecretsMasked(const LogSecretMatcher& matcher, std::string text) {
  text.resize(matcher.Mask(text.data(), text.size()));
  return text;
}

struct SecretMaskCase {
  const char* name;
  std::vector<std::string> values;
  std::string text;
  std::string expected;
};

TEST(LogSecretMatcher, ReplacesEveryOccurrenceWhereverItStands) {
  const std::vector<SecretMaskCase> cases = {
      {"inside", {"s3cr3tVALUE"}, "key s3cr3tVALUE here", "key *** here"},
      {"at the start", {"s3cr3tVALUE"}, "s3cr3tVALUE here", "*** here"},
      {"at the end", {"s3cr3tVALUE"}, "key: s3cr3tVALUE", "key: ***"},
      {"the whole text", {"s3cr3tVALUE"}, "s3cr3tVALUE", "***"},
      {"twice, side by side", {"s3cr3tVALUE"}, "s3cr3tVALUEs3cr3tVALUE.", "******."},
      {"a piece of it, from the start or to the end",
       {"s3cr3tVALUE"},
       "s3cr3tV and 3cr3tVALUE",
       "*** and ***"},
      {"runs shorter than a piece inside a text",
       {"s3cr3tVALUE"},
       "a s3cr3t or tVALUE b",
       "a s3cr3t or tVALUE b"},
      {"text shorter than any value", {"s3cr3tVALUE"}, "s3cr", "s3cr"},
      {"values of several lengths",
       {"AKIDLONGKEYID", "shortsec", "MSGCANARYTOKEN0123456789"},
       "key AKIDLONGKEYID secret shortsec token MSGCANARYTOKEN0123456789.",
       "key *** secret *** token ***."},
      {"the longest of two that begin alike",
       {"abcdefgh", "abcdefghijkl"},
       "<abcdefghijkl>",
       "<***>"},
      {"one inside another",
       {"inner123", "outer-inner123-outer"},
       "x outer-inner123-outer x",
       "x *** x"},
      {"bytes of any value",
       {std::string("\x01\xff\x80zz\x00yy", 8)},
       std::string("a\x01\xff\x80zz\x00yyb", 10),
       "a***b"},
  };
  for (const SecretMaskCase& each : cases) {
    LogSecretMatcher matcher(each.values);
    EXPECT_EQ(SecretsMasked(matcher, each.text), each.expected) << each.name;
  }
}

TEST(LogSecretMatcher, FindsEachOfManyValuesInALongText) {
  std::vector<std::string> values;
  std::string text;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    values.push_back("tok" + std::to_string(1000000 + i * 7919) + "x");
    text += "line " + std::to_string(i) + " says " + values.back() + "; ";
    expected += "line " + std::to_string(i) + " says ***; ";
  }
  LogSecretMatcher matcher(values);
  EXPECT_EQ(SecretsMasked(matcher, text), expected);
}

TEST(LogSecrets, AValueStaysRegisteredUntilItsLastHolderLetsGo) {
  LogSecrets secrets;
  secrets.Add("heldTwice-1234");
  secrets.Add("heldTwice-1234");
  // Shorter than the least length: ordinary words and numbers stay as they
  // are.
  secrets.Add("admin");
  // The value, its base64 form and what its bytes alone make of base64 at
  // the three alignments (each the same in both alphabets, the first
  // alignment's a prefix of the whole form), its hexadecimal of either case
  // and its byte-by-byte percent-encoding of either case (its other
  // spellings are the value itself).
  EXPECT_EQ(secrets.Count(), 9u);
  std::string text = "a heldTwice-1234 b admin";
  const auto mask = [&] {
    std::string copy = text;
    copy.resize(secrets.Mask(copy.data(), copy.size()));
    return copy;
  };
  EXPECT_EQ(mask(), "a *** b admin");
  secrets.Remove("heldTwice-1234");
  EXPECT_EQ(mask(), "a *** b admin");
  secrets.Remove("heldTwice-1234");
  EXPECT_EQ(mask(), text);
  EXPECT_EQ(secrets.Count(), 0u);
  // Letting go of what is not registered changes nothing.
  secrets.Remove("neverHeld-5678");
  EXPECT_EQ(secrets.Count(), 0u);
}

// A value the agent sends in a query or a form (a client secret of Base64
// bytes) is quoted back percent-encoded, and one wrapped in base64 (a Basic
// credential, a token) passes so, padded or not, in either alphabet: each
// form is masked as long as the value is held, and let go with it.
TEST(LogSecrets, AValuePercentEncodedOrInBase64IsMaskedToo) {
  struct Case {
    std::string value;
    std::string quoted;
    std::string masked;
  };
  const Case cases[] = {
      {"cl1ent+Secret/Q8w==", "client_id=c&client_secret=cl1ent%2BSecret%2FQ8w%3D%3D&scope=x",
       "client_id=c&client_secret=***&scope=x"},
      // "user:pa55word?>", standard alphabet, padded.
      {"user:pa55word?>", "Authorization: Basic dXNlcjpwYTU1d29yZD8+\n",
       "Authorization: Basic ***\n"},
      // The URL-safe alphabet, its padding left off.
      {"user:pa55word?>", "token=dXNlcjpwYTU1d29yZD8-&x=1", "token=***&x=1"},
      // "tok-0123456789" (two bytes over whole groups): padded, and not.
      {"tok-0123456789", "t=dG9rLTAxMjM0NTY3ODk=;", "t=***=;"},
      {"tok-0123456789", "t=dG9rLTAxMjM0NTY3ODk;", "t=***;"},
      // Inside a longer wrapped text: "user:QMTESTSECRET-pw-77x", whose
      // password starts on the third alignment; the characters that the
      // bytes around it share are all that is left of it.
      {"QMTESTSECRET-pw-77x", "Authorization: Basic dXNlcjpRTVRFU1RTRUNSRVQtcHctNzd4\n",
       "Authorization: Basic dXNlcjp***\n"},
      // A dump of bytes that held it, in either case.
      {"QMTESTSECRET-pw-77x", "bytes 00514D544553545345435245542D70772D37377800 (21 bytes)",
       "bytes 00***00 (21 bytes)"},
      {"QMTESTSECRET-pw-77x", "peer sent 514d544553545345435245542d70772d373778", "peer sent ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    LogSecrets secrets;
    const auto mask = [&] {
      std::string copy = c.quoted;
      copy.resize(secrets.Mask(copy.data(), copy.size()));
      return copy;
    };
    secrets.Add(c.value);
    EXPECT_EQ(mask(), c.masked);
    secrets.Remove(c.value);
    EXPECT_EQ(mask(), c.quoted);
    EXPECT_EQ(secrets.Count(), 0u);
  }
}

// A text cut for a line is masked before it is cut: a value across the cut
// leaves none of its bytes, one before it is masked, one after it goes.
TEST(LogSecrets, ACutTextKeepsNoPartOfAValue) {
  LogSecrets secrets;
  secrets.Add("cutValue-0123456789");
  const struct {
    std::string text;
    size_t most;
    std::string kept;
    bool cut;
  } cases[] = {
      {"abcdefghijcutValue-0123456789", 16, "abcdefghij***", false},
      {"abc cutValue-0123456789 def", 12, "abc *** def", false},
      {"abc cutValue-0123456789 defghij", 10, "abc *** de", true},
      {"abcdefghij cutValue-0123456789", 8, "abcdefgh", true},
  };
  for (const auto& each : cases) {
    std::string text = each.text;
    EXPECT_EQ(secrets.CutForLog(text, each.most), each.cut) << each.text;
    EXPECT_EQ(text, each.kept) << each.text;
  }
  secrets.Remove("cutValue-0123456789");
}

// What a line may be: within the line buffer or longer (formatted on the
// heap), with the value inside, at the start or the end, twice.
std::vector<std::string> LinesQuoting(const std::string& value) {
  return {
      value + " at the start",
      "at the end " + value,
      "inside: key=" + value + "&more",
      value + value,
      std::string(1500, 'x') + " long line " + value + " " + std::string(1500, 'y'),
  };
}

std::string WithoutValue(std::string line, const std::string& value) {
  for (size_t at; (at = line.find(value)) != std::string::npos;)
    line.replace(at, value.size(), "***");
  return line;
}

// The writer masks every line before it is queued: the file, its archive
// (what feedback and the console's log uploads send), standard error, the
// recent lines and the tests' line sink all get the masked text.
class LogWriterMaskingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UpdateCachedClocks();
    LogSecrets::Instance().Add(kValue);
    ASSERT_TRUE(log_.Init(folder_.Path()));
  }
  void TearDown() override { LogSecrets::Instance().Remove(kValue); }

  void LogAll() {
    for (const std::string& line : LinesQuoting(kValue)) LogTo(log_, line);
    log_.Flush();
  }
  void ExpectMasked(const std::string& text, const char* where) {
    EXPECT_EQ(CountOf(text, kValue), 0u) << where;
    // No piece of the value is left either.
    EXPECT_EQ(CountOf(text, std::string(kValue).substr(0, 8)), 0u) << where;
    EXPECT_EQ(CountOf(text, std::string(kValue).substr(sizeof(kValue) - 9)), 0u) << where;
    for (const std::string& line : LinesQuoting(kValue)) {
      EXPECT_NE(text.find(WithoutValue(line, kValue)), std::string::npos) << where << ": " << line;
    }
  }

  static constexpr char kValue[] = "QMTESTSECRET-writer-9f2c7ab1";
  TempFolder folder_;
  TestLog log_;
};

TEST_F(LogWriterMaskingTest, EveryDestinationGetsTheLineMasked) {
  std::vector<std::string> sunk;
  log_.SetLineSink([&](std::string_view line) { sunk.emplace_back(line); });
  ASSERT_TRUE(OpenFileIn(log_, folder_.Path()));
  LogAll();
  log_.SetLineSink(nullptr);
  std::string sinkText;
  for (const std::string& line : sunk) sinkText += line + "\n";
  ExpectMasked(sinkText, "line sink");

  std::string ring;
  log_.EnumerateLines(
      [](void* context, const char* text) {
        if (text != nullptr) *static_cast<std::string*>(context) += std::string(text) + "\n";
        return true;
      },
      &ring);
  ExpectMasked(ring, "recent lines");

  ExpectMasked(ReadFileText(folder_ / "sync.log"), "file");
  const int64_t time = log_.RotateNow(false);
  ASSERT_NE(time, 0);
  std::string archived;
  EXPECT_EQ(RunCommand("unzip -p '" + folder_ / ("sync.log." + std::to_string(time) + ".zip") + "'",
                       &archived),
            0);
  ExpectMasked(archived, "archive");

  const int savedError = dup(STDERR_FILENO);
  const int capture = open((folder_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(capture, 0);
  dup2(capture, STDERR_FILENO);
  close(capture);
  LogOptions standardError;
  standardError.mode = LogOptions::kStandardError;
  ASSERT_TRUE(log_.Open(standardError));
  LogAll();
  dup2(savedError, STDERR_FILENO);
  close(savedError);
  ExpectMasked(ReadFileText(folder_ / "stderr.txt"), "standard error");
}

TEST_F(LogWriterMaskingTest, AValueLetGoIsLoggedAsItIs) {
  ASSERT_TRUE(OpenFileIn(log_, folder_.Path()));
  LogSecrets::Instance().Remove(kValue);
  LogTo(log_, std::string("after ") + kValue);
  LogSecrets::Instance().Add(kValue);
  log_.Flush();
  EXPECT_EQ(CountOf(ReadFileText(folder_ / "sync.log"), kValue), 1u);
}

// The tests' scan of an agent's logs reads the log's zipped archives and the
// feedback parts too: what the uploads send is scanned as the log is.
TEST(LogSecrets, TheTestsScanReadsTheZippedArchives) {
  TempFolder folder;
  const std::string archive = folder / "sync.log.1798880000.zip";
  ASSERT_EQ(RunTool({"python3", "-c",
                     "import sys,zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "  z.writestr('sync.log', 'a line\\nkey=" +
                         TestSecret("zipped42") + "\\n')",
                     archive})
                .exitCode,
            0);
  // The hit is this test's own: it goes to no run's report of hits.
  const ScopedEnv report("QM_TEST_SECRET_HITS", nullptr);
  EXPECT_NONFATAL_FAILURE(ScanLogsForTestSecrets(folder.Path()), "sync.log.1798880000.zip:2:");
}

}  // namespace

#include "posix/CommandLineOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/CommandLineParser.h"

namespace {

// The refusals of a command line that the parser accepted.
std::vector<std::string> ValueErrorsOf(std::vector<const char*> words) {
  words.insert(words.begin(), "marlund-agent");
  CommandLineParser parser(kCommandLineOptions, kCommandLineOptionCount);
  EXPECT_TRUE(parser.Parse(static_cast<int>(words.size()), words.data()));
  return CheckOptionValues(parser);
}

TEST(CheckOptionValuesTest, EachOptionTakesTheValuesItsTableRowShows) {
  const std::string kPortRange = " (a number from 1 to 65535)";
  struct Case {
    std::vector<const char*> words;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--bindport", "41000", "--apiport", "1", "--socksport", "65535", "--proxyport", "3328"},
       {}},
      {{"--setting", "a=1", "b=2", "--SETTING", "c=3"}, {}},
      {{"--config", "a.conf", "--storage", "s", "--log", "l", "--server", "h:1", "--nodaemon"}, {}},
      // Options that fail later on their own words when a value is missing.
      {{"--config", "--storage"}, {}},
      {{"--bindport", "abc"}, {"Can't accept 'abc' as port of '--bindport'" + kPortRange}},
      {{"--BindPort", "70000"}, {"Can't accept '70000' as port of '--BindPort'" + kPortRange}},
      {{"--apiport", "0"}, {"Can't accept '0' as port of '--apiport'" + kPortRange}},
      {{"--socksport", "1080x"}, {"Can't accept '1080x' as port of '--socksport'" + kPortRange}},
      {{"--proxyport", "-1"}, {"Can't accept '-1' as port of '--proxyport'" + kPortRange}},
      {{"--bindport"}, {"Can't accept '--bindport' without a port" + kPortRange}},
      // Stray words after an option that takes one value, or none.
      {{"--nodaemon", "extra"}, {"Can't accept 'extra' as argument"}},
      {{"--log", "a.log", "b.log"}, {"Can't accept 'b.log' as argument"}},
      {{"--bindport", "1", "2", "--help", "x", "y"},
       {"Can't accept '2' as argument", "Can't accept 'x' as argument",
        "Can't accept 'y' as argument"}},
      {{"--debug", "on", "--bindport", "abc", "4"},
       {"Can't accept 'on' as argument", "Can't accept 'abc' as port of '--bindport'" + kPortRange,
        "Can't accept '4' as argument"}},
  };
  for (const Case& test : cases) {
    std::string line;
    for (const char* word : test.words) line += std::string(word) + " ";
    EXPECT_EQ(ValueErrorsOf(test.words), test.errors) << line;
  }
}

}  // namespace

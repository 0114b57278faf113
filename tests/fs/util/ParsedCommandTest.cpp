#include "fs/util/ParsedCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/util/OsFile.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

TEST(ParsedCommandTest, Parse) {
  struct Case {
    std::string command;
    int count;
    std::vector<std::string> words;  // program first
    std::string message;
  };
  const Case cases[] = {
      {"a  b", 1, {"a", "b"}, ""},
      {"  a b  ", 1, {"a", "b"}, ""},
      {"prog", 0, {"prog"}, ""},
      {"p \"x y\"", 1, {"p", "x y"}, ""},
      {"p \"\" ''", 2, {"p", "", ""}, ""},
      {"p 'x' \"y\"", 2, {"p", "x", "y"}, ""},
      {"p ab\"cd", 1, {"p", "ab\"cd"}, ""},
      {"p a\\ b", 1, {"p", "a b"}, ""},
      {"p a\\n", 1, {"p", "a\\n"}, ""},
      {"p a\\", 1, {"p", "a\\"}, ""},
      {"p a\\\\b a\\\"b", 2, {"p", "a\\b", "a\"b"}, ""},
      {"p \"a\\\"b\"", 1, {"p", "a\"b"}, ""},
      {"p \"a\\'b\"", 1, {"p", "a\\'b"}, ""},
      {"p 'a\\'b'", 1, {"p", "a'b"}, ""},
      {"p\\ q r", 1, {"p q", "r"}, ""},
      {"a\tb", 0, {"a\tb"}, ""},
      {"p \"x\"y",
       -1,
       {},
       "Can't parse command 'p \"x\"y' - can't handle an ending quote not preceding end of command "
       "or a space"},
      {"p \"x", -1, {}, "Can't parse command 'p \"x' - mismatched quotes"},
      {"p 'x y", -1, {}, "Can't parse command 'p 'x y' - mismatched quotes"},
      {"", -1, {}, ""},
      {"   ", -1, {}, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.command);
    ParsedCommand parsed;
    EXPECT_EQ(parsed.Parse(test.command.c_str()), test.count);
    EXPECT_EQ(parsed.GetMessage(), test.message);
    if (test.count < 0) {
      EXPECT_EQ(parsed.GetArgumentCount(), -1);
      continue;
    }
    std::vector<std::string> words = {parsed.GetProgram()};
    words.insert(words.end(), parsed.GetArguments().begin(), parsed.GetArguments().end());
    EXPECT_EQ(words, test.words);
    EXPECT_EQ(parsed.GetArgumentCount(), test.count);
  }
}

TEST(ParsedCommandTest, LengthLimitAndWhatAFailureKeeps) {
  ParsedCommand parsed;
  const std::string longest = "p " + std::string(ParsedCommand::kMaxCommandLength - 2, 'x');
  EXPECT_EQ(parsed.Parse(longest.c_str()), 1);
  EXPECT_EQ(parsed.GetArguments().front().size(), ParsedCommand::kMaxCommandLength - 2);
  EXPECT_EQ(parsed.Parse((longest + "x").c_str()), -1);
  EXPECT_EQ(parsed.GetMessage(), "can't support command with length 10001 (more than 10000)");
  // The previous result stays after a failure, and a success clears the message.
  EXPECT_EQ(parsed.GetProgram(), "p");
  EXPECT_EQ(parsed.Parse("a b c"), 2);
  EXPECT_EQ(parsed.GetMessage(), "");
  parsed.Reset();
  EXPECT_EQ(parsed.GetArgumentCount(), -1);
  EXPECT_EQ(parsed.GetProgram(), "");
  EXPECT_TRUE(parsed.GetArguments().empty());
}

// The started program waits on a FIFO until the test has seen
// ExecuteCommand return, then writes its environment and its session id.
TEST(ParsedCommandTest, ExecuteCommandStartsADetachedProgramWithoutEnvironment) {
  TempFolder folder;
  const std::string fifo = folder / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = folder / "out";
  const std::string command = "/bin/sh -c 'read x < " + fifo + "; env > " + out +
                              ".tmp; ps -o sid= -p $$ >> " + out + ".tmp; mv " + out + ".tmp " +
                              out + "'";
  LogCapture log;
  OsFile::ExecuteCommand(command.c_str());
  EXPECT_EQ(log.Count(), 0u);
  // Returned while the program still waits: releasing it is the test's.
  const int release = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(release, 0);
  ASSERT_EQ(write(release, "\n", 1), 1);
  close(release);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!OsFile::Exists(out.c_str()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(OsFile::Exists(out.c_str()));
  std::istringstream lines(ReadFileText(out));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_FALSE(all.empty());
  // What sh sets itself.
  const std::set<std::string> shellOwn = {"PWD", "OLDPWD", "SHLVL", "_"};
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_TRUE(shellOwn.count(all[i].substr(0, all[i].find('='))) == 1) << all[i];
  }
  const long session = std::stol(all.back());
  EXPECT_GT(session, 0);
  EXPECT_NE(session, static_cast<long>(getsid(0)));
}

TEST(ParsedCommandTest, ExecuteCommandLogsACommandThatDoesNotParse) {
  LogCapture log;
  OsFile::ExecuteCommand("p \"x");
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Contains("Can't parse command 'p \"x' - mismatched quotes"));
}

}  // namespace

#include "util/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(std::string text) {
  std::vector<std::string> arguments;
  SplitCommandLine(text.data(), arguments);
  return arguments;
}

using Arguments = std::vector<std::string>;

TEST(SplitCommandLine, Table) {
  struct Case {
    std::string text;
    Arguments arguments;
  };
  const Case cases[] = {
      {"a  \"b c\" d", {"a", "b c", "d"}},
      {"", {}},
      {" \t ", {}},
      {"\tone\ttwo ", {"one", "two"}},
      {"\"open ended", {"open ended"}},
      {"\"\"", {""}},
      {"\"say \\\"hi\\\"\" x", {"say \"hi\"", "x"}},
      {"\"a\\\\b\"", {"a\\\\b"}},
      {"plain\\\"x y\"z", {"plain\\\"x", "y\"z"}},
      {"\"ab\"cd", {"ab", "cd"}},
      {"\"tail\\\"", {"tail\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.arguments) << c.text;
}

TEST(SplitCommandLine, CutsTheTextInPlaceAndAppends) {
  char text[] = "ls -l";
  Arguments arguments = {"first"};
  SplitCommandLine(text, arguments);
  EXPECT_EQ(arguments, (Arguments{"first", "ls", "-l"}));
  EXPECT_STREQ(text, "ls");
  SplitCommandLine(nullptr, arguments);
  EXPECT_EQ(arguments.size(), 3u);
}

TEST(BuildArgv, CopiesEachArgumentAndFreesCleanly) {
  char** argv = nullptr;
  const int count = BuildArgv("run \"a b\" c", &argv);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(argv[0], "run");
  EXPECT_STREQ(argv[1], "a b");
  EXPECT_STREQ(argv[2], "c");
  EXPECT_EQ(argv[3], nullptr);
  FreeArgv(argv, count);

  char** empty = nullptr;
  EXPECT_EQ(BuildArgv("", &empty), 0);
  ASSERT_NE(empty, nullptr);
  FreeArgv(empty, 0);
  EXPECT_EQ(BuildArgv(nullptr, &empty), 0);
  FreeArgv(empty, 0);
  FreeArgv(nullptr, 0);
}

}  // namespace

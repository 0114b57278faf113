#include "util/CommandLineParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

const CommandLineOption kTable[] = {
    {"config", "<path>", "Use this configuration file", true},
    {"log", "<path>", "Write the log here", true},
    {"setting", "<name>=<value> ...", "", false},
};

// Keeps the argument vector alive as long as the parser's results.
class ParserFixture : public ::testing::Test {
 protected:
  bool Parse(const Texts& arguments, const CommandLineOption* table = kTable, int32_t rows = 3) {
    texts_ = arguments;
    argv_.clear();
    for (const std::string& text : texts_) argv_.push_back(text.c_str());
    parser_ = std::make_unique<CommandLineParser>(table, rows);
    return parser_->Parse(static_cast<int>(argv_.size()), argv_.data());
  }

  Texts Errors() const {
    Texts errors;
    for (const char* error : parser_->Errors()) errors.emplace_back(error);
    return errors;
  }

  static Texts Values(const ParsedOption* option) {
    Texts values;
    for (int32_t i = option->index + 1; i < option->index + option->count; ++i) {
      values.emplace_back(option->arguments[i]);
    }
    return values;
  }

  Texts texts_;
  std::vector<const char*> argv_;
  std::unique_ptr<CommandLineParser> parser_;
};

TEST_F(ParserFixture, RejectedArgumentsGiveOneMessageEach) {
  struct Case {
    Texts arguments;
    bool accepted;
    Texts errors;
  };
  const Case cases[] = {
      {{"prog"}, true, {}},
      {{"prog", "--config", "a.conf", "--log", "x.log"}, true, {}},
      {{"prog", "--bogus"}, false, {"Can't accept '--bogus' as argument"}},
      {{"prog", "stray", "--config", "a"}, false, {"Can't accept 'stray' as argument"}},
      {{"prog", "--config", "a", "--bogus", "b"}, false, {"Can't accept '--bogus' as argument"}},
      {{"prog", "-x"}, false, {"Can't accept '-x' as argument"}},
      {{"prog", "--"}, false, {"Can't accept '--' as argument"}},
      {{"prog", "-"}, false, {"Can't accept '-' as argument"}},
      {{"prog", "--config=x"}, false, {"Can't accept '--config=x' as argument"}},
      {{"prog", "a", "--bogus", "b", "--log"},
       false,
       {"Can't accept 'a' as argument", "Can't accept '--bogus' as argument",
        "Can't accept 'b' as argument"}},
      {{"prog", "--bogus", "b"},
       false,
       {"Can't accept '--bogus' as argument", "Can't accept 'b' as argument"}},
      // An option in place of the program name is checked like any other.
      {{"--bogus"}, false, {"Can't accept '--bogus' as argument"}},
      {{"--log", "x"}, true, {}},
      {{"prog", "--LoG", "x", "-", "--"}, true, {}},
      // Text the formatter would otherwise read as conversions.
      {{"prog", "%s%n%x"}, false, {"Can't accept '%s%n%x' as argument"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(Parse(c.arguments), c.accepted);
    EXPECT_EQ(Errors(), c.errors);
    if (!c.accepted) {
      EXPECT_EQ(parser_->ParsedCount(), 0);
      EXPECT_EQ(parser_->Find("config"), nullptr);
    }
  }
}

TEST_F(ParserFixture, OccurrencesCarryTheirValues) {
  ASSERT_TRUE(Parse({"prog", "--config", "a.conf", "--log", "x.log", "--", "-"}));
  EXPECT_EQ(parser_->ParsedCount(), 2);
  const ParsedOption* config = parser_->Find("config");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->index, 1);
  EXPECT_EQ(config->count, 2);
  EXPECT_EQ(config->isOption, 1);
  EXPECT_TRUE(config->used);
  const ParsedOption* log = parser_->Find("log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(Values(log), (Texts{"x.log", "--", "-"}));
  EXPECT_EQ(parser_->Find("setting"), nullptr);
}

TEST_F(ParserFixture, NamesMatchWithoutRegardToCase) {
  ASSERT_TRUE(Parse({"prog", "--CONFIG", "a"}));
  const ParsedOption* config = parser_->Find("config");
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config->name, "CONFIG");
  EXPECT_EQ(Values(config), Texts{"a"});
  EXPECT_EQ(parser_->Find("Config"), config);
}

TEST_F(ParserFixture, RepeatedOptionsKeepCommandLineOrder) {
  ASSERT_TRUE(Parse({"prog", "--setting", "a=1", "--log", "--setting", "b=2", "c=3"}));
  const ParsedOption* last = parser_->Find("setting");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Values(last), (Texts{"b=2", "c=3"}));

  const std::vector<ParsedOption*> all = parser_->FindAll("SETTING");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Values(all[0]), Texts{"a=1"});
  EXPECT_EQ(Values(all[1]), (Texts{"b=2", "c=3"}));
  EXPECT_TRUE(all[0]->used);
  EXPECT_FALSE(parser_->Find("log")->next == nullptr);
  EXPECT_TRUE(parser_->FindAll("bogus").empty());
}

TEST_F(ParserFixture, EmptyTableRecordsEveryOptionOrOnePositionalGroup) {
  ASSERT_TRUE(Parse({"prog", "a", "b"}, nullptr, 0));
  ASSERT_EQ(parser_->ParsedCount(), 1);
  const ParsedOption* group = parser_->Newest();
  EXPECT_EQ(group->index, 1);
  EXPECT_EQ(group->count, 2);
  EXPECT_EQ(group->isOption, 0);
  EXPECT_STREQ(group->name, "");
  EXPECT_EQ(parser_->Find(""), group);

  ASSERT_TRUE(Parse({"prog", "--anything", "v"}, nullptr, 0));
  const ParsedOption* anything = parser_->Find("ANYTHING");
  ASSERT_NE(anything, nullptr);
  EXPECT_EQ(Values(anything), Texts{"v"});

  ASSERT_TRUE(Parse({"prog"}, nullptr, 0));
  EXPECT_EQ(parser_->ParsedCount(), 0);
}

TEST_F(ParserFixture, ParsingAgainDiscardsEarlierResults) {
  ASSERT_FALSE(Parse({"prog", "--bogus"}));
  CommandLineParser& parser = *parser_;
  const char* good[] = {"prog", "--log", "x"};
  ASSERT_TRUE(parser.Parse(3, good));
  EXPECT_TRUE(parser.Errors().empty());
  EXPECT_EQ(parser.ParsedCount(), 1);
  ASSERT_TRUE(parser.Parse(0, nullptr));
  EXPECT_EQ(parser.ParsedCount(), 0);
  EXPECT_EQ(parser.Find("log"), nullptr);
}

TEST(CommandLineOption, ShownFlagOrFunction) {
  int calls = 0;
  const CommandLineOption flag("quiet", "Say less", false);
  const CommandLineOption function("port", "<port>", "Listen here", [&calls] {
    ++calls;
    return true;
  });
  EXPECT_FALSE(flag.shown());
  EXPECT_TRUE(flag.argumentName.empty());
  EXPECT_TRUE(function.shown());
  EXPECT_EQ(function.argumentName, "<port>");
  EXPECT_EQ(calls, 1);
}

}  // namespace

/*
 * Checks the expression language that selects addresses by network, literal or interface name,
 * combined with !, &, | and parentheses. Parse turns text into a tree, asking a resolver for the
 * addresses behind each name, and Matches then tests an address against that tree. Bad syntax
 * gives a tree of kind None and one log line, while an unknown name gives a valid tree that
 * matches nothing. Conversion of older list texts and the validation of bind settings build on the
 * same syntax.
 */
#include "net/util/InterfaceExpr.h"

#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"

namespace {

// Resolves the names of the test and nothing else.
class FakeResolver : public InterfaceResolver {
 public:
  // Two names are answered from fixed sets, so the results do not depend on the machine's
  // interfaces. Other names go to the base class, which the unknown-name test relies on.
  const NetworkInterfaces::AddressSet& Resolve(const std::string& name) override {
    if (name == "em0") return em0_;
    if (name == "bare") return empty_;
    return InterfaceResolver::Resolve(name);
  }

 private:
  const NetworkInterfaces::AddressSet em0_ = {
      {SockAddr::Parse("192.168.1.7"), SockAddr::Parse("255.255.255.0")},
      {SockAddr::Parse("10.9.0.1"), SockAddr::Parse("255.255.0.0")},
  };
  // Stands for a known interface without addresses: it parses, but matches nothing, not even
  // 0.0.0.0.
  const NetworkInterfaces::AddressSet empty_{};
};

struct MatchCase {
  const char* expression;
  const char* address;
  bool matches;
};

TEST(InterfaceExpr, MatchTable) {
  const MatchCase cases[] = {
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"192.168.1.7/24", "192.168.1.200", true},
      {"!10.0.0.0/8 & 10.1.0.0/16", "10.1.0.1", false},
      {"!(10.0.0.0/8 & 10.1.0.0/16)", "10.2.0.1", true},
      {"!(10.0.0.0/8 & 10.1.0.0/16)", "10.1.0.1", false},
      // a | b & c is a | (b & c); a & b | c is (a & b) | c.
      {"10.0.0.1 | 10.0.0.2 & 10.0.0.3", "10.0.0.1", true},
      {"10.0.0.1 & 10.0.0.2 | 10.0.0.3", "10.0.0.3", true},
      {"!(!10.0.0.1)", "10.0.0.1", true},
      {"()10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1()", "10.0.0.1", true},
      {"10.0.0.0/255.0.255.0", "10.7.0.9", true},
      {"10.0.0.0/255.0.255.0", "10.7.1.9", false},
      {"10.0.0.0//8", "10.1.1.1", true},
      {"10.0.0.0/", "10.0.0.0", true},
      {"10.0.0.0/", "10.0.0.1", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fec0::1", false},
      {"[fe80::1]:80", "fe80::1", true},
      {"em0", "192.168.1.20", true},
      {"em0", "10.9.200.1", true},
      {"em0", "192.168.2.1", false},
      {"em0/24", "10.9.200.1", true},
      {"em0 & !10.9.200.0/24", "10.9.200.1", false},
      {"bare", "0.0.0.0", false},
  };
  for (const MatchCase& c : cases) {
    FakeResolver resolver;
    const InterfaceExpr root = InterfaceExpr::Parse(c.expression, resolver);
    // Checked first, so that an expression that failed to parse cannot pass as a row that expects
    // no match.
    ASSERT_NE(root.GetKind(), InterfaceExpr::None) << c.expression;
    EXPECT_EQ(root.Matches(SockAddr::Parse(c.address)), c.matches)
        << c.expression << " " << c.address;
  }
  // The families differ: an IPv6 value holding ::ffff:10.0.0.1 is not in 10/8.
  FakeResolver resolver;
  const InterfaceExpr ten = InterfaceExpr::Parse("10.0.0.0/8", resolver);
  EXPECT_FALSE(ten.Matches(SockAddr::Parse("10.0.0.1").ToV4Mapped()));
}

struct FailureCase {
  const char* expression;
  const char* message;
};

TEST(InterfaceExpr, FailuresAreLoggedWithTheirMessage) {
  const FailureCase cases[] = {
      {"", "expected operand: <end>"},
      {"   ", "expected operand: <end>"},
      {"10.0.0.1 |", "expected operand: <end>"},
      {"()", "expected operand: <end>"},
      {"10.0.0.1 10.0.0.2", "expected operator before: 10.0.0.2"},
      {"10.0.0.1 | | 10.0.0.2", "expected operand: | 10.0.0.2"},
      {"!!10.0.0.1", "syntax error, no enough operands"},
      {"| 10.0.0.1", "syntax error, no enough operands"},
      {"10.0.0.1)", "syntax error, unmatched paren"},
      {"(10.0.0.1", "syntax error"},
      {"!", "expected operand: <end>"},
      {"10.0.0.0/0", "unrecognized token: 0"},
      {"10.0.0.0/33", "unrecognized token: 33"},
      {"::/129", "unrecognized token: 129"},
      {"10.0.0.0/99999999999", "unrecognized token: 99999999999"},
      {"10.0.0.0/x", "unrecognized token: x"},
      {"10.0.0.0/8/8", "unrecognized token: 10.0.0.0/8/8"},
      {"/", "unrecognized token: /"},
      {"10.0.0.0/8,192.168.0.0/16", "unrecognized token: 10.0.0.0/8,192.168.0.0/16"},
  };
  for (const FailureCase& c : cases) {
    LogCapture capture;
    FakeResolver resolver;
    EXPECT_EQ(InterfaceExpr::Parse(c.expression, resolver).GetKind(), InterfaceExpr::None)
        << c.expression;
    EXPECT_TRUE(capture.Contains(std::string("Failed parsing ") + c.expression + ": " + c.message))
        << c.expression;
    // One failure gives exactly one line, with no follow-up messages from outer levels.
    EXPECT_EQ(capture.Count(), 1u) << c.expression;
  }
}

TEST(InterfaceExpr, UnknownNamesMatchNothing) {
  LogCapture capture;
  FakeResolver resolver;
  const InterfaceExpr root = InterfaceExpr::Parse("nosuch0", resolver);
  ASSERT_NE(root.GetKind(), InterfaceExpr::None);
  EXPECT_FALSE(root.Matches(SockAddr::Parse("10.0.0.1")));
  EXPECT_FALSE(root.Matches(SockAddr::Parse("::")));
  EXPECT_TRUE(capture.Contains("unknown entity nosuch0, replaced with no-match"));
  // Still one line after two matches: the name is reported when parsed, not on each comparison.
  EXPECT_EQ(capture.Count(), 1u);
  // "/8" is the interface name 8.
  EXPECT_NE(InterfaceExpr::Parse("/8", resolver).GetKind(), InterfaceExpr::None);
  EXPECT_TRUE(capture.Contains("unknown entity 8, replaced with no-match"));
}

TEST(InterfaceExpr, LongExpressionsFailWithoutDeepTrees) {
  std::string nested;
  for (int i = 0; i < 1300; ++i) nested += "!(";
  nested += "10.0.0.1";
  for (int i = 0; i < 1300; ++i) nested += ")";
  ASSERT_LE(nested.size(), InterfaceExpr::kMaxTextSize);
  FakeResolver resolver;
  const InterfaceExpr deep = InterfaceExpr::Parse(nested, resolver);
  ASSERT_NE(deep.GetKind(), InterfaceExpr::None);
  EXPECT_TRUE(deep.Matches(SockAddr::Parse("10.0.0.1")));

  std::string huge;
  // These 300008 characters must end in a logged syntax error rather than exhaust the stack.
  for (int i = 0; i < 100000; ++i) huge += "!(";
  huge += "10.0.0.1";
  for (int i = 0; i < 100000; ++i) huge += ")";
  LogCapture capture;
  EXPECT_EQ(InterfaceExpr::Parse(huge, resolver).GetKind(), InterfaceExpr::None);
  EXPECT_TRUE(capture.Contains(": syntax error"));
}

TEST(InterfaceExpr, OlderListsConvert) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.0/24, 10.0.0.1", "192.168.1.0/24 | 10.0.0.1"},
      {"10.0.0.0/8,192.168.0.0/16", "10.0.0.0/8 | 192.168.0.0/16"},
      {"10.0.0.1 10.0.0.2", "10.0.0.1 | 10.0.0.2"},
      {"10.0.0.0/33; 10.0.0.1", "10.0.0.1"},
      {"|", ""},
  };
  for (const auto& [text, converted] : cases) {
    EXPECT_EQ(InterfaceExpr::ConvertLegacyList(text), converted) << text;
  }
}

TEST(InterfaceExpr, BindInterfaceValues) {
  LogCapture capture;
  const std::pair<const char*, int> cases[] = {
      {"", 0},           {"nosuch0", 0}, {"10.0.0.1 10.0.0.2", 0}, {"10.0.0.1,10.0.0.2", 0},
      {"10.0.0.0/8", 0}, {"|", 4},       {"10.0.0.0/33", 4},       {"(", 4},
  };
  for (const auto& [text, answer] : cases) {
    EXPECT_EQ(ValidateBindInterface(text), answer) << text;
  }
}

}  // namespace

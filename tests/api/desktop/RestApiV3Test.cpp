#include "api/desktop/RestApiV3.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One process, one token: the cases run in this order in one test.
TEST(RestApiV3Test, TheTokenIsMadeOnceAndOnlyItsExactTextIsValid) {
  EXPECT_EQ(RestApiV3::CurrentToken(), "");
  EXPECT_FALSE(RestApiV3::IsValidToken("")) << "not even before the token exists";
  EXPECT_FALSE(RestApiV3::IsValidToken("AAAAAAAAAAAAAAAAAAAAAAAAAA"));

  RestApiV3::EnsureToken();
  const std::string token = RestApiV3::CurrentToken();
  ASSERT_EQ(token.size(), 26u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos)
      << token;

  // A restart of the server within the run keeps it.
  RestApiV3::EnsureToken();
  EXPECT_EQ(RestApiV3::CurrentToken(), token);

  struct Case {
    std::string text;
    bool valid;
  };
  std::string changed = token;
  changed[25] = changed[25] == 'A' ? 'B' : 'A';
  std::string lower = token;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const Case cases[] = {
      {token, true},
      {token.substr(0, 25), false},
      {token + "A", false},
      {"", false},
      {changed, false},
      {lower, lower == token},
      {std::string(token.data(), 13) + std::string("\0", 1) + token.substr(14), false},
  };
  for (const Case& c : cases) EXPECT_EQ(RestApiV3::IsValidToken(c.text), c.valid) << c.text;
}

}  // namespace

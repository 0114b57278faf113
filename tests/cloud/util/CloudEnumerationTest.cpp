// The enumeration every paged listing passes, as a hostile service pages it:
// a token sent before ends it whatever the cycle, a key-ordered page that
// starts at or before the last page's end ends it, bounds end a service
// handing out ever-new tokens; each end is one log line and an error.
#include "cloud/util/CloudEnumeration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

struct Page {
  std::vector<std::string> keys;
  std::string next;
};

// The pages an enumeration takes before it ends, and whether it failed.
struct Taken {
  int pages = 0;
  bool failed = false;
};

Taken Enumerate(CloudEnumeration& enumeration, const std::vector<Page>& pages) {
  Taken taken;
  for (const Page& page : pages) {
    ++taken.pages;
    for (const std::string& key : page.keys) enumeration.Key(key);
    if (!enumeration.EndPage(page.next)) {
      taken.failed = true;
      break;
    }
    if (page.next.empty()) break;
  }
  return taken;
}

// A service that answers n pages by next(i) for page i (from 0).
std::vector<Page> Pages(int n, std::string (*next)(int), bool withKeys) {
  std::vector<Page> pages;
  for (int i = 0; i < n; ++i) {
    Page page{{}, next(i)};
    if (withKeys) page.keys = {"d/k" + std::to_string(1000 + i)};
    pages.push_back(page);
  }
  return pages;
}

TEST(CloudEnumerationTest, HostileTokensAndKeysEndTheListingWithOneLine) {
  const struct {
    const char* name;
    std::vector<Page> pages;
    bool keyOrdered;
    int pages_taken;
    bool failed;
  } cases[] = {
      {"tokens and keys that advance",
       {{{"d/a", "d/b/"}, "T1"}, {{"d/c"}, "T2"}, {{"d/d"}, ""}},
       true,
       3,
       false},
      {"the same token again",
       Pages(
           1000, [](int) { return std::string("M1"); }, true),
       false, 2, true},
      {"two tokens alternating",
       Pages(
           1000, [](int i) { return std::string(i % 2 == 0 ? "TOKA" : "TOKB"); }, true),
       false, 3, true},
      {"a cycle of three",
       Pages(
           1000, [](int i) { return "C" + std::to_string(i % 3); }, true),
       false, 4, true},
      {"the token the listing started with", {{{"d/a"}, "START"}}, false, 1, true},
      {"a key before the previous page's last",
       {{{"d/m", "d/n"}, "T1"}, {{"d/b"}, "T2"}, {{"d/z"}, ""}},
       true,
       2,
       true},
      {"the previous page's last key again",
       {{{"d/m", "d/n"}, "T1"}, {{"d/n", "d/o"}, ""}},
       true,
       2,
       true},
      {"a key before the last where the service promises no order",
       {{{"d/m", "d/n"}, "T1"}, {{"d/b"}, ""}},
       false,
       2,
       false},
      {"pages without keys between keyed ones",
       {{{"d/a"}, "T1"}, {{}, "T2"}, {{"d/b"}, ""}},
       true,
       3,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    CloudEnumeration enumeration("TEST", "d/", c.keyOrdered, "START");
    const Taken taken = Enumerate(enumeration, c.pages);
    EXPECT_EQ(taken.pages, c.pages_taken);
    EXPECT_EQ(taken.failed, c.failed);
    EXPECT_EQ(enumeration.GetError().IsError(), c.failed);
    EXPECT_EQ(log.CountContaining("TEST listing of"), c.failed ? 1u : 0u);
    // Once ended, it stays ended.
    if (c.failed) {
      EXPECT_FALSE(enumeration.EndPage("ANOTHER"));
    }
  }
}

// Ever-new tokens end at the page bound, ever-new keys at the key bound:
// whatever the tokens, a listing is bounded.
TEST(CloudEnumerationTest, EverNewTokensOrKeysEndAtTheBounds) {
  LogCapture log;
  CloudEnumeration pages("TEST", "d/", true);
  pages.SetBounds(50, 1000000);
  const Taken byPages =
      Enumerate(pages, Pages(
                           1000, [](int i) { return "N" + std::to_string(i); }, true));
  EXPECT_TRUE(byPages.failed);
  EXPECT_EQ(byPages.pages, 50);

  CloudEnumeration keys("TEST", "d/", false);
  keys.SetBounds(1000, 30);
  std::vector<Page> wide;
  for (int i = 0; i < 100; ++i) {
    wide.push_back(
        {{"d/a" + std::to_string(i), "d/b" + std::to_string(i)}, "W" + std::to_string(i)});
  }
  const Taken byKeys = Enumerate(keys, wide);
  EXPECT_TRUE(byKeys.failed);
  EXPECT_EQ(byKeys.pages, 16);
  EXPECT_EQ(log.CountContaining("TEST listing of"), 2u);
}

}  // namespace

#include "lang/EnglishStrings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace std::string_view_literals;

TEST(EnglishStrings, HoldsOneKeyPerStringIdAndNothingOutside) {
  for (int id = 0; id < kStringCount; ++id) {
    const std::string_view key = EnglishStrings::Key(id);
    EXPECT_FALSE(key.empty()) << id;
    EXPECT_EQ(key.data()[key.size()], '\0') << id;
  }
  EXPECT_TRUE(EnglishStrings::Key(-1).empty());
  EXPECT_TRUE(EnglishStrings::Key(kStringCount).empty());
}

TEST(EnglishStrings, OnlyTheFileFilterKeyHoldsNulBytes) {
  const std::string_view filter = EnglishStrings::Key(10);
  EXPECT_EQ(filter.size(), 20u);
  EXPECT_EQ(filter, "All files (*.*)\0*.*\0"sv);
  for (int id = 0; id < kStringCount; ++id) {
    if (id == 10) continue;
    EXPECT_EQ(EnglishStrings::Key(id).find('\0'), std::string_view::npos) << id;
    EXPECT_EQ(EnglishStrings::Key(id).find('\x01'), std::string_view::npos) << id;
  }
}

struct KeyCase {
  int id;
  std::string_view key;
};

// Keys whose escapes, quotes, blanks or position make them easy to get wrong.
const KeyCase kKeyCases[] = {
    {0, "B"},
    {6, "TB"},
    {7,
     "Could not update because it seems like %APPNAME% is already running.\r\n\r\nPlease close "
     "%APPNAME% and try again."},
    {13, "\n\nPlease press OK to upgrade."},
    {65, " (Indexing...)"},
    {71, "en"},
    {98, "Destination folder is not empty and files could be overwritten.  Add anyway?"},
    {101, "\"%s\" - Read-Only"},
    {111, "Unknown error %Lu"},
    {173, "\nYou can stop Sync service and move settings manually from\n\"%s\"\nto\n\"%s\""},
    {185,
     "Some software installed on your computer prevents %s\nfrom working properly. This may be "
     "caused by the following DLLs '%S %S'"},
    {228, "%APPNAME% is shutting down. "},
    {245, "New version|A new version of %APPNAME% is now available!"},
    {257,
     "Unable to terminate the current copies of the running application.\r\nTerminating the "
     "uninstallation procedure."},
    {261,
     "We're sorry you're uninstalling Sync. <a>Please take a moment to let us know why you're not "
     "satisfied.</a>"},
    {270, "Client version is up to date"},
};

TEST(EnglishStrings, KeysMatchTheirTexts) {
  for (const KeyCase& c : kKeyCases) EXPECT_EQ(EnglishStrings::Key(c.id), c.key) << c.id;
}

TEST(EnglishStrings, PolicyLinksAreThreeAnchors) {
  const std::string key(EnglishStrings::Key(12));
  EXPECT_EQ(key.rfind("Read <a href=\"https://", 0), 0u) << key;
  for (const char* part :
       {"\">Privacy Policy</a>, <a href=\"", "\">Terms</a> and <a href=\"", "\">EULA</a>"}) {
    EXPECT_NE(key.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(key.substr(key.size() - 4), "</a>");
}

TEST(EnglishStrings, RepeatedTextsAreEqualUnderBothIds) {
  const std::pair<int, int> pairs[] = {{8, 137}, {11, 131},  {14, 158}, {15, 159},
                                       {32, 82}, {190, 243}, {191, 244}};
  for (const auto& [first, second] : pairs) {
    EXPECT_EQ(EnglishStrings::Key(first), EnglishStrings::Key(second)) << first;
    EXPECT_NE(EnglishStrings::Key(first).data(), EnglishStrings::Key(second).data()) << first;
  }
}

}  // namespace

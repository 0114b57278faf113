#include "lang/LocalizedStrings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lang/SyncLocalization.h"

namespace {

LocalizedStrings::Texts CurrentTexts() {
  LocalizedStrings::Texts texts;
  for (int id = 0; id < kStringCount; ++id) texts[id] = GetLocalizedString(id);
  return texts;
}

void InstallWith(int id, const std::string& text) {
  LocalizedStrings::Texts texts = CurrentTexts();
  texts[id] = text;
  LocalizedStrings::Install(std::make_unique<const LocalizedStrings>(std::move(texts)));
}

class LocalizedStringsTest : public ::testing::Test {
 protected:
  void SetUp() override { SyncLocalization::InitStringTable(); }
  void TearDown() override { SyncLocalization::ResetToEnglish(); }
};

// A fresh process, so that no table has been installed yet.
TEST(LocalizedStringsDeathTest, BeforeTheFirstTableReadersGetTheEnglishKeys) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool ok = std::string(GetLocalizedString(15)) == "%APPNAME% Upgrade" &&
                        std::string(GetLocalizedString(10)) == "All files (*.*)" &&
                        std::string(GetLocalizedString(3)) == "kB";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LocalizedStringsTest, IdsOutsideTheTableGiveAnEmptyText) {
  EXPECT_STREQ(GetLocalizedString(-1), "");
  EXPECT_STREQ(GetLocalizedString(kStringCount), "");
}

TEST_F(LocalizedStringsTest, EntriesAreCutAtTheirFirstNulByte) {
  InstallWith(40, std::string("before\0after", 12));
  EXPECT_STREQ(GetLocalizedString(40), "before");
}

TEST_F(LocalizedStringsTest, RepeatedTextsAreSeparateEntries) {
  ASSERT_STREQ(GetLocalizedString(8), "Cancel");
  ASSERT_STREQ(GetLocalizedString(137), "Cancel");
  InstallWith(137, "Abbrechen");
  EXPECT_STREQ(GetLocalizedString(8), "Cancel");
  EXPECT_STREQ(GetLocalizedString(137), "Abbrechen");
}

// Readers keep the texts they were handed while tables are replaced under
// them; the sanitizer reports any read of a released table.
TEST_F(LocalizedStringsTest, ReadersSurviveTableReplacement) {
  constexpr int kReaders = 4;
  constexpr int kReplacements = 200;
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::vector<const char*> held;
      while (!done.load(std::memory_order_acquire)) {
        held.push_back(GetLocalizedString(3));
        if (held.size() == 64) {
          for (const char* text : held) {
            const std::string seen(text);
            if (seen != "kB" && seen != "KiB") unexpected.fetch_add(1);
          }
          held.clear();
        }
      }
    });
  }
  for (int i = 0; i < kReplacements; ++i) InstallWith(3, i % 2 == 0 ? "KiB" : "kB");
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace

#include "lang/SyncLocalization.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lang/EnglishStrings.h"
#include "lang/LocalizedStrings.h"

namespace {

struct SubstitutionCase {
  const char* text;
  const char* expected;
};

const SubstitutionCase kSubstitutionCases[] = {
    {"", ""},
    {"no placeholder", "no placeholder"},
    {"%APPNAME%", "Quorvex Marlund Agent"},
    {"%APPSHORTNAME%", "Marlund Agent"},
    {"%APPNAME%%APPNAME%", "Quorvex Marlund AgentQuorvex Marlund Agent"},
    {"%APPNAME% and %APPSHORTNAME%", "Quorvex Marlund Agent and Marlund Agent"},
    {"%APPNAME", "%APPNAME"},
    {"%%APPNAME%%", "%Quorvex Marlund Agent%"},
    // The search resumes after an inserted title, never inside it.
    {"%APP%APPNAME%NAME%", "%APPQuorvex Marlund AgentNAME%"},
    {"%APPSHORT%APPSHORTNAME%NAME%", "%APPSHORTMarlund AgentNAME%"},
};

TEST(SyncLocalization, SubstitutesProductNames) {
  for (const SubstitutionCase& c : kSubstitutionCases) {
    EXPECT_EQ(SyncLocalization::SubstituteProductNames(c.text), c.expected) << c.text;
  }
}

TEST(SyncLocalization, ShortTitleIsTheTitleWithoutItsFirstWord) {
  EXPECT_EQ(SyncLocalization::kProductShortTitle, "Marlund Agent");
}

struct EntryCase {
  int id;
  const char* text;
};

const EntryCase kEnglishEntries[] = {
    {0, "B"},
    {1, "EB"},
    {2, "GB"},
    {3, "kB"},
    {4, "MB"},
    {5, "PB"},
    {6, "TB"},
    {7,
     "Could not update because it seems like Quorvex Marlund Agent is already running.\r\n\r\n"
     "Please close Quorvex Marlund Agent and try again."},
    {9, "Downloading Marlund Agent %d.%d.%d..."},
    {10, "All files (*.*)"},
    {15, "Quorvex Marlund Agent Upgrade"},
    {134, "To continue installing Marlund Agent %d.%d.%d, Marlund Agent will now shut down."},
    {178,
     "There were errors loading the language file. Please see the file Quorvex Marlund "
     "Agent.exe.log in the application directory."},
    {225,
     "Quorvex Marlund Agent Service\nTo start Sync service, go to the Windows Services panel. To "
     "access a running service, open Marlund Agent web interface."},
    {228, "Quorvex Marlund Agent is shutting down. "},
};

TEST(SyncLocalization, InitFillsTheTableWithEnglish) {
  SyncLocalization::InitStringTable();
  for (const EntryCase& c : kEnglishEntries) EXPECT_STREQ(GetLocalizedString(c.id), c.text) << c.id;
}

TEST(SyncLocalization, EveryEnglishEntryIsItsKeyWithTheNamesFilledIn) {
  SyncLocalization::InitStringTable();
  for (int id = 0; id < kStringCount; ++id) {
    const std::string entry = GetLocalizedString(id);
    EXPECT_EQ(entry, SyncLocalization::SubstituteProductNames(EnglishStrings::Key(id).data()))
        << id;
    EXPECT_EQ(entry.find("%APP"), std::string::npos) << id;
  }
}

TEST(SyncLocalization, ResetToEnglishReplacesATranslatedTable) {
  SyncLocalization::InitStringTable();
  LocalizedStrings::Texts texts;
  for (int id = 0; id < kStringCount; ++id) texts[id] = "translated";
  LocalizedStrings::Install(std::make_unique<const LocalizedStrings>(std::move(texts)));
  ASSERT_STREQ(GetLocalizedString(15), "translated");
  SyncLocalization::ResetToEnglish();
  EXPECT_STREQ(GetLocalizedString(15), "Quorvex Marlund Agent Upgrade");
  EXPECT_STREQ(GetLocalizedString(270), "Client version is up to date");
}

}  // namespace

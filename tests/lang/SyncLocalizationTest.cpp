#include "lang/SyncLocalization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Settings.h"
#include "lang/EnglishStrings.h"
#include "lang/LanguageReport.h"
#include "lang/Languages.h"
#include "lang/LocalizedStrings.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/ZipTool.h"
#include "util/FormatArgs.h"
#include "util/posix/PosixUtil.h"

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
     "There were errors loading the language file. Please see the file marlund-agent.log (named "
     "after the program) in the storage folder."},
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

// A storage folder with a language archive of our own making.
class SyncLocalizationLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::SetStoragePath(storage_.Path());
    SyncLocalization::InitStringTable();
  }
  void TearDown() override { SyncLocalization::ResetToEnglish(); }

  // Packs the entries with Info-ZIP's zip and returns the archive's bytes.
  std::string MakeArchive(const std::map<std::string, std::string>& entries) {
    return MakeZipWithTool(work_, entries, {}, "archive" + std::to_string(++archives_) + ".zip");
  }
  void InstallArchive(const std::string& bytes) { storage_.Write("sync.lng", bytes); }

  TempFolder storage_;
  TempFolder work_;
  int archives_ = 0;
};

const char kEnglishLines[] =
    "kB\n"
    "MB\n"
    "Cancel\n"
    "Not a key of the table\n"
    "%APPNAME% Upgrade\n"
    "Added file %s\n"
    "Renamed file %s to %s\n"
    "All files (*.*)||*.*||\n"
    "%APPNAME% is shutting down. *\n";
const char kGermanLines[] =
    "KB-de\r\n"
    "MB-de\r\n"
    "Abbrechen\r\n"
    "Nicht im Bestand\r\n"
    "%APPNAME% ok\r\n"
    "Datei %s hinzugef\xC3\xBCgt\r\n"
    "Datei %s in %d umbenannt\r\n"  // reads an int where English reads a text
    "Alle Dateien (*.*)||*.*||\r\n"
    "%APPNAME% wird beendet. *\r\n";

const std::map<std::string, std::string> kLanguageEntries = {
    {"english.txt", kEnglishLines},
    {"German!de.txt", kGermanLines},
    {"French!fr.txt", "ko\nMo\n"},
    {"Yankee!enus.txt", "kB-us\n"},
    {"Test!xx.txt", "kB-xx\n"},
    {"Test!.txt", "kB-test\n"},
    {"Test!", "kB-test\n"},
    {"A forty character language name, exactly!ab.txt", "kB-ab\n"},
    {"readme.txt", "not a language\n"},
};

TEST_F(SyncLocalizationLoad, ListsTheArchiveLanguagesSortedByName) {
  InstallArchive(MakeArchive(kLanguageEntries));
  SyncLocalization::Load(0);
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"A forty character language name", 0x6261},
      {"English", 0},
      {"French", 0x7266},
      {"German", 0x6564},
      {"Test", -1},
      {"Test", 0},
      {"Test", 0x7878},
      {"Yankee", 0x73756E65},
  };
  ASSERT_EQ(GetLanguageCount(), static_cast<int>(expected.size()));
  std::vector<std::pair<std::string, int32_t>> listed;
  for (int i = 0; i < GetLanguageCount(); ++i)
    listed.emplace_back(GetLanguage(i)->name, GetLanguageId(i));
  // Equal names come in any order.
  std::sort(listed.begin() + 4, listed.begin() + 7);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(GetLanguage(FindLanguageIndex(0x6564))->entryName, "German!de.txt");
  EXPECT_EQ(GetLanguage(FindLanguageIndex(0))->entryName, "");
}

TEST_F(SyncLocalizationLoad, ChoosesTheRequestedLanguage) {
  InstallArchive(MakeArchive(kLanguageEntries));
  struct Case {
    int32_t requested;
    const char* kiloBytes;
  };
  const Case cases[] = {
      {0x6564, "KB-de"},
      {LanguageIdFromCode("fr"), "ko"},
      {0x7878, "kB-xx"},
      // The system's language and country on this platform: "en" and "us".
      {-1, "kB-us"},
      // English comes before the other language of id 0.
      {0, "kB"},
      {0x6E65, "kB"},
      {0x1234567, "kB"},
  };
  for (const Case& c : cases) {
    SyncLocalization::InitStringTable();
    SyncLocalization::Load(c.requested);
    EXPECT_STREQ(GetLocalizedString(3), c.kiloBytes) << c.requested;
  }
}

TEST_F(SyncLocalizationLoad, MergesALanguageLineByLine) {
  InstallArchive(MakeArchive(kLanguageEntries));
  LogCapture capture;
  SyncLocalization::Load(0x6564);
  const EntryCase expected[] = {
      {3, "KB-de"},
      {4, "MB-de"},
      // One line sets every entry of the same English text.
      {8, "Abbrechen"},
      {137, "Abbrechen"},
      {15, "Quorvex Marlund Agent ok"},
      {159, "Quorvex Marlund Agent ok"},
      {17, "Datei %s hinzugef\xC3\xBCgt"},
      // Refused: formatting it with a file name would read an int.
      {95, "Renamed file %s to %s"},
      {10, "Alle Dateien (*.*)"},
      {228, "Quorvex Marlund Agent wird beendet. "},
      {270, "Client version is up to date"},
  };
  for (const EntryCase& c : expected) EXPECT_STREQ(GetLocalizedString(c.id), c.text) << c.id;
  EXPECT_TRUE(capture.Contains("refused the text for string 95"));
  EXPECT_FALSE(capture.Contains("refused the text for string 17"));

  // A later language sets its own texts; the others keep theirs.
  SyncLocalization::Load(LanguageIdFromCode("fr"));
  EXPECT_STREQ(GetLocalizedString(3), "ko");
  EXPECT_STREQ(GetLocalizedString(8), "Abbrechen");
  SyncLocalization::Load(0);
  EXPECT_STREQ(GetLocalizedString(8), "Cancel");
  EXPECT_STREQ(GetLocalizedString(15), "Quorvex Marlund Agent Upgrade");
}

TEST_F(SyncLocalizationLoad, ADamagedArchiveLeavesEnglish) {
  const std::string good = MakeArchive(kLanguageEntries);
  const std::string damaged[] = {"", "not a zip archive", good.substr(0, good.size() / 2)};
  for (const std::string& bytes : damaged) {
    InstallArchive(bytes);
    SyncLocalization::Load(0x6564);
    EXPECT_EQ(GetLanguageCount(), 1);
    EXPECT_STREQ(GetLocalizedString(3), "kB");
  }
  std::filesystem::remove(storage_ / "sync.lng");
  SyncLocalization::Load(0x6564);
  EXPECT_EQ(GetLanguageCount(), 1);
  EXPECT_STREQ(GetLocalizedString(8), "Cancel");
}

TEST_F(SyncLocalizationLoad, AnUnreadableEntryChangesNothing) {
  // The German entry's data fails its check; the listing still names it.
  std::string archive =
      MakeArchive({{"english.txt", kEnglishLines}, {"German!de.txt", kGermanLines}});
  const size_t header = FindLocalHeader(archive, "German!de.txt");
  ASSERT_NE(header, std::string::npos);
  const size_t data = header + 30 + GetLe32(archive, header + 26) % 0x10000 +
                      GetLe32(archive, header + 28) % 0x10000;
  archive[data + 4] ^= 0x55;
  InstallArchive(archive);
  SyncLocalization::Load(0x6564);
  EXPECT_EQ(GetLanguageCount(), 2);
  EXPECT_STREQ(GetLocalizedString(3), "kB");

  // No english.txt to match the lines against.
  InstallArchive(MakeArchive({{"German!de.txt", kGermanLines}}));
  SyncLocalization::Load(0x6564);
  EXPECT_EQ(GetLanguageCount(), 2);
  EXPECT_STREQ(GetLocalizedString(3), "kB");
}

// Formatting threads read the size units while loads replace the table; the
// sanitizers report any read of a table in the middle of a change.
TEST_F(SyncLocalizationLoad, FormattingGoesOnWhileLoadsSwapTables) {
  InstallArchive(MakeArchive({{"english.txt", "kB\nMB\n"}, {"French!fr.txt", "ko\nMo\n"}}));
  constexpr int kReaders = 4;
  constexpr int kLoads = 100;
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!done.load(std::memory_order_acquire)) {
        char text[32];
        FormatToBuffer(text, sizeof(text), "%Z|%Z", uint64_t{1536}, uint64_t{1572864});
        const std::string seen(text);
        const std::string kilo = seen.substr(0, seen.find('|'));
        const std::string mega = seen.substr(seen.find('|') + 1);
        if ((kilo != "1.5 kB" && kilo != "1.5 ko") || (mega != "1.5 MB" && mega != "1.5 Mo")) {
          unexpected.fetch_add(1);
        }
        if (!counted) started.fetch_add(1);
        counted = true;
      }
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();
  for (int i = 0; i < kLoads; ++i)
    SyncLocalization::Load(i % 2 == 0 ? LanguageIdFromCode("fr") : 0);
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_STREQ(GetLocalizedString(3), "kB");
}

// An override file beside a stand-in executable; its report goes to the
// storage folder.
class SyncLocalizationOverride : public SyncLocalizationLoad {
 protected:
  std::string WriteOverride(const std::string& text) { return work_.Write("agent.lang.txt", text); }
  std::string ReportPath() const { return storage_ / "agent.log"; }
};

TEST_F(SyncLocalizationOverride, AppliesKeyAndTextPairs) {
  LogCapture capture;
  SyncLocalization::ApplyOverrideFile(
      WriteOverride("Cancel\r\n"
                    "Abbrechen 1\r\n"
                    // The same key again sets the next entry of that text.
                    "Cancel\r\n"
                    "Abbrechen 2\r\n"
                    "Unknown key line\r\n"
                    "its text is ignored\r\n"
                    "kB\r\n"
                    "?\r\n"
                    "Added file %s\r\n"
                    "Datei %s hinzugef\xC3\xBCgt\r\n"
                    // No product names are filled in here, and "%A" would read an address.
                    "%APPNAME% Upgrade\r\n"
                    "%APPNAME% ok\r\n"
                    "Value\r\n"
                    "Wert *\r\n"
                    "Cancel\r\n"
                    "a third Cancel is unknown\r\n"));
  const EntryCase expected[] = {
      {8, "Abbrechen 1"},
      {137, "Abbrechen 2"},
      {3, "kB"},
      {17, "Datei %s hinzugef\xC3\xBCgt"},
      {15, "Quorvex Marlund Agent Upgrade"},
      {230, "Wert "},
  };
  for (const EntryCase& c : expected) EXPECT_STREQ(GetLocalizedString(c.id), c.text) << c.id;
  EXPECT_TRUE(capture.Contains("refused the text for string 15"));

  const std::string report = ReadFileText(ReportPath());
  const std::string unknown =
      "*******\r\nList of unknown strings in the language file:\r\n*******\r\n"
      "Unknown key line\r\n";
  const std::string notFound =
      "\r\n\r\n*******\r\nList of strings not found in the language file:\r\n*******\r\n"
      "B\r\nEB\r\nGB\r\nkB\r\nMB\r\n";
  ASSERT_EQ(report.substr(0, unknown.size()), unknown);
  const size_t sectionTwo = report.find("\r\n\r\n*******");
  EXPECT_EQ(report.substr(unknown.size(), sectionTwo - unknown.size()), "Cancel\r\n");
  EXPECT_EQ(report.substr(sectionTwo, notFound.size()), notFound);
  const std::string notFoundSection = report.substr(sectionTwo);
  for (const char* line :
       {"\r\n%APPNAME% Upgrade\r\n", "\r\nAll files (*.*)||*.*||\r\n",
        "\r\n%APPNAME% is shutting down. *\r\n",
        "\r\nCould not update because it seems like %APPNAME% is already running.\\r\\n\\r\\n"
        "Please close %APPNAME% and try again.\r\n"}) {
    EXPECT_NE(notFoundSection.find(line), std::string::npos) << line;
  }
  for (const char* translated : {"\r\nCancel\r\n", "\r\nAdded file %s\r\n", "\r\nValue\r\n"}) {
    EXPECT_EQ(notFoundSection.find(translated), std::string::npos) << translated;
  }
  EXPECT_TRUE(capture.Contains(GetLocalizedString(SyncLocalization::kReportNoticeId)));
  EXPECT_TRUE(capture.Contains("the report is in '" + ReportPath() + "'"));
  // Nothing beside the override file or the executable.
  EXPECT_FALSE(std::filesystem::exists(work_ / "agent.log"));
  EXPECT_FALSE(std::filesystem::exists(GetExecutablePath() + ".log"));
}

TEST_F(SyncLocalizationOverride, ACompleteOverrideWritesNoReport) {
  // Every key once, in id order, each with a text of the same conversions.
  std::string text = "\n";
  for (int id = 0; id < kStringCount; ++id) {
    LanguageReport::AppendLine(text, EnglishStrings::Key(id));
    LanguageReport::AppendLine(text, std::string("x ") + GetLocalizedString(id));
  }
  storage_.Write("agent.log", "an older report");
  LogCapture capture;
  SyncLocalization::ApplyOverrideFile(WriteOverride(text));
  EXPECT_STREQ(GetLocalizedString(3), "x kB");
  EXPECT_STREQ(GetLocalizedString(137), "x Cancel");
  EXPECT_STREQ(GetLocalizedString(10), "x All files (*.*)");
  EXPECT_EQ(ReadFileText(ReportPath()), "an older report");
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(SyncLocalizationOverride, AnUnreadableFileDoesNothing) {
  LogCapture capture;
  SyncLocalization::ApplyOverrideFile(work_ / "missing.lang.txt");
  SyncLocalization::ApplyOverrideFile(work_.Path());
  EXPECT_STREQ(GetLocalizedString(8), "Cancel");
  EXPECT_FALSE(std::filesystem::exists(storage_ / "missing.log"));
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(SyncLocalizationOverride, ALaterReportReplacesTheOlderOne) {
  SyncLocalization::ApplyOverrideFile(WriteOverride("first unknown\nx\n"));
  ASSERT_NE(ReadFileText(ReportPath()).find("first unknown"), std::string::npos);
  SyncLocalization::ApplyOverrideFile(WriteOverride("second unknown\nx\n"));
  const std::string report = ReadFileText(ReportPath());
  EXPECT_EQ(report.find("first unknown"), std::string::npos);
  EXPECT_NE(report.find("second unknown"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(ReportPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

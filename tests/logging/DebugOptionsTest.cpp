#include "logging/DebugOptions.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace {

using namespace std::literals;

// Masks in force before a load that must leave them alone.
constexpr uint32_t kEarlierLogMask = 0x80008003u;
constexpr uint32_t kEarlierFeatures = 0x5;

mode_t FileMode(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Edits of the file in a test happen within one second; the watch must see
// them as new, so each gets its own modification time.
void SetModTime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The one options record, pointed at a fresh storage folder, with the log
// captured and every mask category on so that the options' own lines show.
class DebugOptionsTest : public ::testing::Test {
 protected:
  DebugOptionsTest() {
    options_.SetStorageFolder(folder_.Path());
    // Only a file load sets the bad-authentication-header switch: every test
    // starts with it off.
    folder_.Write(DebugOptions::kFileName, "0");
    options_.LoadFile();
    unlink(FilePath().c_str());
    StartFrom(0xFFFFFFFFu, 0);
    capture_.Clear();
  }
  ~DebugOptionsTest() override {
    options_.Parse("{}");  // forgets the texts a JSON load stored
    options_.SetStorageFolder("");
    CoreClock::seconds.store(0);
  }

  void StartFrom(uint32_t logMask, uint32_t featuresMask) {
    options_.StoreLogMask(logMask);
    options_.StoreFeaturesMask(featuresMask);
  }
  void ExpectMasks(uint32_t logMask, uint32_t featuresMask) {
    EXPECT_EQ(options_.GetLogMask(), logMask);
    EXPECT_EQ(options_.GetFeaturesMask(), featuresMask);
  }
  std::string FilePath() const { return folder_ / DebugOptions::kFileName; }
  void WatchAt(int64_t seconds) {
    CoreClock::seconds.store(seconds);
    options_.WatchFile();
  }

  TempFolder folder_;
  LogCapture capture_{0xFFFFFFFFu};
  DebugOptions& options_ = *DebugOptions::Get();
  ScopedEnv noLogVariable_{DebugOptions::kLogMaskVariable, nullptr};
  ScopedEnv noFeaturesVariable_{DebugOptions::kFeaturesMaskVariable, nullptr};
};

TEST_F(DebugOptionsTest, FreshFolderStartsWithFullLoggingAndWritesThePrivateFile) {
  for (const mode_t umaskValue : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(umaskValue);
    unlink(FilePath().c_str());
    StartFrom(DebugOptions::kDefaultLogMask, 0);
    const mode_t savedUmask = umask(umaskValue);
    options_.Load();
    umask(savedUmask);
    EXPECT_EQ(ReadFileText(FilePath()), "FFFFFFFF\n0\n");
    EXPECT_EQ(FileMode(FilePath()), 0600u);
    ExpectMasks(0xFFFFFFEFu, 0);
    EXPECT_TRUE(options_.IsBadAuthHeaderLogEnabled());
  }
}

TEST_F(DebugOptionsTest, EmptyFileCountsAsMissing) {
  folder_.Write(DebugOptions::kFileName, "");
  StartFrom(0x3, 0x8);
  options_.LoadFile();
  EXPECT_EQ(ReadFileText(FilePath()), "FFFFFFFF\n8\n");
  ExpectMasks(0xFFFFFFEFu, 0x8);
}

struct FileCase {
  const char* name;
  std::string text;
  uint32_t logMask;
  uint32_t featuresMask;
};

class DebugFileFormsTest : public DebugOptionsTest,
                           public ::testing::WithParamInterface<FileCase> {};

TEST_P(DebugFileFormsTest, LoadGivesTheMasks) {
  folder_.Write(DebugOptions::kFileName, GetParam().text);
  StartFrom(kEarlierLogMask, kEarlierFeatures);
  options_.LoadFile();
  ExpectMasks(GetParam().logMask, GetParam().featuresMask);
  EXPECT_EQ(ReadFileText(FilePath()), GetParam().text) << "a readable file is never rewritten";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DebugFileFormsTest,
    ::testing::Values(
        FileCase{"SingleNumber", "3", 0x3, 0},
        FileCase{"AsSaved", "FFFFFFFF\n8\n", 0xFFFFFFEFu, 0x8},
        FileCase{"PrefixesAndSpace", "  0x1f \t 0X20", 0xF, 0x20},
        FileCase{"LowerCaseAndTrailingText", "\nab 12 and a note", 0xAB, 0x12},
        FileCase{"BeyondThirtyTwoBitsIsClamped", "123456789 1", 0xFFFFFFEFu, 0x1},
        FileCase{"ZeroSilences", "0\n0\n", 0, 0},
        FileCase{"TextEndsAtNul", "FF\0garbage"s, 0xEF, 0},
        FileCase{"JsonMasks", R"({"log_mask":"FFFFFFFF","features_mask":"8"})", 0xFFFFFFEFu, 0x8},
        FileCase{"JsonNumberCountsAsMissing", R"({"log_mask":255,"features_mask":8})", 0x80000000u,
                 0},
        FileCase{"JsonEmptyStrings", R"({"log_mask":"","features_mask":""})", 0x80000000u, 0},
        FileCase{"JsonEmptyObject", "{}", 0x80000000u, 0},
        FileCase{"JsonSpaceAndPrefix", R"({"log_mask":" 0x3f","features_mask":"1x"})", 0x2F, 0x1}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

class UnreadableDebugFileTest : public DebugOptionsTest,
                                public ::testing::WithParamInterface<FileCase> {};

TEST_P(UnreadableDebugFileTest, LeavesEverythingAsItWas) {
  folder_.Write(DebugOptions::kFileName, GetParam().text);
  StartFrom(kEarlierLogMask | LogCategory::kPortMapping, kEarlierFeatures);
  options_.LoadFile();
  ExpectMasks(kEarlierLogMask | LogCategory::kPortMapping, kEarlierFeatures);
  EXPECT_FALSE(options_.IsBadAuthHeaderLogEnabled());
  EXPECT_EQ(ReadFileText(FilePath()), GetParam().text);
  EXPECT_TRUE(capture_.Contains("Can't load debug options from file " + FilePath()));
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, UnreadableDebugFileTest,
    ::testing::Values(FileCase{"Word", "zebra", 0, 0}, FileCase{"JunkSecond", "3 zz", 0, 0},
                      FileCase{"JunkRightAfterFirst", "3zz", 0, 0}, FileCase{"Sign", "-1", 0, 0},
                      FileCase{"NulFirst", "\0FF"s, 0, 0}, FileCase{"Blank", " \n\t", 0, 0},
                      FileCase{"HalfWrittenJson", R"({"log_mask":"FF)", 0, 0},
                      FileCase{"JsonTrailingText", R"({"log_mask":"FF"} 3)", 0, 0},
                      FileCase{"JsonMaskNotHex", R"({"log_mask":"zz"})", 0, 0},
                      FileCase{"JsonFeaturesNotHex", R"({"log_mask":"3","features_mask":"-"})", 0,
                               0},
                      FileCase{"DeepJson", "{\"a\":" + std::string(100000, '['), 0, 0},
                      FileCase{"TooLarge", std::string(DebugOptions::kMaxFileSize + 1, '1'), 0, 0}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST_F(DebugOptionsTest, SpecialFilesAreNeitherWaitedOnNorReplaced) {
  StartFrom(kEarlierLogMask, kEarlierFeatures);
  ASSERT_EQ(mkfifo(FilePath().c_str(), 0600), 0);
  options_.LoadFile();  // must not wait for a writer
  ExpectMasks(kEarlierLogMask, kEarlierFeatures);
  ASSERT_EQ(unlink(FilePath().c_str()), 0);

  ASSERT_EQ(mkdir(FilePath().c_str(), 0700), 0);
  options_.LoadFile();
  ExpectMasks(kEarlierLogMask, kEarlierFeatures);
  EXPECT_TRUE(std::filesystem::is_directory(FilePath()));
}

TEST_F(DebugOptionsTest, JsonCarriesTheOtherSettingsAndLogsTheMasks) {
  folder_.Write(DebugOptions::kFileName,
                R"({"log_mask":"FFFFFFFF","features_mask":"8","management_server_time_adj":30,)"
                R"("update_server":"https://staging.example.net"})");
  options_.LoadFile();
  EXPECT_TRUE(capture_.Contains("Debug log mask has been set to FFFFFFFF"));
  EXPECT_TRUE(capture_.Contains("Features mask has been set to 8"));
  EXPECT_EQ(options_.GetManagementTimeAdjustment(), 30);
  EXPECT_EQ(GetUpdateServerUrl(), "https://staging.example.net");

  // The plain form sets the masks only.
  EXPECT_TRUE(options_.Parse("3"));
  EXPECT_EQ(options_.GetManagementTimeAdjustment(), 30);
  EXPECT_EQ(GetUpdateServerUrl(), "https://staging.example.net");

  for (const char* json : {R"({"management_server_time_adj":-5,"update_server":7})",
                           R"({"management_server_time_adj":4294967297,"update_server":""})",
                           R"({"management_server_time_adj":"30"})"}) {
    SCOPED_TRACE(json);
    options_.SetManagementTimeAdjustment(30);
    EXPECT_TRUE(options_.Parse(json));
    EXPECT_EQ(options_.GetManagementTimeAdjustment(), 0);
    EXPECT_EQ(GetUpdateServerUrl().rfind("https://", 0), 0u);
    EXPECT_NE(GetUpdateServerUrl(), "https://staging.example.net");
  }
}

TEST_F(DebugOptionsTest, SetLogMaskDropsPortMappingAndReportsTheValueGiven) {
  options_.SetLogMask(0xFFFFFFFFu);
  EXPECT_EQ(options_.GetLogMask(), 0xFFFFFFEFu);
  EXPECT_TRUE(capture_.Contains("Debug log mask has been set to FFFFFFFF"));
  capture_.Clear();
  LogDebug(LogCategory::kPortMapping, "UPnP: probe");
  EXPECT_EQ(capture_.Count(), 0u);

  // Only the debug-log switch turns port-mapping lines on, until a load.
  options_.SetDebugLogEnabled(true);
  LogDebug(LogCategory::kPortMapping, "UPnP: probe");
  EXPECT_EQ(capture_.Count(), 1u);
  EXPECT_TRUE(options_.Parse("FFFFFFFF"));
  EXPECT_EQ(options_.GetLogMask(), 0xFFFFFFEFu);

  options_.SetFeaturesMask(0x88);
  EXPECT_EQ(options_.GetFeaturesMask(), 0x88u);
  EXPECT_TRUE(capture_.Contains("Features mask has been set to 88"));
}

TEST_F(DebugOptionsTest, DebugLogSwitchSavesOnlyRealChanges) {
  folder_.Write(DebugOptions::kFileName, "3\n");
  chmod(FilePath().c_str(), 0644);
  StartFrom(DebugOptions::kDefaultLogMask, 0x2);
  EXPECT_FALSE(options_.IsDebugLogEnabled());
  EXPECT_FALSE(options_.ChangeDebugLogEnabled(false));
  EXPECT_EQ(ReadFileText(FilePath()), "3\n");

  EXPECT_TRUE(options_.ChangeDebugLogEnabled(true));
  EXPECT_EQ(options_.GetLogMask(), 0xFFFFFFFFu);
  EXPECT_TRUE(options_.IsDebugLogEnabled());
  EXPECT_EQ(ReadFileText(FilePath()), "FFFFFFFF\n2\n");
  EXPECT_EQ(FileMode(FilePath()), 0600u);
  EXPECT_FALSE(options_.ChangeDebugLogEnabled(true));

  EXPECT_TRUE(options_.ChangeDebugLogEnabled(false));
  EXPECT_EQ(options_.GetLogMask(), 0x80000000u);
  EXPECT_EQ(ReadFileText(FilePath()), "80000000\n2\n");

  StartFrom(0x80000001u, 0);
  EXPECT_TRUE(options_.IsDebugLogEnabled());
}

TEST_F(DebugOptionsTest, SaveFailureIsReportedAndChangesNothing) {
  options_.SetStorageFolder(folder_ / "missing");
  StartFrom(0xFFFFFFFFu, 0x4);
  EXPECT_FALSE(options_.Save());
  EXPECT_TRUE(capture_.Contains("Can't save debug options to file " + folder_.Path() +
                                "/missing/debug.txt"));
  ExpectMasks(0xFFFFFFFFu, 0x4);
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Path())) << "no temporary file is left";
}

TEST_F(DebugOptionsTest, WatchLoadsAChangedFileOnEveryFifthSecond) {
  folder_.Write(DebugOptions::kFileName, "3");
  SetModTime(FilePath(), 1000);
  StartFrom(kEarlierLogMask, kEarlierFeatures);

  WatchAt(11);
  ExpectMasks(kEarlierLogMask, kEarlierFeatures);
  WatchAt(15);  // the first check loads the file even if start-up did
  ExpectMasks(0x3, 0);

  // The same time means the same file.
  WriteFileText(FilePath(), "5");
  SetModTime(FilePath(), 1000);
  WatchAt(20);
  ExpectMasks(0x3, 0);
  SetModTime(FilePath(), 1000, 1);
  WatchAt(24);
  ExpectMasks(0x3, 0);
  WatchAt(25);
  ExpectMasks(0x5, 0);

  // A damaged edit keeps the masks, and the watch goes on.
  WriteFileText(FilePath(), "not hex");
  SetModTime(FilePath(), 1010);
  WatchAt(30);
  ExpectMasks(0x5, 0);
  WriteFileText(FilePath(), "7 1");
  SetModTime(FilePath(), 1020);
  WatchAt(35);
  ExpectMasks(0x7, 0x1);

  // A vanished file is not recreated by the watch.
  ASSERT_EQ(unlink(FilePath().c_str()), 0);
  WatchAt(40);
  ExpectMasks(0x7, 0x1);
  EXPECT_FALSE(std::filesystem::exists(FilePath()));

  // A mask of 0 turns the watch off.
  folder_.Write(DebugOptions::kFileName, "0");
  SetModTime(FilePath(), 1030);
  WatchAt(45);
  ExpectMasks(0, 0);
  WriteFileText(FilePath(), "3");
  SetModTime(FilePath(), 1040);
  WatchAt(50);
  ExpectMasks(0, 0);
}

TEST_F(DebugOptionsTest, EnvironmentWinsAtStartUpAndTheWatchThenLoadsTheFile) {
  folder_.Write(DebugOptions::kFileName, "FFFFFFFF\n0\n");
  SetModTime(FilePath(), 1000);
  ScopedEnv logMask(DebugOptions::kLogMaskVariable, "3");
  ScopedEnv features(DebugOptions::kFeaturesMaskVariable, "8");
  options_.Load();
  ExpectMasks(0x3, 0x8);
  EXPECT_FALSE(options_.IsBadAuthHeaderLogEnabled());
  WatchAt(100);
  ExpectMasks(0xFFFFFFEFu, 0);
  EXPECT_TRUE(options_.IsBadAuthHeaderLogEnabled());
}

struct EnvCase {
  const char* logMask;
  const char* featuresMask;
  uint32_t expectedLogMask;
  uint32_t expectedFeatures;
};

TEST_F(DebugOptionsTest, EnvironmentVariablesAreReadAsThePlainForm) {
  const EnvCase cases[] = {
      {"1F", nullptr, 0xF, 0},
      {"1F", "", 0xF, 0},
      {"0x20", "0x100", 0x20, 0x100},
      {"zz", "8", kEarlierLogMask, kEarlierFeatures},  // ignored
      {"3", "junk", kEarlierLogMask, kEarlierFeatures},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.logMask);
    StartFrom(kEarlierLogMask, kEarlierFeatures);
    ScopedEnv logMask(DebugOptions::kLogMaskVariable, c.logMask);
    ScopedEnv features(DebugOptions::kFeaturesMaskVariable, c.featuresMask);
    options_.Load();
    ExpectMasks(c.expectedLogMask, c.expectedFeatures);
    EXPECT_FALSE(options_.IsBadAuthHeaderLogEnabled()) << "only file loads set the switch";
    EXPECT_FALSE(std::filesystem::exists(FilePath())) << "the file is not read or written";
  }
}

TEST_F(DebugOptionsTest, BadAuthHeaderSwitchFollowsFileLoadsOnly) {
  folder_.Write(DebugOptions::kFileName, "20");
  options_.LoadFile();
  EXPECT_TRUE(options_.IsBadAuthHeaderLogEnabled());
  options_.SetLogMask(0);
  EXPECT_TRUE(options_.Parse("0 0"));
  EXPECT_TRUE(options_.IsBadAuthHeaderLogEnabled());

  WriteFileText(FilePath(), "3");
  options_.LoadFile();
  EXPECT_FALSE(options_.IsBadAuthHeaderLogEnabled());
  options_.SetLogMask(0x20);
  EXPECT_FALSE(options_.IsBadAuthHeaderLogEnabled());
}

TEST_F(DebugOptionsTest, ApiOptionsApplyInOrderAndStopAtABadNumber) {
  using Result = DebugOptions::ApiResult;
  const std::optional<std::string_view> none;
  StartFrom(kEarlierLogMask, kEarlierFeatures);

  EXPECT_EQ(options_.ApplyApiOptions(none, none, none), Result::kNoParameters);
  ExpectMasks(kEarlierLogMask, kEarlierFeatures);

  for (const std::string_view bad : {"12abc"sv, ""sv, "0x100000000"sv, "5\0x"sv, "0x"sv}) {
    EXPECT_EQ(options_.ApplyApiOptions(bad, "1", none), Result::kInvalidNumber);
    ExpectMasks(kEarlierLogMask, kEarlierFeatures);
  }

  EXPECT_EQ(options_.ApplyApiOptions("0x10", none, none), Result::kApplied);
  ExpectMasks(0, kEarlierFeatures);

  EXPECT_EQ(options_.ApplyApiOptions("7", "zz", "{}"), Result::kInvalidNumber);
  ExpectMasks(0x7, kEarlierFeatures);

  EXPECT_EQ(options_.ApplyApiOptions(none, "010", none), Result::kApplied);
  ExpectMasks(0x7, 0x8);

  EXPECT_EQ(options_.ApplyApiOptions(none, none, R"({"log_mask":"33"})"), Result::kApplied);
  ExpectMasks(0x23, 0);

  for (const std::string_view flags : {""sv, "nonsense"sv, "{"sv}) {
    EXPECT_EQ(options_.ApplyApiOptions(none, none, flags), Result::kApplied);
    ExpectMasks(0x23, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(FilePath())) << "API changes live in memory";
}

}  // namespace

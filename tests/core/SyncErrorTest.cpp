#include "core/SyncError.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ProxyRole.h"
#include "core/Settings.h"
#include "lang/EnglishStrings.h"
#include "lang/LocalizedStrings.h"
#include "lang/SyncLocalization.h"
#include "support/TempFolder.h"
#include "support/ZipTool.h"

namespace {

constexpr char kGermanNoFolder[] =
    "Der Zielordner kann nicht ge\xC3\xB6"
    "ffnet werden.";

// Every named code: n runs over a range wider than any group.
std::vector<SYNC_ERROR> NamedCodes() {
  std::vector<SYNC_ERROR> codes = {SE_INVALID_ERROR, SE_NO_ERROR};
  for (int64_t n = 0; n < 40000; ++n) {
    if (SyncErrorToName(kSyncErrorBase + n)[0] != '\0') codes.push_back(kSyncErrorBase + n);
  }
  return codes;
}

TEST(SyncError, NamesByNumber) {
  const struct {
    SYNC_ERROR code;
    const char* name;
  } kCases[] = {
      {-1, "SE_INVALID_ERROR"},
      {0, "SE_NO_ERROR"},
      {1000000000000, "SE_MASK_NON_OVERLAP"},
      {1000000000040, "SE_MOVE_FILES_INPLACE_FAILED"},
      {1000000000145, "SE_FS_FILE_CHANGED"},
      {1000000000212, "SE_SM_TAGS_CONDITION"},
      {1000000000506, "SE_WU_CONNECTION_NOT_INITIALIZED"},
      {1000000000801, "SE_SL_UNSUPPORTED_VERSION"},
      {1000000032769, "SE_TRACKER_NOT_RESPONDING"},
      {1000000036865, "SE_RATE_LIMIT_TOO_LOW_FOR_UDP"},
      {1000000036934, "SE_SL_SERVER_CONNECTION_LOST"},
      // Numbers between and around the groups have no name.
      {1000000000021, ""},
      {1000000000041, ""},
      {1000000032768, ""},
      {1000000036935, ""},
      {-2, ""},
      {1, ""},
      {999999999999, ""},
  };
  for (const auto& c : kCases) EXPECT_STREQ(SyncErrorToName(c.code), c.name) << c.code;
}

TEST(SyncError, EveryNameReadsBackAsItsCode) {
  const std::vector<SYNC_ERROR> codes = NamedCodes();
  EXPECT_EQ(codes.size(), 206u);
  for (const SYNC_ERROR code : codes) {
    EXPECT_EQ(SyncErrorFromName(SyncErrorToName(code)), code) << SyncErrorToName(code);
  }
}

TEST(SyncError, OnlyExactNamesAreRead) {
  const struct {
    const char* name;
    SYNC_ERROR code;
  } kCases[] = {
      {"SE_NO_ERROR", 0},
      {"SE_INVALID_ERROR", -1},
      {"SE_NET_TIMEOUT", SE_NET_TIMEOUT},
      {"se_no_error", -1},
      {"", -1},
      {"SE_NO_ERROR ", -1},
      {" SE_NO_ERROR", -1},
      {"SE_NO_ERRO", -1},
      {"SE_", -1},
      {"\xff", -1},
      {nullptr, -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SyncErrorFromName(c.name), c.code) << (c.name ? c.name : "null");
  }
}

TEST(SyncError, Messages) {
  const struct {
    SYNC_ERROR code;
    const char* message;
  } kCases[] = {
      {SE_NO_ERROR, ""},
      {SE_INVALID_ERROR, "SE_INVALID_ERROR"},
      {SE_NET_TIMEOUT, "SE_NET_TIMEOUT"},
      {SE_SM_TAGS_CONDITION, "SE_SM_TAGS_CONDITION"},
      {1000000000021, "Unknown error 1000000000021"},
      {-2, "Unknown error 18446744073709551614"},
      {SE_NO_NETWORK, "No network connection"},
      {SE_RUNNING_OUT_OF_FREE_SPACE,
       "Disk with storage is almost full. Quorvex Marlund Agent may fail to save its database "
       "files"},
      {SE_NOT_ENOUGH_MEMORY,
       "The system the Quorvex Marlund Agent is installed on doesn't have enough memory to run "
       "efficiently. This may cause slower operations of the Quorvex Marlund Agent"},
      {SE_SM_DUPLICATE_FOLDER, "Selected folder is already added to Quorvex Marlund Agent."},
      {SE_FS_NOT_MOUNTED_FOLDER, "Quorvex Marlund Agent cannot identify the destination folder."},
      {SE_SM_INVALID_SECRET,
       "This secret is invalid.\nPlease generate a new secret or enter the secret for your "
       "shared folder."},
      {SE_SM_FOLDER_INSIDE_SYNC_FOLDER,
       "You don't have enough permissions to share part of a read-only folder. Please choose "
       "another folder."},
      {SE_FS_RO_FOLDER_NOT_EMPTY,
       "Destination folder is not empty and files could be overwritten.  Add anyway?"},
      {SE_FUSE_ALREADY_MOUNTED, "There\u2019s already a folder mounted on the chosen path"},
      {SE_FOLLOWER_USES_DIFFERENT_STORAGE,
       "Storage path is misconfigured for High Availability group: agents are not synchronizing "
       "the same storage.Please check storage mounting configuration."},
      {SE_FS_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE, "File lock rejected due to access race"},
      {SE_SL_INVALID_LINK, "Invalid link"},
  };
  for (const auto& c : kCases) EXPECT_EQ(SyncErrorToMessage(c.code), c.message) << c.code;
}

TEST(SyncError, ExactlyOneHundredAndOneCodesHaveATextOfTheirOwn) {
  int own = 0;
  for (const SYNC_ERROR code : NamedCodes()) {
    const std::string message = SyncErrorToMessage(code);
    if (code != SE_NO_ERROR && message != SyncErrorToName(code)) ++own;
    EXPECT_EQ(message.find("%s"), std::string::npos) << code;
  }
  EXPECT_EQ(own, 101);
}

TEST(SyncError, TitledMessagesFollowTheProxyRole) {
  SetProxyRole(true);
  EXPECT_EQ(SyncErrorToMessage(SE_SM_CHILD_NESTED_FOLDER),
            "This folder cannot be added to Quorvex Marlund Proxy. Its nested folder has "
            "conflicting Selective Sync mode within another job.");
  SetProxyRole(false);
  EXPECT_EQ(SyncErrorToMessage(SE_SM_CHILD_NESTED_FOLDER),
            "This folder cannot be added to Quorvex Marlund Agent. Its nested folder has "
            "conflicting Selective Sync mode within another job.");
}

TEST(SyncError, DetailFollowsTheMessage) {
  EXPECT_EQ(SyncErrorToMessageWithDetail(SE_NO_MANAGEMENT_SERVER_CONNECTION, ""),
            "No connection to Management Console");
  EXPECT_EQ(SyncErrorToMessageWithDetail(SE_NO_MANAGEMENT_SERVER_CONNECTION, "timed out"),
            "No connection to Management Console: timed out");
  EXPECT_EQ(SyncErrorToMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, "\nA"),
            "Agent underperforms on a certain operation: \nA");
}

class SyncErrorLanguage : public testing::Test {
 protected:
  SyncErrorLanguage() : savedStorage_(Settings::GetStoragePath()) {
    SyncLocalization::InitStringTable();
  }
  ~SyncErrorLanguage() override {
    SyncLocalization::ResetToEnglish();
    Settings::SetStoragePath(savedStorage_);
  }

  std::string savedStorage_;
};

// The localised messages are exactly those whose text a language replaces,
// and each of them finds its entry in the table.
TEST_F(SyncErrorLanguage, EveryLocalisedMessageComesFromTheTable) {
  std::map<SYNC_ERROR, std::string> english;
  for (const SYNC_ERROR code : NamedCodes()) english[code] = SyncErrorToMessage(code);

  // Each translation keeps the conversions of its English text, as loading
  // a language demands.
  LocalizedStrings::Texts texts;
  for (int id = 0; id < kStringCount; ++id) {
    texts[id] = "T" + std::to_string(id) + " " + std::string(EnglishStrings::Key(id));
  }
  LocalizedStrings::Install(std::make_unique<const LocalizedStrings>(std::move(texts)));

  std::vector<SYNC_ERROR> translated;
  for (const auto& [code, message] : english) {
    const std::string now = SyncErrorToMessage(code);
    if (now == message) continue;
    translated.push_back(code);
    EXPECT_EQ(now.rfind('T', 0), 0u) << code << ": " << now;
  }
  const std::vector<SYNC_ERROR> expected = {
      SE_FS_NO_FOLDER,
      SE_FS_NO_PERMISSIONS,
      SE_FS_NOT_ENOUGH_FREE_SPACE,
      SE_FS_NOT_MOUNTED_FOLDER,
      SE_FS_INVALID_FOLDER_OWNERSHIP,
      SE_FS_FOLDER_NOT_EMPTY,
      SE_FS_RO_FOLDER_NOT_EMPTY,
      SE_FS_RESTRICTED_AREA,
      SE_FS_FOLDER_EXISTS,
      SE_FS_DATABASE_ERROR,
      SE_FS_CANNOT_WRITE_ACL,
      SE_SM_DUPLICATE_FOLDER,
      SE_SM_INVALID_SECRET,
      SE_SM_SYNC_FOLDER_INSIDE_FOLDER,
      SE_SM_FOLDER_INSIDE_SYNC_FOLDER,
      SE_SM_INVALID_FOLDER_TYPE,
      SE_SM_PARENT_NESTED_FOLDER,
      SE_SM_CHILD_NESTED_FOLDER,
      SE_SL_INVALID_LINK,
  };
  EXPECT_EQ(translated, expected);
  const std::string duplicate = SyncErrorToMessage(SE_SM_DUPLICATE_FOLDER);
  EXPECT_EQ(duplicate.rfind('T', 0), 0u);
  EXPECT_TRUE(duplicate.ends_with(" Selected folder is already added to Quorvex Marlund Agent."))
      << duplicate;
  const std::string unknown = SyncErrorToMessage(-2);
  EXPECT_EQ(unknown.rfind('T', 0), 0u);
  EXPECT_TRUE(unknown.ends_with(" Unknown error 18446744073709551614")) << unknown;
}

// A language archive in the storage folder, loaded as start-up loads it; the
// message follows the language at each call.
TEST_F(SyncErrorLanguage, ALoadedLanguageFileTranslatesTheMessage) {
  TempFolder storage;
  TempFolder work;
  Settings::SetStoragePath(storage.Path());
  const std::map<std::string, std::string> entries = {
      {"english.txt", "Can't open the destination folder.\nUnknown error %Lu\n"},
      {"German!de.txt", std::string(kGermanNoFolder) + "\nUnbekannter Fehler %Lu\n"},
  };
  storage.Write("sync.lng", MakeZipWithTool(work, entries, {}));

  SyncLocalization::Load(0x6564);
  EXPECT_EQ(SyncErrorToMessage(SE_FS_NO_FOLDER), kGermanNoFolder);
  EXPECT_EQ(SyncErrorToMessage(1000000000041), "Unbekannter Fehler 1000000000041");
  EXPECT_EQ(SyncErrorToMessage(SE_FS_NO_PERMISSIONS),
            "Don't have permissions to write to the selected folder.")
      << "a text the language leaves out stays English";

  SyncLocalization::Load(0);
  EXPECT_EQ(SyncErrorToMessage(SE_FS_NO_FOLDER), "Can't open the destination folder.");
}

}  // namespace

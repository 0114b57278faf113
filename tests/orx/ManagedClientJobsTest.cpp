// The console client's job rules that need no core: the job path and its
// macros under restricted access, the path rule, the minute throttle of
// failure records, the scripts test and the refusals of a new transfer job
// that come before any folder is made.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "orx/ManagedClient.h"
#include "support/FakeMonotonicSeconds.h"
#include "util/BencodedDict.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

class ManagedClientJobsTest : public ::testing::Test {
 protected:
  ManagedClientJobsTest() {
    context_->settings = std::make_shared<TransferSettings>(context_->settings.Get());
    client_ = std::make_shared<ManagedClient>(context_);
    Settings::SetFoldersStoragePath("/srv/folders");
  }
  ~ManagedClientJobsTest() override { Settings::SetFoldersStoragePath(""); }

  void SetRestricted(bool on) {
    BencEntity value;
    value.SetInt64(on ? 1 : 0);
    ASSERT_TRUE(
        context_->settings->SetValue(TransferSettings::kMcRestrictedAccess, &value, nullptr));
  }
  static std::shared_ptr<PolicyJobEntry> Entry(const std::string& json) {
    const BencEntity item = BencodedDict::FromJson(json);
    return std::make_shared<PolicyJobEntry>(
        item.AsDict().GetString("type").empty() ? "sync" : item.AsDict().GetString("type"), item,
        FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2));
  }

  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  std::shared_ptr<ManagedClient> client_;
};

TEST_F(ManagedClientJobsTest, JobPathsFollowTheirMacrosAndRestrictedAccessJudgesTheGivenText) {
  const std::string home = SyncPlatformAPI::GetHomeDir();
  struct Case {
    bool restricted;
    const char* item;
    uint8_t kind;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {false, R"({"name":"a","path":"/data/a"})", 0, "/data/a", ""},
      {false, R"({"name":"a","path":"%FOLDERS_STORAGE%/a"})", 0, "/srv/folders/a", ""},
      {false, R"({"name":"a","path":"%HOME%/x"})", 0, home + "/x", ""},
      {false, R"({"name":"a","path":"%GETFILES%"})", 2, "", ""},
      // Without a remembered path "%USERDEFINED%" stays empty.
      {false, R"({"name":"a","jid":3,"path":"%USERDEFINED%"})", 1, "", ""},
      {false, R"({"path":""})", 0, "", "\"path\" and \"name\" params not found"},
      // Restricted: refused before any macro is expanded.
      {true, R"({"name":"a","path":"%HOME%/x"})", 0, "",
       "Only %FOLDERS_STORAGE% location is allowed by policy"},
      {true, R"({"name":"a","path":"%USERDEFINED%"})", 0, "",
       "Only %FOLDERS_STORAGE% location is allowed by policy"},
      {true, R"({"name":"a","path":"%FOLDERS_STORAGE%/x"})", 0, "/srv/folders/x", ""},
  };
  for (const Case& test : cases) {
    SetRestricted(test.restricted);
    const JobPath path = client_->ResolveJobPath(*Entry(test.item), nullptr);
    EXPECT_EQ(path.kind, test.kind) << test.item;
    EXPECT_EQ(path.path, test.path) << test.item;
    EXPECT_EQ(path.error, test.error) << test.item;
  }
}

TEST_F(ManagedClientJobsTest, RestrictedAccessAllowsOnlyTheFoldersStorageAndWhatLiesBelowIt) {
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/srv/folders", true},
      {"/srv/folders/a/b", true},
      {"/srv/folders/../etc", false},
      {"/srv/foldersX", false},
      {"/etc", false},
      {"%FOLDERS_STORAGE%/a", true},
      {"cloud://s3/b/k", false},
  };
  SetRestricted(false);
  for (const Case& test : cases) EXPECT_TRUE(client_->IsJobPathAllowed(test.path)) << test.path;
  SetRestricted(true);
  for (const Case& test : cases) {
    EXPECT_EQ(client_->IsJobPathAllowed(test.path), test.allowed) << test.path;
  }
  Settings::SetFoldersStoragePath("");
  EXPECT_FALSE(client_->IsJobPathAllowed("/srv/folders/a"));
}

TEST_F(ManagedClientJobsTest, AJobsFailureIsRecordedOnceAMinutePerCode) {
  FakeMonotonicSeconds clock;
  EXPECT_TRUE(client_->ShouldReportJobError("job", SE_FS_NO_FOLDER));
  client_->RecordJobError("job", SE_FS_NO_FOLDER);
  EXPECT_FALSE(client_->ShouldReportJobError("job", SE_FS_NO_FOLDER));
  // Another code or another job is its own record.
  EXPECT_TRUE(client_->ShouldReportJobError("job", SE_SM_DUPLICATE_FOLDER));
  EXPECT_TRUE(client_->ShouldReportJobError("other", SE_FS_NO_FOLDER));
  clock.Advance(60);
  EXPECT_FALSE(client_->ShouldReportJobError("job", SE_FS_NO_FOLDER));
  clock.Advance(1);
  EXPECT_TRUE(client_->ShouldReportJobError("job", SE_FS_NO_FOLDER));
  // Nothing is kept for an empty job id or code 0.
  client_->RecordJobError("", SE_FS_NO_FOLDER);
  client_->RecordJobError("zero", SE_NO_ERROR);
  EXPECT_TRUE(client_->ShouldReportJobError("", SE_FS_NO_FOLDER));
}

// The one-second upkeep keeps each record for 60 seconds and forgets it at
// the 61st, each code on its own clock; a job left without codes goes too.
TEST_F(ManagedClientJobsTest, TheSecondsUpkeepForgetsEachFailureAfterSixtySeconds) {
  FakeMonotonicSeconds clock;
  client_->RecordJobError("job", SE_FS_NO_FOLDER);
  client_->RecordJobError("other", SE_FS_NO_FOLDER);
  clock.Advance(30);
  client_->RecordJobError("job", SE_SM_DUPLICATE_FOLDER);
  struct Step {
    int64_t advance;
    size_t kept;
  };
  const Step steps[] = {{0, 3}, {30, 3}, {1, 1}, {29, 1}, {1, 0}};
  int64_t elapsed = 30;
  for (const Step& step : steps) {
    clock.Advance(step.advance);
    elapsed += step.advance;
    client_->ForgetExpiredJobErrors(CachedMonotonicSeconds());
    EXPECT_EQ(client_->JobErrorRecordCount(), step.kept) << elapsed << " s";
  }
  EXPECT_TRUE(client_->ShouldReportJobError("job", SE_SM_DUPLICATE_FOLDER));
}

TEST_F(ManagedClientJobsTest, ScriptsAreFoundInTheItemOrItsNamedSet) {
  const BencEntity scripts = BencodedDict::FromJson(
      R"({"s1":{"post_command":{}},"empty":{},"pm":{"pre_move_command":{}}})");
  struct Case {
    const char* item;
    bool scripts;
    bool preMove;
  };
  const Case cases[] = {
      {R"({})", false, false},
      {R"({"complete_command":{}})", true, false},
      {R"({"pre_move_command":{}})", true, true},
      {R"({"scripts":"s1"})", true, false},
      {R"({"scripts":"empty"})", false, false},
      {R"({"scripts":"missing"})", false, false},
      {R"({"scripts":"pm"})", true, true},
  };
  for (const Case& test : cases) {
    const BencEntity item = BencodedDict::FromJson(test.item);
    EXPECT_EQ(ManagedClient::JobHasScripts(item.AsDict(), &scripts.AsDict()), test.scripts)
        << test.item;
    EXPECT_EQ(ManagedClient::JobHasPreMoveScript(item.AsDict(), &scripts.AsDict()), test.preMove)
        << test.item;
  }
}

TEST_F(ManagedClientJobsTest, ANewTransferJobIsRefusedForScriptsUnderRestrictionOrAUserPath) {
  SYNC_ERROR code = SE_NO_ERROR;
  std::string text;
  SetRestricted(true);
  auto scripted = Entry(R"({"id":"j","name":"j","type":"transfer","path":"/srv/folders/j",)"
                        R"("complete_command":{"linux":{"script":"true"}}})");
  JobPath path;
  path.path = "/srv/folders/j";
  auto [status, made] = client_->AddNewTransferJob(*scripted, path, nullptr, code, text);
  EXPECT_EQ(status, ManagedClient::APPLY_FAILED);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(code, SE_SM_SCRIPTS_ARE_FORBIDDEN);
  EXPECT_EQ(scripted->lastError, SE_SM_SCRIPTS_ARE_FORBIDDEN);

  SetRestricted(false);
  auto user = Entry(R"({"id":"u","name":"u","type":"transfer","path":"%USERDEFINED%"})");
  JobPath userPath;
  userPath.kind = JobPath::kUserDefined;
  std::tie(status, made) = client_->AddNewTransferJob(*user, userPath, nullptr, code, text);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(code, SE_FS_NO_FOLDER);
  EXPECT_EQ(text, "Macro %USERDEFINED% is not supported");
}

TEST(PolicyJobEntryTest, ALastErrorWithoutTextTakesTheCodesMessageAndCodeZeroClears) {
  PolicyJobEntry entry("sync", BencodedDict::FromJson(R"({"jid":4,"jrid":9,"name":"n"})"), nullptr);
  EXPECT_EQ(entry.jid, 4);
  EXPECT_EQ(entry.jrid, 9);
  entry.SetLastError(SE_SM_SYNC_FOLDER_DELETE_PENDING, "");
  EXPECT_EQ(entry.lastErrorText, "Folder is awaiting removal");
  entry.SetLastError(SE_FS_NO_FOLDER, "own");
  EXPECT_EQ(entry.lastErrorText, "own");
  entry.SetLastError(SE_NO_ERROR, "");
  EXPECT_EQ(entry.lastError, SE_NO_ERROR);
  EXPECT_TRUE(entry.lastErrorText.empty());
}

}  // namespace

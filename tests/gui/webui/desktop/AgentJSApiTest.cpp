// The agent's actions inside a started core manager: the folder list's
// record, pause and its switch, the download and upload limits with their
// checks, and the user's bandwidth schedule.
#include "gui/webui/desktop/AgentJSApi.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>

#include "api/ListenerList.h"
#include "api/desktop/SyncApi.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/EntryTreeFixture.h"
#include "core/FolderParams.h"
#include "core/FolderState.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SettingsFixture.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/SyncStateFile.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "orx/BandwidthSchedule.h"
#include "support/FolderKeyWithPeer.h"
#include "support/TempFolder.h"
#include "support/TestTransfer.h"
#include "transfer/SyncFolder.h"
#include "util/BencEntity.h"

namespace {

// Fixture for the agent's actions: each test starts with a manager that has loaded and applied its
// state, and reaches the actions through Call() and Params(). Tests register their folders under
// the core lock and let it go before they use Call(). Whatever is still registered at the end is
// cast to TestTransfer, so a test that registers another kind must remove it itself.
class AgentJSApiTest : public SettingsFixture {
 protected:
  // The peer ID is noted before Create(), so that what TearDown() puts back is the value from
  // before the manager existed. Settings are marked loaded and the clocks refreshed first as well.
  // A state file that does not load ends SetUp() here; the test body is then skipped, but
  // TearDown() still runs.
  void SetUp() override {
    SettingsFixture::SetUp();
    Settings::MarkLoaded();
    UpdateCachedClocks();
    savedPeerId_ = PeerID::GetCurrent();
    manager_ = SyncManager::Create();
    ASSERT_TRUE(manager_->LoadStateFile());
    ScopedCoreLock lock;
    manager_->ApplyState();
  }
  // Undoes SetUp() in reverse: transfers first, then the manager, then the peer ID, and the
  // settings last.
  void TearDown() override {
    {
      // The lock lives in its own block so that it is released before Destroy() runs.
      ScopedCoreLock lock;
      while (!manager_->GetAllTransfers().empty()) {
        // The cast is unchecked and holds only for test transfers. The front one is taken anew
        // each time, since RemoveTransfer() changes the list; the loop ends only if each removal
        // really takes it out.
        auto* transfer = static_cast<TestTransfer*>(manager_->GetAllTransfers().front());
        transfer->removable = true;
        manager_->RemoveTransfer(transfer, false);
      }
    }
    SyncManager::Destroy();
    PeerID::SetCurrent(savedPeerId_);
    SettingsFixture::TearDown();
  }
  // Sets a setting of the manager's run context from its text form. The ASSERT leaves this helper
  // only: on a failure the calling test goes on with the failure recorded.
  void SetGlobal(uint64_t key, const char* value) {
    ASSERT_TRUE(manager_->GetRunContext()->settings->SetValueFromText(key, value));
  }
  // Runs one action as the web UI would and hands back its reply, with the returned status in
  // *status. Tests compare the reply's ToJson() as a whole; keys come out sorted, which is why
  // "error" stands before "status" in the expected texts.
  BencEntity Call(const std::string& action, const BencEntity& params, uint32_t* status) {
    BencEntity reply(BENC_DICT);
    *status = manager_->GetJSApi()->CallAction(action, params, reply, kSyncApiSourceWebui);
    return reply;
  }
  // Every value goes in as a string, numbers and switches too, so the actions' own parsing of text
  // is under test. A parameter meant to be absent must be left out of the list; an empty string is
  // a different case.
  static BencEntity Params(std::initializer_list<std::pair<const char*, const char*>> items) {
    BencEntity params(BENC_DICT);
    for (const auto& [key, value] : items) params.InsertString(key, value);
    return params;
  }

  // settings.dat and sync.dat as a save now writes them.
  std::string SavedFiles() {
    {
      // Both saves happen under one lock, so the two files show the same moment. The checks are
      // EXPECT and not ASSERT because a function that returns a value cannot use ASSERT.
      ScopedCoreLock lock;
      EXPECT_TRUE(SyncManager::SaveSettings());
      EXPECT_TRUE(manager_->SaveState());
    }
    std::string files;
    for (const char* name : {Settings::kFileName, SyncStateFile::kFileName}) {
      // The files are read back and compared as JSON, not as raw bytes, so that the save time can
      // be dropped from the content. Left in, it could make two saves of the same state differ.
      BencEntity file(BENC_DICT);
      EXPECT_EQ(LoadGuardedBencodedFile(Path(name), file), kGuardedLoaded) << name;
      // The time of the save itself.
      file.AsDict().Delete("settings_saved_systime");
      // The name in front tells which of the two files differs when a comparison fails.
      files += std::string(name) + " " + file.ToJson() + "\n";
    }
    return files;
  }

  // The peer ID in force before the manager was created, put back once it is destroyed.
  PeerID savedPeerId_;
  // Not owned here: Create() gives it and Destroy() ends it, so it must not be used after that
  // call in TearDown().
  SyncManager* manager_ = nullptr;
};

TEST_F(AgentJSApiTest, AFolderRecordCarriesItsIdsAsTextAndItsShareIdInLowerCaseHex) {
  // 4294967301 is 2^32 + 5. Cut to 32 bits anywhere on the way it would come out as "5", so the
  // two id checks below also prove that the full 64 bits reach the reply.
  auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 4294967301ull, 0);
  folder->folderPath = "/data/photos";
  folder->name = "photos";
  folder->folderKey = MakeKeyWithPeerID(PeerID::GetCurrent());
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
  }
  uint32_t status = 0;
  const BencEntity reply = Call("getsyncfolders", BencEntity(BENC_DICT), &status);
  EXPECT_EQ(status, 200u);
  const BencEntity* list = reply.AsDict().Find("folders");
  ASSERT_TRUE(list != nullptr && list->IsList());
  const BencodedList* folders = &list->AsList();
  // Must stop the test on failure, as the record at index 0 is dereferenced next.
  ASSERT_EQ(folders->GetCount(), 1u);
  const BencodedDict& record = *folders->GetDict(0);
  EXPECT_EQ(record.GetString("folderid"), "4294967301");
  EXPECT_EQ(record.GetString("id"), "4294967301");
  EXPECT_EQ(record.GetString("path"), "/data/photos");
  EXPECT_EQ(record.GetString("name"), "photos");
  // regex_match() has to match the whole string, so this asks for exactly 40 digits and refuses
  // upper case. The comparison with the folder's key after it shows that they are the right ones.
  EXPECT_TRUE(std::regex_match(record.GetString("share_id"), std::regex("[0-9a-f]{40}")))
      << record.GetString("share_id");
  EXPECT_EQ(record.GetString("share_id"), folder->folderKey->GetHexID());
  EXPECT_FALSE(record.GetString("secret").empty());
  // Type 1 goes with a writable key here; the read-only secret used further down is loaded as type
  // 2.
  EXPECT_EQ(record.GetInt64("secrettype", 0), 1);
  EXPECT_TRUE(record.GetBool("iswritable", false));
  EXPECT_EQ(record.GetInt("synclevel", 0), 2);
  ASSERT_NE(record.Find("peers"), nullptr);
  EXPECT_TRUE(record.Find("peers")->IsList());
}

// The folder list's text form, which the web UI's connection sends, is the
// text of the dictionary form's reply, byte for byte, also when stopping.
TEST_F(AgentJSApiTest, TheFolderListWrittenAsTextIsTheDictionaryReplyWrittenOut) {
  // One folder has a quote in its path and a non-ASCII letter in its name, so the text form must
  // escape and encode just as ToJson() does. The other has no key and no name, so the fields that
  // depend on them are compared as well.
  auto* keyed = new TestTransfer(BaseTransfer::kSyncFolder, 4294967301ull, 0);
  keyed->folderPath = "/data/ph\"otos";
  keyed->name = "photos \xc3\xa9";
  keyed->folderKey = MakeKeyWithPeerID(PeerID::GetCurrent());
  auto* bare = new TestTransfer(BaseTransfer::kSyncFolder, 7, 0);
  bare->folderPath = "/data/plain";
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(keyed);
    manager_->RegisterSyncFolder(bare);
  }
  const std::shared_ptr<BaseJSApi> api = manager_->GetJSApi();
  // Both replies are taken for the same parameters, with "discovery" empty and then set, and must
  // agree in status and in text.
  for (const char* discovery : {"", "1"}) {
    const BencEntity params = Params({{"discovery", discovery}});
    uint32_t status = 0;
    const std::string expected = Call("getsyncfolders", params, &status).ToJson();
    std::string json;
    uint32_t written = 0;
    ASSERT_TRUE(
        api->CallActionAsJson("getsyncfolders", params, json, written, kSyncApiSourceWebui));
    EXPECT_EQ(written, status);
    EXPECT_EQ(json, expected);
    // Equal texts alone would also pass if both forms dropped the folder without a key; this shows
    // that it is listed.
    EXPECT_NE(json.find("\"folderid\":\"7\""), std::string::npos) << json;
  }
  // Actions without a text form are left to CallAction.
  std::string json;
  // The text and status declared here are used again for the stopped case below. An action without
  // a text form returns false and must leave the text empty, so that a caller can fall back to
  // CallAction().
  uint32_t written = 0;
  EXPECT_FALSE(api->CallActionAsJson("getsyncjobs", BencEntity(BENC_DICT), json, written,
                                     kSyncApiSourceWebui));
  EXPECT_TRUE(json.empty());
  // Stop() comes last because from here on both forms answer with status 500. The text form still
  // returns true then: it has written a reply, and the reply is the error.
  api->Stop();
  uint32_t status = 0;
  const std::string expected = Call("getsyncfolders", BencEntity(BENC_DICT), &status).ToJson();
  ASSERT_TRUE(api->CallActionAsJson("getsyncfolders", BencEntity(BENC_DICT), json, written,
                                    kSyncApiSourceWebui));
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(written, 500u);
  EXPECT_EQ(json, expected);
}

TEST_F(AgentJSApiTest, PauseFollowsItsSwitchAndIsReportedWithItsSources) {
  uint32_t status = 0;
  // The pause switch has not been set yet, so the request is refused before anything is paused.
  EXPECT_EQ(Call("setpause", Params({{"value", "true"}}), &status).ToJson(),
            R"({"error":"pausing is not allowed","status":500})");
  SetGlobal(TransferSettings::kAllowPauseFromUi, "true");
  Call("setpause", Params({{"value", "true"}}), &status);
  EXPECT_EQ(status, 200u);
  EXPECT_TRUE(manager_->IsPaused());
  // One source is listed because a single caller has paused. The resume below then takes away the
  // only one, and IsPaused() turns false.
  EXPECT_EQ(Call("pause", BencEntity(BENC_DICT), &status).ToJson(),
            R"({"status":200,"value":{"allowed":true,"sources":[1]}})");
  Call("setpause", Params({{"value", "false"}}), &status);
  EXPECT_FALSE(manager_->IsPaused());
}

TEST_F(AgentJSApiTest, LimitsAreCheckedInOrderAndWhatCameBeforeAFailureStays) {
  uint32_t status = 0;
  // A valid rate is used, so the refusal can only come from the switch that is set next.
  EXPECT_EQ(Call("setsettings", Params({{"ulrate", "5"}}), &status).ToJson(),
            R"({"error":"Bandwidth management is forbidden","status":500})");
  SetGlobal(TransferSettings::kMcCanManageBandwidthLimit, "true");
  struct Case {
    const char* dlrate;
    const char* ulrate;
    const char* error;  // null for success
    int32_t down;
    int32_t up;
  };
  // The rows run in order against one schedule, so each expected pair is the state left by all
  // rows so far. "300" sets the download limit, and the "-1" after it takes it back to -1. In the
  // last row "700" is stored before "abc" is refused, so the reply is an error and yet 700 stays.
  // "0" and "-2" are refused although -1 is accepted.
  const Case cases[] = {
      {"0", nullptr, "'dlrate' value is invalid", -1, -1},
      {"-2", nullptr, "'dlrate' value is invalid", -1, -1},
      {"5x", nullptr, "'dlrate' value is invalid", -1, -1},
      {"300", "-1", nullptr, 300, -1},
      {"-1", nullptr, nullptr, -1, -1},
      // The download limit is taken before the upload limit fails.
      {"700", "abc", "'ulrate' value is invalid", 700, -1},
  };
  BandwidthSchedule& schedule = manager_->GetBandwidthSchedule();
  for (const Case& c : cases) {
    BencEntity params(BENC_DICT);
    // Null means the parameter is absent, which leaves that limit untouched and is no error.
    if (c.dlrate != nullptr) params.InsertString("dlrate", c.dlrate);
    if (c.ulrate != nullptr) params.InsertString("ulrate", c.ulrate);
    const BencEntity reply = Call("setsettings", params, &status);
    EXPECT_EQ(status, c.error == nullptr ? 200u : 500u) << c.dlrate;
    if (c.error != nullptr) {
      EXPECT_EQ(reply.AsDict().GetString("error"), c.error) << c.dlrate;
    }
    EXPECT_EQ(schedule.GetDownloadLimit(BandwidthSchedule::kUser), c.down) << c.dlrate;
    EXPECT_EQ(schedule.GetUploadLimit(BandwidthSchedule::kUser), c.up) << c.dlrate;
  }
}

TEST_F(AgentJSApiTest, ScheduleRulesThatDoNotParseAreRefusedAndASwitchOffNeedsNone) {
  uint32_t status = 0;
  SetGlobal(TransferSettings::kMcCanManageBandwidthLimit, "true");
  const char* rules = R"([{"day":1,"start":8,"end":18,"down_limit":100,"up_limit":50}])";
  // No "enabled" is sent: valid rules alone switch the user's schedule on.
  Call("setscheduler", Params({{"rules", rules}}), &status);
  EXPECT_EQ(status, 200u);
  EXPECT_TRUE(manager_->GetBandwidthSchedule().IsEnabled(BandwidthSchedule::kUser));
  // The JSON text is cut off after "day". The refusal must not disturb what was set before: the
  // schedule stays enabled, and the limit of 100 from the first call is still listed by
  // getscheduler.
  EXPECT_EQ(Call("setscheduler", Params({{"rules", "[{\"day\":"}}), &status).ToJson(),
            R"({"error":"'rules' value is invalid","status":500})");
  EXPECT_TRUE(manager_->GetBandwidthSchedule().IsEnabled(BandwidthSchedule::kUser));
  const BencEntity schedules = Call("getscheduler", BencEntity(BENC_DICT), &status);
  EXPECT_NE(schedules.ToJson().find(R"("down_limit":100)"), std::string::npos)
      << schedules.ToJson();
  // "enabled" decides here: the same valid rules that switched the schedule on above come with
  // "false", and it ends up off.
  Call("setscheduler", Params({{"enabled", "false"}, {"rules", rules}}), &status);
  EXPECT_EQ(status, 200u);
  EXPECT_FALSE(manager_->GetBandwidthSchedule().IsEnabled(BandwidthSchedule::kUser));
}

TEST_F(AgentJSApiTest, DriveInfoAnswersBothCountsAndALockedFilesRecheckNeedsAKnownTransfer) {
  uint32_t status = 0;
  const BencEntity drive = Call("getdriveinfo", Params({{"path", "/"}}), &status);
  EXPECT_EQ(status, 200u);
  const BencEntity* total = drive.AsDict().Find("total");
  const BencEntity* free = drive.AsDict().Find("free");
  // Both pointers are dereferenced next, so a reply without either count must end the test here.
  ASSERT_TRUE(total != nullptr && free != nullptr) << drive.ToJson();
  EXPECT_LE(free->GetInt64(-1), total->GetInt64(-1)) << drive.ToJson();

  auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 77, 0);
  folder->folderKey = MakeKeyWithPeerID(PeerID::GetCurrent());
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
  }
  EXPECT_EQ(Call("rechecklockedfiles", Params({{"id", "77"}}), &status).ToJson(),
            R"({"status":200})");
  // All of these give the same error, whether the id is empty, zero, no number, or a number that
  // no transfer has. "-77" shows that the sign is not dropped, which would find folder 77.
  for (const char* id : {"", "0", "x", "78", "-77"}) {
    EXPECT_EQ(Call("rechecklockedfiles", Params({{"id", id}}), &status).ToJson(),
              R"({"error":"can't find transfer by id","status":500})")
        << id;
  }
}

TEST_F(AgentJSApiTest, ActiveFilesOfAFolderTakeAValidDirectionAndLimit) {
  auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 91, 0);
  folder->folderKey = MakeKeyWithPeerID(PeerID::GetCurrent());
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
  }
  struct Case {
    const char* id;
    const char* direction;
    const char* files;
    const char* reply;
  };
  // The direction works as two bits: 1 asks for the download count, 2 for the upload count and 3
  // for both, and a count not asked for is missing from the reply. 0, 4, text and an absent value
  // are refused. "1abc" passes as 1, unlike the rates above, where "5x" is refused. "files" may be
  // absent or 0, but must be a number. Ids 92 and 0 name no transfer.
  const Case kCases[] = {
      {"91", "3", nullptr,
       R"({"status":200,"value":{"downActiveFilesCount":0,"upActiveFilesCount":0}})"},
      {"91", "1abc", "5", R"({"status":200,"value":{"downActiveFilesCount":0}})"},
      {"91", "2", "0", R"({"status":200,"value":{"upActiveFilesCount":0}})"},
      {"91", "0", nullptr, R"({"error":"'direction' value is invalid","status":500})"},
      {"91", "4", nullptr, R"({"error":"'direction' value is invalid","status":500})"},
      {"91", nullptr, nullptr, R"({"error":"'direction' value is invalid","status":500})"},
      {"91", "x", nullptr, R"({"error":"'direction' value is invalid","status":500})"},
      {"91", "3", "many", R"({"error":"'files' value is invalid","status":500})"},
      {"92", "3", nullptr, R"({"error":"transfer not found","status":500})"},
      {"0", "3", nullptr, R"({"error":"transfer not found","status":500})"},
  };
  for (const Case& c : kCases) {
    BencEntity params = Params({{"id", c.id}});
    // Null leaves the parameter out, which the table needs to tell a missing direction from a
    // wrong one.
    if (c.direction != nullptr) params.InsertString("direction", c.direction);
    if (c.files != nullptr) params.InsertString("files", c.files);
    uint32_t status = 0;
    EXPECT_EQ(Call("getactivefiles", params, &status).ToJson(), c.reply)
        << c.id << " " << (c.direction ? c.direction : "-") << " " << (c.files ? c.files : "-");
  }
}

TEST_F(AgentJSApiTest, PerformanceWarningsAreAnEmptyListWithoutRelayOnlyTransfers) {
  uint32_t status = 0;
  ASSERT_TRUE(SyncManager::IsStarted());
  // No transfer is registered in this test. The reply must still carry "value" as an empty list
  // and not leave it out.
  EXPECT_EQ(Call("getperformancewarnings", BencEntity(BENC_DICT), &status).ToJson(),
            R"({"status":200,"value":[]})");
}

TEST_F(AgentJSApiTest, AFolderWarningIsListedDescribedAndIgnoredAndBadRequestsAreRefused) {
  auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 93, 0);
  folder->folderKey = MakeKeyWithPeerID(PeerID::GetCurrent());
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
    // Gives the folder the one warning that the rest of the test lists, describes and ignores.
    folder->folderState->ReportThrottled();
  }
  uint32_t status = 0;
  // Counts the folder's warnings, and sets the test's status as a side effect. A reply without a
  // list counts as 99, so that it fails the comparison with 0 or 1 and is not taken for an empty
  // list.
  const auto list = [&](const char* all) {
    const BencEntity reply = Call("getwarnings", Params({{"id", "93"}, {"all", all}}), &status);
    EXPECT_EQ(status, 200u) << reply.ToJson();
    const BencEntity* value = reply.AsDict().Find("value");
    return value != nullptr && value->IsList() ? value->GetVectorUnchecked().size() : 99u;
  };
  const BencEntity listed = Call("getwarnings", Params({{"id", "93"}, {"all", "true"}}), &status);
  // Guards the access to the first element below: the warning's id is only known from the reply,
  // so the list must have exactly one entry.
  ASSERT_EQ(list("true"), 1u) << listed.ToJson();
  const std::string id = std::to_string(
      listed.AsDict().Find("value")->GetVectorUnchecked()[0].AsDict().GetInt64("id", 0));
  const BencEntity info =
      Call("getwarninginfo", Params({{"id", "93"}, {"warning_id", id.c_str()}}), &status);
  EXPECT_EQ(status, 200u) << info.ToJson();
  // The id went out as a number and came back in as text; the description must be of that same
  // warning.
  EXPECT_EQ(info.AsDict().Find("value")->AsDict().GetInt64("id", 0), std::stoll(id));

  struct Case {
    const char* action;
    // The list does not own its elements. They live as long as the table they are written in, so
    // the rows are walked by reference and must not be kept beyond it.
    std::initializer_list<std::pair<const char*, const char*>> params;
    const char* reply;
  };
  // Each row fails, so none of them ignores or removes the real warning, which the calls after the
  // loop still need. A null reply means that only the error text is compared.
  const Case kCases[] = {
      {"getwarnings", {{"id", "94"}}, R"({"error":"can't find transfer by id","status":500})"},
      {"getwarnings",
       {{"id", "93"}, {"maxSize", "big"}},
       R"({"error":"'maxSize' parameter value is invalid","status":500})"},
      {"getwarninginfo", {{"id", "93"}}, R"({"error":"warning id is not specified","status":500})"},
      {"getwarninginfo",
       {{"id", "93"}, {"warning_id", "w"}},
       R"({"error":"'warning_id' parameter value is invalid","status":500})"},
      {"getwarninginfo",
       {{"id", "93"}, {"warning_id", "987654"}},
       R"({"error":"no warning with specified id","status":500,"value":{"error":1000000000022}})"},
      {"getinvalidatedfileswarningtree", {{"id", "93"}, {"warning_id", "987654"}}, nullptr},
      {"fixinvalidatedfiles", {{"id", "93"}}, R"({"error":"no files controller","status":500})"},
      {"ignorewarning", {{"id", "93"}}, R"({"error":"warning id is not specified","status":500})"},
  };
  for (const Case& c : kCases) {
    const BencEntity reply = Call(c.action, Params(c.params), &status);
    if (c.reply != nullptr) {
      EXPECT_EQ(reply.ToJson(), c.reply) << c.action;
    } else {
      EXPECT_EQ(reply.AsDict().GetString("error"), "serialization failed") << reply.ToJson();
    }
  }

  // Only now is the warning ignored, after all the checks that need it in place. It must then
  // vanish from the list asked for without ignored ones.
  EXPECT_EQ(
      Call("ignorewarning", Params({{"id", "93"}, {"warning_id", id.c_str()}}), &status).ToJson(),
      R"({"status":200})");
  EXPECT_EQ(list("false"), 0u) << "an ignored warning is listed only with \"all\"";
}

// A path the user sets aside leaves the invalidated-files warning for the
// ignored one; a path the warning does not list, or a warning that is not
// there, is refused.
TEST_F(AgentJSApiTest, AnInvalidatedPathIsIgnoredThroughItsWarningAndBadRequestsAreRefused) {
  auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 95, 0);
  // Only a read-only folder has invalidated files to set aside.
  folder->folderKey = FolderKey::FromSecretString(
      MakeKeyWithPeerID(PeerID::GetCurrent())->GetSecret()->DeriveReadOnly(), 2);
  ASSERT_NE(folder->folderKey, nullptr);
  folder->folderKey->SetPeerID(PeerID::GetCurrent());
  EntryTreeFixture entries;
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
    // Two paths are needed: setting "a" aside must leave "b.txt" behind, so that the first warning
    // stays beside the new ignored one. The flag is set before the entry is reported to the
    // folder's state.
    for (const char* path : {"a/x.txt", "b.txt"}) {
      SyncFileEntry* entry = entries.Entry(path);
      entry->SetFlag(0, SyncFileEntry::kInvalidated, true);
      folder->folderState->UpdateInvalidatedFiles(entry);
    }
  }
  uint32_t status = 0;
  const BencEntity listed = Call("getwarnings", Params({{"id", "95"}, {"all", "true"}}), &status);
  // Both paths are gathered in a single warning, whose id is read next.
  ASSERT_EQ(listed.AsDict().Find("value")->GetVectorUnchecked().size(), 1u) << listed.ToJson();
  const std::string id = std::to_string(
      listed.AsDict().Find("value")->GetVectorUnchecked()[0].AsDict().GetInt64("id", 0));

  // The rows hold plain pointers, among them id.c_str(), so the id string must stay alive and
  // unchanged while the table is in use.
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> params;
    const char* reply;
  };
  // The refusals come first and must leave the warning as it is, so that the last row can still
  // succeed. "a" is the parent folder of the listed "a/x.txt" and is accepted for it, while
  // "c.txt" matches nothing in the warning.
  const Case kCases[] = {
      {{{"id", "96"}, {"warning_id", id.c_str()}, {"path", "a"}},
       R"({"error":"can't find transfer by id","status":500})"},
      {{{"id", "95"}, {"path", "a"}}, R"({"error":"warning id is not specified","status":500})"},
      {{{"id", "95"}, {"warning_id", "w1"}, {"path", "a"}},
       R"({"error":"'warning_id' parameter value is invalid","status":500})"},
      {{{"id", "95"}, {"warning_id", id.c_str()}, {"path", "c.txt"}},
       R"({"error":"failed to ignore path. invalid parameters","status":500})"},
      {{{"id", "95"}, {"warning_id", "987654"}, {"path", "a"}},
       R"({"error":"failed to ignore path. invalid parameters","status":500})"},
      {{{"id", "95"}, {"warning_id", id.c_str()}, {"path", "a"}}, R"({"status":200})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Call("ignoreinvalidatedfiles", Params(c.params), &status).ToJson(), c.reply);
  }
  const BencEntity after = Call("getwarnings", Params({{"id", "95"}, {"all", "true"}}), &status);
  // A reference into the reply above, which has to stay alive as long as the list is read.
  const auto& warnings = after.AsDict().Find("value")->GetVectorUnchecked();
  ASSERT_EQ(warnings.size(), 2u) << "the ignored path went into a second, ignored warning: "
                                 << after.ToJson();
  // Taken only now, when the last Call() is done, since the test looks into the folder's state
  // directly from here on.
  ScopedCoreLock lock;
  const auto ignored = folder->folderState->FindErrorById(warnings[1].AsDict().GetInt64("id", 0));
  ASSERT_NE(ignored, nullptr);
  EXPECT_TRUE(ignored->IsIgnored());
}

// A folder's path changes only for a sync folder whose path the user chose,
// to a path that differs once blanks are cut; the move's outcome, failed or
// not, is the reply's "value".
TEST_F(AgentJSApiTest, AFolderPathChangeIsRefusedUnlessChosenAndNewAndReportsTheMove) {
  TempFolder temp;
  const std::string path = temp.Path() + "/chosen";
  SyncFolder* folder = nullptr;
  {
    ScopedCoreLock lock;
    // A real SyncFolder is needed for this path change, not a test transfer. Until release() below
    // the unique_ptr owns it, so a failed CreateFolder() frees it on the way out.
    auto made = std::make_unique<SyncFolder>(manager_->GetRunContext());
    FolderParams folderParams;
    folderParams.path = path;
    folderParams.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
    folderParams.force = true;
    ListenerList<SyncCoreListener*> listeners;
    ASSERT_TRUE(made->CreateFolder(folderParams, listeners, nullptr));
    // Without its files controller the move itself fails, which the reply
    // must carry rather than refuse.
    made->filesController.reset();
    folder = made.release();
    manager_->RegisterSyncFolder(folder);
  }
  // This folder's id is not chosen by the test as with test transfers, so it is read from the
  // folder.
  const std::string id = std::to_string(folder->transferId);
  // Registered like a folder but of another kind: the id is found, and the request is then refused
  // for its type.
  auto* job = new TestTransfer(BaseTransfer::kTransferJob, 97, 0);
  job->folderKey = MakeKeyWithPeerID(PeerID::GetCurrent());
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(job);
  }
  uint32_t status = 0;
  const auto call = [&](std::initializer_list<std::pair<const char*, const char*>> params) {
    return Call("changepathofsyncfolder", Params(params), &status).ToJson();
  };
  // The refusals are checked from the outside in: unknown id, wrong kind of transfer, path not
  // chosen by the user, and only then the path itself. Each call clears the hurdle of the one
  // before, so each error has a single cause.
  EXPECT_EQ(call({{"id", "0"}, {"path", "/x"}}), R"({"error":"transfer not found","status":500})");
  EXPECT_EQ(call({{"id", "97"}, {"path", "/x"}}),
            R"({"error":"specified transfer is not a sync folder","status":500})");
  EXPECT_EQ(call({{"id", id.c_str()}, {"path", "/x"}}),
            R"({"error":"specified folder is not disconnectable","status":500})");
  // Lifts the previous refusal, so that the checks of the path are reached.
  folder->userDefinedPath = true;
  EXPECT_EQ(call({{"id", id.c_str()}, {"path", " \t\r\n"}}),
            R"({"error":"path is required","status":500})");
  // The current path with two blanks before it and a tab and a line end after it. Cut, it equals
  // the folder's own path and is refused as the same; compared uncut, it would count as a new one.
  const std::string padded = "  " + folder->GetUserDefinedPath() + "\t\n";
  EXPECT_EQ(call({{"id", id.c_str()}, {"path", padded.c_str()}}),
            R"({"error":"same path","status":500})");

  const std::string target = temp.Path() + "/moved";
  const BencEntity reply = Call("changepathofsyncfolder",
                                Params({{"id", id.c_str()}, {"path", target.c_str()}}), &status);
  // The request was accepted, so the status is 200 although the move failed; the failure shows
  // only in the code and message within "value".
  EXPECT_EQ(status, 200u) << reply.ToJson();
  const BencEntity* value = reply.AsDict().Find("value");
  ASSERT_NE(value, nullptr) << reply.ToJson();
  EXPECT_EQ(value->AsDict().GetInt64("code", 0), static_cast<int64_t>(SE_SM_INVALID_FOLDER_TYPE));
  EXPECT_FALSE(value->AsDict().GetString("message").empty());
  // Covers both the look at the folder and its removal. It is released at the end of the test
  // body, before TearDown() takes the lock itself.
  ScopedCoreLock lock;
  EXPECT_EQ(folder->GetUserDefinedPath(), path) << "a failed move keeps the folder where it was";
  // The fixture's tear-down removes test transfers only.
  manager_->RemoveTransfer(folder, false);
}

// Without a console client no pending job can take a path; the parameters
// are checked before anything else.
TEST_F(AgentJSApiTest, APendingJobPathNeedsItsParametersAndAConsole) {
  uint32_t status = 0;
  const auto call = [&](std::initializer_list<std::pair<const char*, const char*>> params) {
    return Call("setpendingjobpath", Params(params), &status).ToJson();
  };
  // Each call leaves out one thing: first the path, then the share id, where empty counts as
  // missing. Only with both present does the request get as far as the missing console.
  EXPECT_EQ(call({{"share_id", "ab"}}), R"({"error":"path is needed","status":500})");
  EXPECT_EQ(call({{"path", "/x"}, {"share_id", ""}}),
            R"({"error":"share_id is needed","status":500})");
  EXPECT_EQ(call({{"path", "/x"}, {"share_id", "ab"}}),
            R"({"error":"not initialized","status":500})");
}

// Every action either names the files its change lives in, or changes
// neither: each one of the agent's table and of the desktop page's is run
// with no parameters and with a set that the setters read, and an action
// registered as keeping nothing must leave settings.dat and sync.dat as
// they were once both are saved again.
TEST_F(AgentJSApiTest, AnActionThatKeepsNothingChangesNoSavedFile) {
  // "shutdown" ends the process and "sleep" waits: neither touches a file.
  // "getappinfo" stamps the install time on its first ask, which the next
  // start's ask stamps again if it is lost.
  const std::set<std::string> notRun = {"shutdown", "sleep", "getappinfo"};
  // The switches that let the web UI reach pause and the schedule.
  SetGlobal(TransferSettings::kAllowPauseFromUi, "true");
  // With the switches off, the actions behind them would be refused and would pass without having
  // been tried.
  SetGlobal(TransferSettings::kMcCanManageBandwidthLimit, "true");
  TempFolder scratch;
  const std::string path = scratch.Path() + "/made";
  // Three rounds for each action: no parameters, values that switch things on, and values that
  // switch them off. A setter that finds its value already in place changes nothing in one round,
  // but has to show itself in the other.
  const BencEntity sets[] = {
      Params({}),
      Params({{"value", "1"},
              {"enabled", "1"},
              {"rules", "[[0,0,0,1,1,1,1,1,1,1]]"},
              {"name", "renamed"},
              {"path", path.c_str()},
              {"lang", "de"},
              {"email", "a@b.c"},
              {"show_notifications", "false"}}),
      Params({{"value", "0"}, {"enabled", "0"}}),
  };
  const std::shared_ptr<BaseJSApi> apis[] = {manager_->GetJSApi(), std::make_shared<SyncJSApi>()};
  size_t run = 0;
  for (const std::shared_ptr<BaseJSApi>& api : apis) {
    // The page's actions answer only once the terms are accepted.
    BencEntity agreed(BENC_DICT);
    api->CallAction("setlicenseagreed", Params({{"value", "1"}}), agreed, kSyncApiSourceQueued);
    for (const std::string& name : api->ActionNames()) {
      if (api->ActionKeeps(name) != ChangeSave::kKeepsNothing || notRun.count(name) != 0) continue;
      for (const BencEntity& params : sets) {
        // Taken anew before each run, so that a change is blamed on the action and parameters that
        // made it and not on the ones after it.
        const std::string before = SavedFiles();
        BencEntity reply(BENC_DICT);
        api->CallAction(name, params, reply, kSyncApiSourceWebui);
        EXPECT_EQ(SavedFiles(), before)
            << name << " " << params.ToJson() << " -> " << reply.ToJson();
        ++run;
      }
    }
  }
  // Without this the test would also pass if the filter let no action through.
  EXPECT_GT(run, 0u);
}

// The same for the local API's method table: a method marked as keeping
// nothing, run with no parameters and with a set that the setters read
// (naming the one folder), leaves settings.dat and sync.dat as they were.
TEST_F(AgentJSApiTest, AnApiMethodThatKeepsNothingChangesNoSavedFile) {
  // "shutdown" ends the process, "simulate_unhandled_exception" ends it
  // with a report and "test_net_speed" reaches the network.
  const std::set<std::string> notRun = {"shutdown", "simulate_unhandled_exception",
                                        "test_net_speed"};
  // The same id as in the parameter sets below, so that methods which look up a folder find this
  // one and go past their first check.
  auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 4294967301ull, 0);
  TempFolder scratch;
  folder->folderPath = scratch.Path();
  folder->name = "photos";
  folder->folderKey = MakeKeyWithPeerID(PeerID::GetCurrent());
  {
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
  }
  const BencEntity sets[] = {
      Params({}),
      Params({{"id", "4294967301"},
              {"path", "a.txt"},
              {"download", "1"},
              {"value", "1"},
              {"enabled", "1"},
              {"name", "renamed"},
              {"log_mask", "1"},
              {"features_mask", "1"},
              {"flags", "1"}}),
      Params({{"id", "4294967301"}, {"download", "0"}, {"value", "0"}, {"enabled", "0"}}),
  };
  size_t run = 0;
  for (const std::string& name : SyncApi::MethodNames()) {
    // Only methods marked as keeping nothing are held to it; the others may change the files.
    if (!SyncApi::MethodKeepsNothing(name) || notRun.count(name) != 0) continue;
    for (const BencEntity& params : sets) {
      const std::string before = SavedFiles();
      std::string reply;
      int32_t error = -1;
      CoUtil::Scheduler scheduler;
      {
        // Dispatch() is called with the core lock held, unlike CallAction() above. The block ends
        // the task and then the lock before SavedFiles() takes the lock again, and the scheduler
        // outlives the task.
        ScopedCoreLock lock;
        auto task = SyncApi::Dispatch(name, params, reply, error, scheduler);
        // The method must be finished when Dispatch() returns. Otherwise the files would be
        // compared before its work was done.
        EXPECT_TRUE(task.IsDone()) << name;
      }
      EXPECT_EQ(SavedFiles(), before) << name << " " << params.ToJson() << " -> " << reply;
      ++run;
    }
  }
  // As above, guards against a run in which no method was tried.
  EXPECT_GT(run, 0u);
}

}  // namespace

// The actions of a desktop page's script interface, after consent: their
// parameter checks and failure texts, and the mended temporary folder,
// suggested path, path deletion and port test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/MainLoopCommand.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "gui/webui/desktop/JSApiCallContext.h"
#include "gui/webui/desktop/SyncJSApiFixture.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

class SyncJSApiActionsTest : public SyncJSApiFixture {
 protected:
  // The base set-up runs first, then consent is given, so each test starts with the actions
  // available.
  void SetUp() override {
    SyncJSApiFixture::SetUp();
    Agree();
  }
  // The reply's JSON and its status.
  std::string Answer(const char* action, const BencEntity& params, uint32_t* status = nullptr) {
    // Comparing the whole JSON text also catches a key that should not be in the reply.
    return Call(action, params, kSyncApiSourceWebui, status).ToJson();
  }
  // Sets the path before registering, so the manager does not see the folder without one, and
  // holds the core lock until the function returns. The test itself does not delete the folder.
  TestTransfer* AddFolder(uint64_t id, const std::string& path) {
    auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, id, 0);
    folder->folderPath = path;
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
    return folder;
  }
};

TEST_F(SyncJSApiActionsTest, ATemporaryFolderNameIsOnePathComponent) {
  TempFolder tmp;
  // The action builds its path from TMPDIR, so "drop" is expected directly inside this test's own
  // folder.
  ScopedEnv env("TMPDIR", tmp.Path().c_str());
  // A separator or a dot name would lead to a place other than a direct child of the temporary
  // folder, so such names are refused before anything is created.
  for (const char* name : {"a/b", "..", ".", "", "../escape"}) {
    EXPECT_EQ(Answer("createtempfolder", Params({{"name", name}})),
              R"({"error":"'name' value is invalid","status":500})")
        << name;
  }
  // A missing name is told apart from an unusable one by its error text.
  EXPECT_EQ(Answer("createtempfolder", BencEntity(BENC_DICT)),
            R"({"error":"'name' parameter is required","status":500})");
  uint32_t status = 0;
  const BencEntity made =
      Call("createtempfolder", Params({{"name", "drop"}}), kSyncApiSourceWebui, &status);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(made.AsDict().GetString("value"), tmp / "drop");
  struct stat info;
  // Without a successful stat() the structure is not filled in, so the mode check below depends on
  // it.
  ASSERT_EQ(stat((tmp / "drop").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Asked again, the folder is there: the same answer.
  Call("createtempfolder", Params({{"name", "drop"}}), kSyncApiSourceWebui, &status);
  EXPECT_EQ(status, 200u);
  // A creation that fails says why instead of answering a path.
  ScopedEnv missing("TMPDIR", (tmp / "missing").c_str());
  // The parent folder does not exist and is not created along the way, so the system's own text
  // for ENOENT becomes the error.
  EXPECT_EQ(Answer("createtempfolder", Params({{"name", "x"}}), &status),
            R"({"error":"No such file or directory","status":500})");
}

TEST_F(SyncJSApiActionsTest, SuggestedPathsAreNumberedAndBounded) {
  TempFolder storage;
  Settings::SetFoldersStoragePath(storage.Path());
  const std::string base = storage / "photos";
  // A free name is suggested as it is, without a number.
  EXPECT_EQ(Call("getsuggestedpath", Params({{"foldername", "photos"}})).AsDict().GetString("path"),
            base);
  // This mkdir() succeeds only if the suggestion before it did not create the folder itself.
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  EXPECT_EQ(Call("getsuggestedpath", Params({{"foldername", "photos"}})).AsDict().GetString("path"),
            base + " (1)");
  // Takes "photos (1)" to "photos (999)"; with the plain "photos" that makes 1000 names in use.
  // The next request must give up with an error instead of going on to 1000.
  for (int number = 1; number <= 999; ++number) {
    ASSERT_EQ(mkdir((base + " (" + std::to_string(number) + ")").c_str(), 0700), 0);
  }
  EXPECT_EQ(Answer("getsuggestedpath", Params({{"foldername", "photos"}})),
            R"({"error":"no free folder name","status":500})");
  EXPECT_EQ(Answer("getsuggestedpath", BencEntity(BENC_DICT)),
            R"({"error":"'foldername' parameter is required","status":500})");
}

TEST_F(SyncJSApiActionsTest, OnlyPreservedPathsAreDeletedAndOnlyOnce) {
  TempFolder root;
  const std::string kept = root / "kept";
  const std::string other = root / "other";
  ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  // A path that was not preserved is no error: the action answers 200 with false and leaves the
  // folder on disk.
  EXPECT_EQ(Answer("deletepath", Params({{"path", other.c_str()}})),
            R"({"status":200,"value":false})");
  struct stat info;
  EXPECT_EQ(stat(other.c_str(), &info), 0);

  AddFolder(7, kept);
  uint32_t status = 0;
  // Removing the folder from the manager keeps its directory and marks the path as one that may be
  // deleted.
  Call("removefolder", Params({{"folderid", "7"}}), kSyncApiSourceWebui, &status);
  ASSERT_EQ(status, 200u);
  // A folder added again at the path owns it now.
  AddFolder(8, kept);
  // A live folder at the path wins over the earlier mark, so this is an error with status 500, not
  // a plain false.
  EXPECT_EQ(Answer("deletepath", Params({{"path", kept.c_str()}})),
            R"({"error":"path belongs to a folder","status":500})");
  EXPECT_EQ(stat(kept.c_str(), &info), 0);
  // Once folder 8 is removed too, no folder owns the path and the deletion goes through.
  Call("removefolder", Params({{"folderid", "8"}}), kSyncApiSourceWebui, &status);
  EXPECT_EQ(Answer("deletepath", Params({{"path", kept.c_str()}})),
            R"({"status":200,"value":true})");
  EXPECT_NE(stat(kept.c_str(), &info), 0);
  // Makes the directory anew at the same path. The deletion used up the permission, so the next
  // request answers false and the new directory stays.
  ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
  EXPECT_EQ(Answer("deletepath", Params({{"path", kept.c_str()}})),
            R"({"status":200,"value":false})");
  EXPECT_EQ(stat(kept.c_str(), &info), 0);
}

TEST_F(SyncJSApiActionsTest, ParameterChecksComeFirstAndInTheirOrder) {
  struct Case {
    const char* action;
    std::vector<std::pair<const char*, const char*>> params;
    const char* error;
  };
  // Several rows add one parameter at a time to show the order of the checks. "isportfree" asks
  // for the protocol, then the interface, then the port, and only then looks at the port's value.
  const std::vector<Case> cases = {
      {"isportfree", {}, "TCP/UDP is not specified"},
      {"isportfree", {{"tcp", "1"}}, "Interface is not specified"},
      {"isportfree", {{"tcp", "1"}, {"interface", "127.0.0.1"}}, "Port is not specified"},
      {"isportfree",
       {{"tcp", "1"}, {"interface", "127.0.0.1"}, {"port", "x"}},
       "'port' parameter value is invalid"},
      {"queue", {{"max", "0"}}, "'max' must be a positive number"},
      {"queue", {{"max", "x"}}, "'max' must be a positive number"},
      {"queue", {{"id", "99"}}, "can't find folder by folderid"},
      {"setfilemode", {{"folderid", "abc"}}, "'folderid' parameter must be a number"},
      {"setfilemode", {{"folderid", "99"}}, "No folder with such id"},
      {"getchartdata", {{"type", "4"}}, "invalid chart type"},
      {"getdiskchartdata", {{"type", "4"}, {"id", "x"}}, "invalid disk id"},
      {"secret", {{"secret", ""}}, "Invalid 'secret' parameter"},
      {"secret", {{"secret", "not a secret"}}, "'Invalid secret key"},
      {"sendstat", {{"eventname", "e"}}, "'eventaction' parameter is required"},
      {"sendstat",
       {{"eventname", "e"}, {"eventaction", "a"}, {"extra", "[1]"}},
       "'extra' parameter is not a valid JSON dictionary."},
      {"sendfeedback", {{"feedback", "f"}}, "'email' parameter is required"},
      {"removefolder", {{"folderid", "0"}}, "'folder' parameter is required and must be valid"},
      {"addsyncfolder", {}, "'path' parameter is required"},
      {"addsyncfolder", {{"path", "/x"}, {"origin_id", "99"}}, "Can't find folder by origin_id"},
      {"setfoldersstoragepath", {}, "path is needed"},
      {"folderpref", {{"id", "99"}}, "can't find folder by folderid"},
      {"rescanfolder", {{"id", "99"}}, "Can't find folder by id"},
  };
  for (const Case& c : cases) {
    BencEntity params(BENC_DICT);
    // Values go in as strings, so the handlers have to parse them: "0" and "x" are both refused as
    // 'max', and "[1]" is valid JSON but not a dictionary.
    for (const auto& [key, value] : c.params) params.InsertString(key, value);
    // Starts at 0 for each case, so a status left over from the row before cannot pass for this
    // one.
    uint32_t status = 0;
    const BencEntity reply = Call(c.action, params, kSyncApiSourceWebui, &status);
    EXPECT_EQ(status, 500u) << c.action << " " << reply.ToJson();
    EXPECT_EQ(reply.AsDict().GetString("error"), c.error) << c.action << " " << reply.ToJson();
  }
}

TEST_F(SyncJSApiActionsTest, ADeviceNameBeforeAnInvalidRateStays) {
  uint32_t status = 0;
  // The settings are not applied as one unit: the new name takes effect before the rate of "0" is
  // refused, and the error does not undo it.
  EXPECT_EQ(Answer("setsettings", Params({{"devicename", "renamed"}, {"dlrate", "0"}}), &status),
            R"({"error":"'dlrate' value is invalid","status":500})");
  EXPECT_EQ(manager_->GetDeviceName(), "renamed");
}

TEST_F(SyncJSApiActionsTest, TheUpdateCheckGoesToTheMainLoop) {
  // Static storage lets the lambda below use the vector without a capture. It outlives the test,
  // hence the clear() before each run.
  static std::vector<std::pair<uint32_t, uintptr_t>> posted;
  posted.clear();
  SetMainLoopPoster([](uint32_t command, void* argument) {
    // The argument carries a small number in place of an address, so it is stored as an integer
    // and not followed.
    posted.emplace_back(command, reinterpret_cast<uintptr_t>(argument));
    return true;
  });
  uint32_t status = 0;
  Call("checkforupdate", BencEntity(BENC_DICT), kSyncApiSourceWebui, &status);
  // Takes the poster out before the assertions, so that a failing one cannot leave it installed
  // for later tests.
  SetMainLoopPoster(nullptr);
  EXPECT_EQ(status, 200u);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, 307u);
  EXPECT_EQ(posted[0].second, 2u);
}

// A batch of queued calls runs under the core lock; an e-mail request made
// there must not wait for the core thread, which needs that lock. Bounded:
// a batch that never ends fails the test instead of hanging it.
TEST_F(SyncJSApiActionsTest, AnEmailAddressSetInABatchCountsAsSetAtOnce) {
  // Starts from false, so the true answered by "isemailset" can only come from the "setemail" just
  // before it in the same batch.
  CoreSettings().is_email_set.store(false);
  std::vector<std::shared_ptr<JSApiCallContext>> calls;
  for (const char* action : {"setemail", "isemailset"}) {
    auto call = std::make_shared<JSApiCallContext>();
    call->action = action;
    call->params.InsertString("email", "me@example.com");
    call->kind = JSApiCallContext::kJsonResponse;
    calls.push_back(call);
  }
  // Shared between the test and the thread, so the promise still exists if the test gives up first
  // and the thread sets it later.
  auto done = std::make_shared<std::promise<void>>();
  // The batch gets its own thread because a call that never returns could not be timed from the
  // thread it blocks.
  std::thread batch([this, calls, done] {
    api_->ProcessCalls(calls);
    done->set_value();
  });
  if (done->get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Destroying a std::thread that is still joinable ends the whole process, so it is detached
    // before FAIL() returns.
    batch.detach();
    FAIL() << "the batch did not end";
  }
  // The replies are read only after the thread has ended.
  batch.join();
  EXPECT_EQ(calls[0]->reply.ToJson(), R"({"status":200})");
  EXPECT_EQ(calls[1]->reply.ToJson(), R"({"status":200,"value":true})");
  CoreSettings().is_email_set.store(false);
}

// A port free for both families on loopback and the wildcard.
uint16_t PickPort() {
  std::mt19937 random(std::random_device{}());
  // The range lies below Linux's default ephemeral ports, which start at 32768, so outgoing
  // connections are unlikely to hold a candidate.
  std::uniform_int_distribution<int> candidates(20000, 31000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(candidates(random));
    std::string output;
    // Lists TCP and UDP listeners on the port without a header line, so empty output means that
    // none was found. A failed run of the program does not count as free.
    if (RunProgram({"ss", "-ltnuH", "sport = :" + std::to_string(port)}, output) &&
        output.empty()) {
      return port;
    }
  }
  // Zero means that 200 candidates gave no free port; the caller must check for it.
  return 0;
}

TEST_F(SyncJSApiActionsTest, AnIPv4UserOfAPortLeavesItFreeForIPv6) {
  const uint16_t port = PickPort();
  ASSERT_NE(port, 0);
  TempFolder folder;
  // Listens on the IPv4 wildcard only, which takes the port for each IPv4 address but not for
  // IPv6.
  RunningProgram socat({"socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=0.0.0.0", "STDOUT"},
                       folder.Path(), folder / "socat.txt");
  ASSERT_TRUE(socat.Started());
  // A started process may not have bound its port yet, so the test waits until the TCP listener
  // shows up.
  ASSERT_TRUE(WaitFor([port] {
    std::string output;
    return RunProgram({"ss", "-ltnH", "sport = :" + std::to_string(port)}, output) &&
           !output.empty();
  }));
  const std::string text = std::to_string(port);
  struct Case {
    const char* tcp;
    const char* address;
    bool free;
  };
  const Case cases[] = {
      {"1", "0.0.0.0", false},        {"1", "127.0.0.1", false}, {"1", "[::]", true},
      {"0", "0.0.0.0", true},  // UDP is another port space
      {"1", "not an address", false},
  };
  for (const Case& c : cases) {
    const BencEntity reply = Call(
        "isportfree", Params({{"tcp", c.tcp}, {"interface", c.address}, {"port", text.c_str()}}));
    // The default is the opposite of what is expected, so a reply without a value fails in either
    // direction.
    EXPECT_EQ(reply.AsDict().GetBool("value", !c.free), c.free) << c.address << " tcp=" << c.tcp;
  }
}

}  // namespace

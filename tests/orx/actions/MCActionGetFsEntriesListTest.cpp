#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "orx/ManagedClient.h"
#include "orx/actions/ListedPage.h"
#include "orx/actions/MCActionTables.h"
#include "orx/actions/MCActionsHandler.h"
#include "support/RecordingConsole.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"

namespace {

using Strings = std::vector<std::string>;

using Page = ListedPage;

void MakeFiles(const TempFolder& folder, const std::string& sub, int count) {
  ASSERT_EQ(mkdir((folder / sub).c_str(), 0755), 0);
  for (int i = 0; i < count; ++i) {
    const std::string path = folder / (sub + "/f" + std::to_string(i));
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

class MCActionGetFsEntriesListTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ListingContinuationCache::Instance().Clear();
    Settings::SetFoldersStoragePath("");
  }

  // The request with the given fields (JSON members, without braces).
  Page List(const std::string& fields) {
    const std::string reply =
        console_.Ask(R"({"m":"action","action":"get_fs_entries_list","token":"L",)" + fields + "}");
    BencEntity parsed = BencodedDict::FromJson(reply);
    EXPECT_TRUE(parsed.IsDict()) << reply;
    if (!parsed.IsDict()) return Page();
    EXPECT_EQ(parsed.AsDict().GetString("token"), "L");
    EXPECT_EQ(parsed.AsDict().Find("complete"), nullptr) << reply;
    return Page::FromReply(parsed.AsDict().GetString("error"), parsed.AsDict().GetString("info"));
  }
  Page ListPath(const std::string& path, const std::string& more = "") {
    return List(R"("path":")" + path + "\"" + more);
  }

  void SetRestricted(bool restricted) {
    ASSERT_TRUE(console_.OnCore([this, restricted] {
      EXPECT_TRUE(console_.Context()->settings->SetValueFromText(
          TransferSettings::kMcRestrictedAccess, restricted ? "true" : "false"));
    }));
  }

  RecordingConsole console_{RecordingConsole::Pools::kRunning};
  TempFolder folder_;
};

TEST_F(MCActionGetFsEntriesListTest, PagesCarryOneContinuationTokenUntilTheLast) {
  MakeFiles(folder_, "d", 25);
  const std::string dir = folder_ / "d";
  Page first = ListPath(dir, R"(,"entry":"file","maxEntries":10)");
  ASSERT_EQ(first.error, "");
  EXPECT_TRUE(std::regex_match(first.Token(), std::regex("^[0-9A-F]{32}$"))) << first.Token();
  EXPECT_EQ(first.info.AsDict().GetString("path"), dir);
  EXPECT_FALSE(first.info.AsDict().GetBool("isEmpty", true));
  const std::string more = R"(,"entry":"file","maxEntries":10,"continuationToken":")";
  Page second = ListPath(dir, more + first.Token() + "\"");
  Page third = ListPath(dir, more + first.Token() + "\"");
  EXPECT_EQ(first.Names("files").size(), 10u);
  EXPECT_EQ(second.Names("files").size(), 10u);
  EXPECT_EQ(third.Names("files").size(), 5u);
  EXPECT_EQ(second.Token(), first.Token());
  EXPECT_FALSE(third.Has("continuationToken"));
  std::set<std::string> all;
  for (const Page* page : {&first, &second, &third}) {
    for (const std::string& name : page->Names("files")) all.insert(name);
  }
  EXPECT_EQ(all.size(), 25u);
  // The finished listing is not parked: its token starts over.
  EXPECT_EQ(ListPath(dir, more + first.Token() + "\"").Names("files").size(), 10u);
}

TEST_F(MCActionGetFsEntriesListTest, PageSizesAndRefillBoundaries) {
  ASSERT_EQ(mkdir((folder_ / "empty").c_str(), 0755), 0);
  EXPECT_EQ(ListPath(folder_ / "empty", R"(,"entry":"file")").info.ToJson(),
            R"({"files":[],"isEmpty":true,"path":")" + (folder_ / "empty") + "\"}");

  MakeFiles(folder_, "d25", 25);
  // Page size 0: no names key, nothing fetched, more to come.
  Page zero = ListPath(folder_ / "d25", R"(,"entry":"file","maxEntries":0)");
  EXPECT_FALSE(zero.Has("files"));
  EXPECT_TRUE(zero.info.AsDict().GetBool("isEmpty", false));
  EXPECT_TRUE(zero.Has("continuationToken"));
  // A negative page size is unlimited.
  Page negative = ListPath(folder_ / "d25", R"(,"entry":"file","maxEntries":-1)");
  EXPECT_EQ(negative.Names("files").size(), 25u);
  EXPECT_FALSE(negative.Has("continuationToken"));

  MakeFiles(folder_, "d4096", 4096);
  Page full = ListPath(folder_ / "d4096", R"(,"entry":"file","maxEntries":4096)");
  EXPECT_EQ(full.Names("files").size(), 4096u);
  ASSERT_TRUE(full.Has("continuationToken"));
  Page after =
      ListPath(folder_ / "d4096",
               R"(,"entry":"file","maxEntries":4096,"continuationToken":")" + full.Token() + "\"");
  EXPECT_TRUE(after.Has("files"));
  EXPECT_TRUE(after.Names("files").empty());
  EXPECT_FALSE(after.info.AsDict().GetBool("isEmpty", true));
  EXPECT_FALSE(after.Has("continuationToken"));

  MakeFiles(folder_, "d5000", 5000);
  Page whole = ListPath(folder_ / "d5000", R"(,"entry":"file")");
  Strings names = whole.Names("files");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 5000u);
  EXPECT_FALSE(whole.Has("continuationToken"));
}

TEST_F(MCActionGetFsEntriesListTest, FoldersFilesAndLinksAreJudgedByTheirTargets) {
  ASSERT_EQ(mkdir((folder_ / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder_ / "d/sub").c_str(), 0755), 0);
  folder_.Write("d/file", "x");
  ASSERT_EQ(symlink((folder_ / "d/sub").c_str(), (folder_ / "d/to-sub").c_str()), 0);
  ASSERT_EQ(symlink((folder_ / "d/file").c_str(), (folder_ / "d/to-file").c_str()), 0);
  ASSERT_EQ(symlink((folder_ / "nowhere").c_str(), (folder_ / "d/dangling").c_str()), 0);
  auto sorted = [](Strings names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  // Anything but exactly "file" lists folders.
  for (const char* entry : {"", R"(,"entry":"File")", R"(,"entry":"folder")"}) {
    EXPECT_EQ(sorted(ListPath(folder_ / "d", entry).Names("folders")), (Strings{"sub", "to-sub"}))
        << entry;
  }
  EXPECT_EQ(sorted(ListPath(folder_ / "d", R"(,"entry":"file")").Names("files")),
            (Strings{"dangling", "file", "to-file"}));
}

TEST_F(MCActionGetFsEntriesListTest, RefusalsAndFailures) {
  folder_.Write("plain", "x");
  EXPECT_EQ(ListPath(folder_ / "plain").error, "Specified path isn't a directory");
  const std::string missing = ListPath(folder_ / "missing").error;
  EXPECT_EQ(missing.rfind("Failed to list folders: ", 0), 0u) << missing;
  EXPECT_EQ(ListPath("%FOLDERS_STORAGE%/x").error,
            "Cannot build folder path, undefined path macro: %FOLDERS_STORAGE%");
  EXPECT_EQ(ListPath("cloud:s3/bucket").error, "No cloud credentials provided");
  EXPECT_EQ(ListPath("cloud:s3/bucket", R"(,"creds":"x")").error, "No cloud credentials provided");
  EXPECT_EQ(ListPath("cloud:/s3/us-east-1/bucket", R"(,"creds":{"type":"s3"})").error,
            "Invalid credentials");
}

TEST_F(MCActionGetFsEntriesListTest, ADirectoryRemovedBetweenPagesEndsTheListingWithItsError) {
  // A full first batch: the second page needs a refill.
  MakeFiles(folder_, "d", 4097);
  Page first = ListPath(folder_ / "d", R"(,"entry":"file","maxEntries":4096)");
  ASSERT_TRUE(first.Has("continuationToken"));
  ASSERT_EQ(RunCommand("rm -rf '" + (folder_ / "d") + "'", nullptr), 0);
  Page next = ListPath(folder_ / "d", R"(,"entry":"file","maxEntries":4096,"continuationToken":")" +
                                          first.Token() + "\"");
  EXPECT_EQ(next.error.rfind("Failed to list folders: ", 0), 0u) << next.error;
  EXPECT_EQ(ListingContinuationCache::Instance().Size(), 0u);
}

TEST_F(MCActionGetFsEntriesListTest, ASixthParkedListingEvictsTheFirst) {
  MakeFiles(folder_, "d", 3);
  Strings tokens;
  Strings firstNames;
  for (int i = 0; i < 6; ++i) {
    Page page = ListPath(folder_ / "d", R"(,"entry":"file","maxEntries":1)");
    ASSERT_TRUE(page.Has("continuationToken"));
    tokens.push_back(page.Token());
    if (i == 0) firstNames = page.Names("files");
  }
  EXPECT_EQ(ListingContinuationCache::Instance().Size(), 5u);
  // The second listing goes on with its second name; the first starts again.
  Page second = ListPath(
      folder_ / "d", R"(,"entry":"file","maxEntries":1,"continuationToken":")" + tokens[1] + "\"");
  EXPECT_NE(second.Names("files"), firstNames);
  Page first = ListPath(
      folder_ / "d", R"(,"entry":"file","maxEntries":1,"continuationToken":")" + tokens[0] + "\"");
  EXPECT_EQ(first.Names("files"), firstNames);
  EXPECT_EQ(first.Token(), tokens[0]);
}

TEST_F(MCActionGetFsEntriesListTest, RestrictedAccessKeepsToTheFoldersStorageDirectory) {
  ASSERT_EQ(mkdir((folder_ / "storage").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder_ / "storage/inside").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder_ / "outside").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder_ / "outside/secret").c_str(), 0755), 0);
  ASSERT_EQ(symlink((folder_ / "outside").c_str(), (folder_ / "storage/link").c_str()), 0);
  Settings::SetFoldersStoragePath(folder_ / "storage");
  SetRestricted(true);
  const std::string refused = "This location is not allowed by the user. Go to allowed directory";
  for (const std::string& path : {std::string(), folder_ / "outside", folder_ / "storage/link",
                                  folder_ / "storage/link/secret", folder_ / "storage/../outside",
                                  folder_ / "storage-other"}) {
    EXPECT_EQ(ListPath(path).error, refused) << path;
  }
  EXPECT_EQ(ListPath("cloud:s3/bucket", R"(,"creds":{})").error, refused);
  EXPECT_EQ(ListPath(folder_ / "storage").Names("folders").size(), 2u);
  EXPECT_TRUE(ListPath("%FOLDERS_STORAGE%/inside").error.empty());
  SetRestricted(false);
  EXPECT_EQ(ListPath(folder_ / "storage/link").Names("folders"), Strings{"secret"});
}

TEST_F(MCActionGetFsEntriesListTest, ACancelledListingAnswersNothingAndIsNotParked) {
  MakeFiles(folder_, "d", 25);
  const BencEntity request = BencodedDict::FromJson(
      R"({"m":"action","action":"get_fs_entries_list","token":"C","entry":"file","maxEntries":5,)"
      R"("path":")" +
      (folder_ / "d") + "\"}");
  const BencEntity cancel = BencodedDict::FromJson(R"({"m":"action_cancel","token":"C"})");
  std::string cancelReply;
  // The action drive's one thread is held, so the cancel comes before the
  // listing starts.
  std::atomic<bool> release{false};
  std::atomic<bool> held{false};
  console_.Handler()->GetDiskIO().lock()->RunAsync(
      console_.Handler()->GetActionDriveId(),
      [&] {
        held = true;
        while (!release) std::this_thread::yield();
      },
      [] {});
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  ASSERT_TRUE(console_.OnCore([&] {
    console_.Handler()->OnActionMessage(request.AsDict());
    cancelReply = console_.Handler()->OnActionCancel(cancel.AsDict()).ToJson();
  }));
  release = true;
  EXPECT_EQ(cancelReply, R"({"m":"action_cancel","token":"C"})");
  ASSERT_TRUE(WaitFor([&] {
    size_t running = 1;
    console_.OnCore([&] { running = console_.Handler()->RunningJobCount(); });
    return running == 0;
  }));
  EXPECT_TRUE(console_.Replies().empty());
  EXPECT_EQ(ListingContinuationCache::Instance().Size(), 0u);
}

TEST_F(MCActionGetFsEntriesListTest, TheEmptyPathListsMountPoints) {
  Page page = ListPath("");
  EXPECT_EQ(page.error, "");
  EXPECT_TRUE(page.Has("drives")) << page.info.ToJson();
  EXPECT_EQ(page.info.AsDict().GetString("path"), "");
  for (const std::string& drive : page.Names("drives")) EXPECT_EQ(drive[0], '/');
  // get_folders_list is the same action.
  const std::string reply =
      console_.Ask(R"({"m":"action","action":"get_folders_list","token":"G","path":""})");
  EXPECT_NE(reply.find(R"("info":"{\"drives\":[)"), std::string::npos) << reply;
}

}  // namespace

namespace {

TEST(ManagedClientPathAllowedTest, ALinkOutOfTheStorageDirectoryLeadsOutsideEvenToAMissingName) {
  TempFolder folder;
  ASSERT_EQ(mkdir((folder / "storage").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder / "outside").c_str(), 0755), 0);
  ASSERT_EQ(symlink((folder / "outside").c_str(), (folder / "storage/link").c_str()), 0);
  EXPECT_FALSE(ManagedClient::IsPathAllowed(folder / "storage"));  // no storage directory set
  Settings::SetFoldersStoragePath(folder / "storage");
  EXPECT_TRUE(ManagedClient::IsPathAllowed(folder / "storage"));
  EXPECT_TRUE(ManagedClient::IsPathAllowed(folder / "storage/new/deeper"));
  EXPECT_TRUE(ManagedClient::IsPathAllowed("%FOLDERS_STORAGE%/x"));
  EXPECT_FALSE(ManagedClient::IsPathAllowed(""));
  EXPECT_FALSE(ManagedClient::IsPathAllowed(folder / "storage/link/new"));
  EXPECT_FALSE(ManagedClient::IsPathAllowed(folder / "storage/../outside"));
  EXPECT_FALSE(ManagedClient::IsPathAllowed(folder / "storage2"));
  Settings::SetFoldersStoragePath("");
}

}  // namespace

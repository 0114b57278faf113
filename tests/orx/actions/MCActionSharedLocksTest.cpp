// The console's lock actions against a folder whose real lock server holds
// locks sent through its peer entry point, on a console with running pools:
// refusals, pages and their tokens, CSV, sorting and revocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/WorkerPool.h"
#include "orx/actions/MCActionGetSharedLocksList.h"
#include "orx/actions/MCActionTables.h"
#include "orx/actions/MCActionsHandler.h"
#include "shared-locks/LockTestSupport.h"
#include "shared-locks/SLNode.h"
#include "shared-locks/SharedLocksServer.h"
#include "support/FakeFilesController.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/RecordingConsole.h"
#include "support/TestTransfer.h"
#include "util/BencodedDict.h"

namespace {

PeerID LockPeer(uint8_t n) {
  uint8_t bytes[PeerID::kSize] = {0x20, 0x51};
  bytes[12] = n;
  bytes[19] = n;
  return PeerID::FromBytes(bytes, sizeof(bytes));
}

// One file's "locks" request with the masks, bencoded, built from the
// path's levels.
std::string LocksRequest(const std::string& path, uint32_t access, uint32_t share) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    parts.push_back(path.substr(start, slash - start));
  }
  parts.push_back(path.substr(start));
  const std::string masks =
      "d1:ai" + std::to_string(access) + "e1:si" + std::to_string(share) + "ee";
  std::string tree = "d" + std::to_string(parts.back().size()) + ":" + parts.back() + masks + "e";
  for (size_t i = parts.size() - 1; i-- > 0;) {
    tree = "d" + std::to_string(parts[i].size()) + ":" + parts[i] + "d1:n" + tree + "ee";
  }
  return "d1:c5:locks1:n" + tree + "13:startup_tokeni5ee";
}

std::string LockError(const std::string& text) {
  return R"({"error":")" + text + R"(","m":"action","token":"t"})";
}

// A sync folder of share id AB0102 and job id 41 whose agent serves its
// locks, and a plain folder of share id CD with job id 0 and no server.
class MCActionSharedLocksTest : public ::testing::Test {
 protected:
  MCActionSharedLocksTest() {
    LockListContinuationCache::Instance().Clear();
    sharedlocks::LockEntriesCache::Instance().Reset();
    console_.OnCore([this] {
      manager_ = SyncManager::Create();
      files_ = std::make_unique<FakeFilesController>();
      files_->Set(TransferSettings::kSharedLocks, "true");
      folder_ = new TestTransfer(BaseTransfer::kSyncFolder, 3, 0);
      folder_->shareId = ByteVector("\xAB\x01\x02", 3);
      folder_->mcInfo.jobId = 41;
      folder_->folderKey = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
      folder_->folderKey->SetPeerID(self_);
      folder_->settings = files_->Controller().settings;
      folder_->filesController = files_->Shared();
      manager_->RegisterSyncFolder(folder_);
      folder_->ApplySharedLocksServers(self_.ToBase32());
      plain_ = new TestTransfer(BaseTransfer::kSyncFolder, 4, 0);
      plain_->shareId = ByteVector("\xCD", 1);
      manager_->RegisterSyncFolder(plain_);
    });
  }
  ~MCActionSharedLocksTest() override {
    console_.OnCore([this] {
      for (TestTransfer* transfer : {folder_, plain_}) {
        transfer->removable = true;
        transfer->filesController.reset();
        manager_->RemoveTransfer(transfer, false);
      }
      files_.reset();
      SyncManager::Destroy();
    });
    LockListContinuationCache::Instance().Clear();
    sharedlocks::LockEntriesCache::Instance().Reset();
  }

  std::shared_ptr<SharedLocksServer> Server() {
    std::shared_ptr<SharedLocksServer> server;
    console_.OnCore([&] { server = folder_->GetSharedLocksServer(); });
    return server;
  }
  void Lock(const PeerID& peer, const std::string& path, uint32_t access = 2, uint32_t share = 7) {
    const SharedLocksServer::Caller caller = FakeCaller(OwnerKeyFromPeerID(peer));
    // The lock peers write: each proves it with the folder's secret. The
    // server answers a connection one request a turn of the core thread, so
    // each request goes in a task of its own.
    ByteVector nonce;
    console_.OnCore([&] {
      folder_->GetSharedLocksServer()->OnMessage(
          caller, BencodedDict::FromJson(R"({"c":"proof_nonce"})").AsDict(),
          [&](const BencodedDict& reply) { nonce = reply.GetBytes("nonce"); });
    });
    bool granted = false;
    console_.OnCore([&] {
      BencEntity prove = BencodedDict::FromJson(R"({"c":"prove"})");
      prove.AsDict().InsertByteVector(
          "proof", folder_->folderKey->GetSecret()->Sign(SharedLocksServer::WriteProofMessage(
                       folder_->folderKey->GetShareId(), nonce, caller.owner)));
      folder_->GetSharedLocksServer()->OnMessage(
          caller, prove.AsDict(),
          [&](const BencodedDict& reply) { granted = reply.GetInt64("granted", 0) == 1; });
    });
    ASSERT_TRUE(granted);
    console_.OnCore([&] {
      const std::string request = LocksRequest(path, access, share);
      const BencEntity parsed = BencEntity::Parse(request.data(), request.size());
      folder_->GetSharedLocksServer()->OnMessage(caller, parsed.AsDict(),
                                                 [](const BencodedDict&) {});
    });
    // The turn that follows.
    console_.OnCore([] {});
  }
  // The paths that still have opens or a lock owner.
  std::set<std::string> LockedPaths() {
    std::set<std::string> paths;
    std::shared_ptr<SharedLocksServer> server = Server();
    for (SLTree::PostOrderIterator it = SLTree::PostOrderBegin(&server->GetTree().GetRoot());
         !it.IsEnd(); ++it) {
      if (it->HasLockData()) paths.insert(it->GetPath());
    }
    return paths;
  }

  std::string Ask(const std::string& action, const std::string& fields) {
    return console_.Ask(R"({"m":"action","action":")" + action + R"(","token":"t")" + fields + "}");
  }
  std::string List(const std::string& fields) {
    return Ask("getSharedLocksList", R"(,"shareId":"ab0102")" + fields);
  }
  std::string Revoke(const std::string& fields) {
    return Ask("forceRevokeSharedLocks", R"(,"shareId":"AB0102")" + fields);
  }
  // The "info" of a reply as a value (JSON text inside the reply).
  static BencEntity Info(const std::string& reply) {
    return BencodedDict::FromJson(BencodedDict::FromJson(reply).AsDict().GetString("info"));
  }
  static std::string InfoText(const std::string& reply) {
    return BencodedDict::FromJson(reply).AsDict().GetString("info");
  }
  static std::vector<std::string> Names(const BencEntity& page) {
    std::vector<std::string> names;
    const BencEntity* files = page.AsDict().Find("lockedFiles");
    if (files == nullptr || !files->IsList()) return names;
    for (const BencEntity& file : files->GetVectorUnchecked()) {
      names.push_back(file.AsDict().GetString("path") + "|" + file.AsDict().GetString("fileName"));
    }
    return names;
  }

  FakeMonotonicSeconds clock_;
  RecordingConsole console_{RecordingConsole::Pools::kRunning};
  const PeerID self_ = LockPeer(1);
  SyncManager* manager_ = nullptr;
  std::unique_ptr<FakeFilesController> files_;
  TestTransfer* folder_ = nullptr;
  TestTransfer* plain_ = nullptr;
};

TEST_F(MCActionSharedLocksTest, RequestsTheActionsCannotServeAreRefusedWithTheirTexts) {
  Lock(LockPeer(2), "f");
  const std::string noServer =
      "This agent has no shared locks server for the folder, review the agent's configuration";
  const struct {
    std::string action;
    std::string fields;
    std::string error;
  } cases[] = {
      // The plain folder has job id 0: no "jobId" must not find it.
      {"getSharedLocksList", "", "Invalid shareId or jobId"},
      {"forceRevokeSharedLocks", R"(,"shareId":"99")", "Invalid shareId or jobId"},
      {"getSharedLocksList", R"(,"shareId":"cd")", noServer},
      {"forceRevokeSharedLocks", R"(,"shareId":"CD5")", noServer},
      {"getSharedLocksList", R"(,"jobId":0)", noServer},
      {"getSharedLocksList", R"(,"shareId":"ab0102","sortBy":[])",
       "You're using old version of sorting and filtering, upgrade Management Console"},
      {"getSharedLocksList", R"(,"shareId":"ab0102","filterAND":{})",
       "You're using old version of sorting and filtering, upgrade Management Console"},
      {"forceRevokeSharedLocks", R"(,"shareId":"ab0102","filterOR":{},"revokeAllLocks":true)",
       "You're using old version of filtering, upgrade Management Console"},
      {"getSharedLocksList", R"(,"shareId":"ab0102","continuationToken":"0123")",
       "This continuation token was invalidated, send full request again"},
      {"getSharedLocksList", R"(,"shareId":"ab0102","sort":[{"column":"size"}])",
       "Invalid sort column size"},
      {"getSharedLocksList", R"(,"shareId":"ab0102","sort":[{"column":"path"},5])",
       "Invalid sort entry"},
      {"getSharedLocksList", R"(,"shareId":"ab0102","sort":{"column":"FileName"})",
       "Invalid sort column FileName"},
      {"getSharedLocksList", R"(,"shareId":"ab0102","sort":{"order":"desc"})",
       "Invalid sort column "},
      {"getSharedLocksList", R"(,"shareId":"ab0102","sort":"path")", "Invalid sort entry"},
      {"getSharedLocksList",
       R"(,"shareId":"ab0102","where":{"operator":"=","operands":{"column":"access","value":8}})",
       "Invalid where clause"},
      {"forceRevokeSharedLocks",
       R"(,"shareId":"ab0102","where":{"operator":"=","operands":{"column":"access","value":-1}})",
       "Invalid where clause"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Ask(test.action, test.fields), LockError(test.error)) << test.action << test.fields;
  }
  EXPECT_EQ(LockedPaths(), std::set<std::string>{"f"});
  console_.OnCore([this] { EXPECT_EQ(console_.Handler()->RunningJobCount(), 0u); });
  // A "sortBy" means nothing to a revoke; the "jobId" finds the folder.
  EXPECT_EQ(InfoText(Ask("forceRevokeSharedLocks", R"(,"jobId":41,"sortBy":1)")), "{}");
}

TEST_F(MCActionSharedLocksTest, PagesCarryTwelveKeysAndTokensThatServeOnce) {
  for (int i = 0; i < 25; ++i) {
    Lock(LockPeer(2 + i % 3), "d" + std::to_string(i % 2) + "/f" + std::to_string(100 + i));
  }
  Lock(self_, "own");
  const std::string first = List(R"(,"maxEntries":10,"sort":{"column":"fileName"})");
  const BencEntity page = Info(first);
  ASSERT_TRUE(page.IsDict()) << first;
  std::vector<std::string> keys;
  for (const auto& member : page.GetMapUnchecked()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"cacheAge", "continuationToken", "currentTime",
                                            "lockedFiles", "numberOfLocks"}));
  EXPECT_EQ(page.AsDict().GetInt64("numberOfLocks", 0), 26);
  EXPECT_EQ(page.AsDict().GetInt64("cacheAge", -1), 0);
  const std::string token = page.AsDict().GetString("continuationToken");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
  const BencEntity& files = *page.AsDict().Find("lockedFiles");
  ASSERT_EQ(files.GetVectorUnchecked().size(), 10u);
  for (const BencEntity& file : files.GetVectorUnchecked()) {
    std::vector<std::string> fields;
    for (const auto& member : file.GetMapUnchecked()) fields.push_back(member.first);
    EXPECT_EQ(fields, (std::vector<std::string>{"access", "duration", "exclusiveOwner",
                                                "exclusiveOwnerName", "fileName", "lockAquiryTime",
                                                "lockOwner", "lockOwnerName", "path", "processName",
                                                "shareAccess", "userName"}));
    for (const char* owner : {"exclusiveOwner", "lockOwner"}) {
      const std::string text = file.AsDict().GetString(owner);
      EXPECT_TRUE(text.empty() || text.size() == 32u) << text;
    }
  }
  EXPECT_EQ(Names(page).front(), "d0|f100");

  const std::string continuation = R"(,"maxEntries":10,"continuationToken":")" + token + "\"";
  const BencEntity second = Info(List(continuation));
  EXPECT_EQ(Names(second).size(), 10u);
  EXPECT_EQ(Names(second).front(), "d0|f110");
  EXPECT_EQ(second.AsDict().GetInt64("currentTime", 0), page.AsDict().GetInt64("currentTime", 1));
  EXPECT_EQ(List(continuation),
            LockError("This continuation token was invalidated, send full request again"));
  const BencEntity third = Info(
      List(R"(,"continuationToken":")" + second.AsDict().GetString("continuationToken") + "\""));
  EXPECT_EQ(Names(third).size(), 6u);
  EXPECT_EQ(third.AsDict().Find("continuationToken"), nullptr);
  // This agent's own lock, last by name, names this agent.
  const BencEntity& own = third.AsDict().Find("lockedFiles")->GetVectorUnchecked().back();
  EXPECT_EQ(own.AsDict().GetString("fileName"), "own");
  EXPECT_EQ(own.AsDict().GetString("path"), "");
  EXPECT_EQ(own.AsDict().GetString("lockOwner"), self_.ToBase32());
  EXPECT_EQ(own.AsDict().GetString("exclusiveOwner"), self_.ToBase32());

  // noToken and startFrom never give one; startFrom skips matching entries.
  EXPECT_EQ(Info(List(R"(,"maxEntries":3,"noToken":true)")).AsDict().Find("continuationToken"),
            nullptr);
  const BencEntity skipped =
      Info(List(R"(,"maxEntries":3,"startFrom":2,"sort":{"column":"fileName"})"));
  EXPECT_EQ(skipped.AsDict().Find("continuationToken"), nullptr);
  EXPECT_EQ(Names(skipped), (std::vector<std::string>{"d0|f102", "d1|f103", "d0|f104"}));
}

TEST_F(MCActionSharedLocksTest, SixListingsInvalidateTheFirstToken) {
  Lock(LockPeer(2), "a");
  Lock(LockPeer(2), "b");
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) {
    tokens.push_back(
        Info(List(R"(,"maxEntries":1,"maxCacheAge":100)")).AsDict().GetString("continuationToken"));
  }
  EXPECT_EQ(List(R"(,"continuationToken":")" + tokens[0] + "\""),
            LockError("This continuation token was invalidated, send full request again"));
  EXPECT_EQ(Names(Info(List(R"(,"continuationToken":")" + tokens[1] + "\""))),
            std::vector<std::string>{"|b"});
}

TEST_F(MCActionSharedLocksTest, CsvIsTheEntriesAloneWithTroublesomeNamesQuoted) {
  EXPECT_EQ(InfoText(List(R"(,"responseFormat":"csv")")), "") << "no locks: no header either";
  // The empty cache serves for the rest of this second.
  clock_.Advance(1);
  Lock(LockPeer(2), "line\nfeed");
  Lock(LockPeer(2), "a,b", 1, 7);
  const std::string csv =
      InfoText(List(R"(,"responseFormat":"csv","sort":{"column":"fileName"},"maxEntries":1)"));
  const std::string header =
      "access,duration,exclusiveOwner,exclusiveOwnerName,fileName,lockAquiryTime,lockOwner,"
      "lockOwnerName,path,processName,shareAccess,userName";
  ASSERT_EQ(csv.substr(0, header.size() + 1), header + "\n") << csv;
  EXPECT_NE(csv.find(",\"a,b\","), std::string::npos) << csv;
  EXPECT_EQ(csv.find("continuationToken"), std::string::npos) << csv;
  const std::string both = InfoText(List(R"(,"responseFormat":"csv","sort":{"column":"access"})"));
  EXPECT_NE(both.find(",\"line\nfeed\","), std::string::npos) << both;
  // Three lines: the header and the two entries.
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 3) << both;
  EXPECT_TRUE(Info(List(R"(,"responseFormat":"CSV")")).IsDict());
}

TEST_F(MCActionSharedLocksTest, SortsCompareBytesAndOnlyLowerDescReverses) {
  Lock(LockPeer(2), "a");
  clock_.Advance(5);
  Lock(LockPeer(2), "B");
  clock_.Advance(5);
  Lock(LockPeer(2), "ab");
  const struct {
    std::string sort;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"column":"fileName"})", {"|B", "|a", "|ab"}},
      {R"({"column":"fileName","order":"DESC"})", {"|B", "|a", "|ab"}},
      {R"({"column":"fileName","order":"desc"})", {"|ab", "|a", "|B"}},
      {R"({"column":"duration"})", {"|ab", "|B", "|a"}},
      {R"({"column":"lockAquiryTime"})", {"|a", "|B", "|ab"}},
      {R"([{"column":"access"},{"column":"fileName","order":"desc"}])", {"|ab", "|a", "|B"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Names(Info(List(R"(,"sort":)" + test.sort))), test.names) << test.sort;
  }
  // No sort: acquisition time first.
  EXPECT_EQ(Names(Info(List(""))), (std::vector<std::string>{"|a", "|B", "|ab"}));
  const BencEntity durations = Info(List(R"(,"sort":{"column":"duration"})"));
  EXPECT_EQ(durations.AsDict()
                .Find("lockedFiles")
                ->GetVectorUnchecked()[2]
                .AsDict()
                .GetInt64("duration", -1),
            10);
}

TEST_F(MCActionSharedLocksTest, AListingWhoseServerWasRemadeIsInvalidated) {
  Lock(LockPeer(2), "a");
  Lock(LockPeer(2), "b");
  const std::string token =
      Info(List(R"(,"maxEntries":1)")).AsDict().GetString("continuationToken");
  ASSERT_FALSE(token.empty());
  console_.OnCore([this] {
    folder_->OnSharedLocksSettingChanged(false);
    folder_->OnSharedLocksSettingChanged(true);
  });
  EXPECT_EQ(List(R"(,"continuationToken":")" + token + "\""),
            LockError("This continuation token was invalidated, send full request again"));
  // A new listing reads the new, empty server.
  EXPECT_EQ(Info(List("")).AsDict().GetInt64("numberOfLocks", -1), 0);
}

TEST_F(MCActionSharedLocksTest, ListedLocksAreCheckedWholeBeforeAnyIsRevoked) {
  Lock(LockPeer(2), "dir/f");
  Lock(LockPeer(3), "dir/f", 1, 7);
  Lock(LockPeer(2), "g");
  EXPECT_EQ(Revoke(R"(,"locksToRevoke":[{"path":"","fileName":"g"},1])"),
            LockError("Invalid lock entry in locks to revoke"));
  EXPECT_EQ(LockedPaths(), (std::set<std::string>{"dir/f", "g"}));

  // Ten bytes of an id are no owner: nothing widens to every owner.
  const std::string partial = LockPeer(2).ToBase32().substr(0, 16);
  const BencEntity failed =
      Info(Revoke(R"(,"locksToRevoke":[{"path":"dir","fileName":"f","lockOwner":")" + partial +
                  R"("},{"path":"x","fileName":"y"},{"fileName":"g"}])"));
  EXPECT_EQ(failed.ToJson(),
            R"({"failedToRevoke":[{"fileName":"f","lockOwner":")" + partial +
                R"(","path":"dir","reason":"NO_LOCK_WITH_SUCH_OWNER"},)"
                R"({"fileName":"y","path":"x","reason":"NO_LOCKS_ON_FILE"},{"fileName":"g"}]})");
  EXPECT_EQ(LockedPaths(), (std::set<std::string>{"dir/f", "g"}));

  // A whole id in hexadecimal ends that owner's open only.
  EXPECT_EQ(InfoText(Revoke(R"(,"locksToRevoke":[{"path":"/dir/","fileName":"f","lockOwner":")" +
                            LockPeer(2).ToHex() + R"("}])")),
            R"({"failedToRevoke":[]})");
  std::shared_ptr<SharedLocksServer> server = Server();
  ASSERT_NE(server->GetTree().Find("dir/f"), nullptr);
  EXPECT_EQ(server->GetTree().Find("dir/f")->GetOpens().size(), 1u);
  EXPECT_EQ(server->GetTree().Find("dir/f")->GetOpens()[0].owner, OwnerKeyFromPeerID(LockPeer(3)));
}

TEST_F(MCActionSharedLocksTest, AQueryRevokesWhatItSelectsAndCountsLocksNotFolders) {
  Lock(LockPeer(2), "a/b/one");
  Lock(LockPeer(3), "a/b/one", 1, 7);
  Lock(LockPeer(2), "a/two", 1, 7);
  Lock(LockPeer(2), "three");
  const BencEntity reads = Info(Revoke(
      R"(,"maxEntries":1,"where":{"operator":"=","operands":{"column":"access","value":1}})"));
  EXPECT_EQ(reads.AsDict().GetInt64("numberOfLocks", -1), 2);
  EXPECT_EQ(reads.AsDict().Find("revokedWithFilter")->GetVectorUnchecked().size(), 1u);
  EXPECT_EQ(reads.AsDict().Find("failedToRevoke"), nullptr);
  EXPECT_EQ(LockedPaths(), (std::set<std::string>{"a/b/one", "three"}));

  // Every lock, the "where" unread; folders a and a/b are no locks. A
  // negative count lists every one.
  const BencEntity all =
      Info(Revoke(R"(,"revokeAllLocks":true,"maxEntries":-1,)"
                  R"("where":{"operator":"=","operands":{"column":"access","value":8}})"));
  EXPECT_EQ(all.AsDict().GetInt64("numberOfLocks", -1), 2) << all.ToJson();
  EXPECT_EQ(all.AsDict().Find("revokedWithFilter")->GetVectorUnchecked().size(), 2u);
  EXPECT_EQ(LockedPaths(), std::set<std::string>{});
  EXPECT_EQ(Info(Revoke(R"(,"where":{})")).ToJson(), "{}");
}

TEST_F(MCActionSharedLocksTest, AStoppedPoolTakesNoJobAndTheRequestIsAnswered) {
  Lock(LockPeer(2), "a");
  std::shared_ptr<WorkerPool> pool = console_.Handler()->GetWorkers().lock();
  ASSERT_NE(pool, nullptr);
  pool->Stop();
  EXPECT_EQ(List(""), LockError("Can't acquire worker pool"));
  EXPECT_EQ(Revoke(R"(,"revokeAllLocks":true)"), LockError("Can't acquire worker pool"));
  console_.OnCore([this] { EXPECT_EQ(console_.Handler()->RunningJobCount(), 0u); });
  EXPECT_EQ(LockedPaths(), std::set<std::string>{"a"});
}

// Listings and revocations on the worker pool while peers keep opening and
// closing on the core thread: every reply comes, and each is a page or a
// revoke result (under the sanitizers, no access to a freed node).
TEST_F(MCActionSharedLocksTest, JobsOnThePoolMeetPeerCommandsOnTheCoreThread) {
  for (int i = 0; i < 40; ++i) {
    Lock(LockPeer(2 + i % 3), "d" + std::to_string(i % 4) + "/f" + std::to_string(i));
  }
  int replies = 0;
  for (int round = 0; round < 20; ++round) {
    console_.Clear();
    console_.Send(R"({"m":"action","action":"getSharedLocksList","token":"l","shareId":"ab0102",)"
                  R"("maxCacheAge":-1,"maxEntries":7})");
    console_.Send(R"({"m":"action","action":"forceRevokeSharedLocks","token":"r","shareId":)"
                  R"("ab0102","where":{"operator":"=","operands":{"column":"access","value":1}}})");
    for (int i = 0; i < 10; ++i) {
      Lock(LockPeer(5), "d" + std::to_string(i % 4) + "/g" + std::to_string(round * 10 + i),
           1 + i % 2, 7);
    }
    ASSERT_TRUE(console_.WaitForReplies(2));
    for (const std::string& reply : console_.Replies()) {
      const BencEntity info = Info(reply);
      ASSERT_TRUE(info.IsDict()) << reply;
      EXPECT_NE(info.AsDict().Find("numberOfLocks"), nullptr) << reply;
      ++replies;
    }
  }
  EXPECT_EQ(replies, 40);
  // Once the peers are quiet, one more revoke of the reads leaves the writes.
  Revoke(R"(,"where":{"operator":"=","operands":{"column":"access","value":1}})");
  size_t writes = 0;
  console_.OnCore([&] {
    std::shared_ptr<SharedLocksServer> server = folder_->GetSharedLocksServer();
    for (SLTree::PostOrderIterator it = SLTree::PostOrderBegin(&server->GetTree().GetRoot());
         !it.IsEnd(); ++it) {
      for (const SLOpenRecord& record : it->GetOpens()) {
        EXPECT_EQ(record.access, 2u) << it->GetPath();
        ++writes;
      }
    }
  });
  EXPECT_EQ(writes, 40u + 100u);
}

}  // namespace

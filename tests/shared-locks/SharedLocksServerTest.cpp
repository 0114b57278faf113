// The lock server through its peer entry point: exact reply bytes, the lock
// lifecycle of the masks, refusals, time-outs on a manual clock and forced
// revocations, with a fake folder that runs worker and core tasks at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/HashProvider.h"
#include "fs/WorkerPool.h"
#include "shared-locks/LockTestSupport.h"
#include "shared-locks/SharedLocksServer.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "util/SenderRights.h"

namespace {

class SharedLocksServerTest : public ::testing::Test {
 protected:
  SharedLocksServerTest() : host_(Sha2Provider::Instance()) {
    server_ = SharedLocksServer::Create(host_);
    server_->SetLockTimeout(18000, false);
  }

  // The reply bytes to request (bencoded), empty when none was sent.
  std::string Send(uint64_t owner, const std::string& request) {
    std::string sent;
    const BencEntity parsed = Parse(request);
    // Each peer but the read-only ones proves write access on its first.
    if (host_.readOnly.count(owner) == 0 && proven_.insert(owner).second) {
      EXPECT_TRUE(ProveFakeWriter(*server_, owner));
    }
    server_->OnMessage(FakeCaller(owner), parsed.AsDict(),
                       [&sent](const BencodedDict& reply) { sent = AsText(reply.Serialize()); });
    return sent;
  }

  // One file's "locks" request: "d1:a" ... built from the path's levels.
  static std::string Locks(const std::string& path, const std::string& file, int64_t token = 5) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      parts.push_back(path.substr(start, slash - start));
    }
    parts.push_back(path.substr(start));
    std::string tree = "d" + std::to_string(parts.back().size()) + ":" + parts.back() + file + "e";
    for (size_t i = parts.size() - 1; i-- > 0;) {
      tree = "d" + std::to_string(parts[i].size()) + ":" + parts[i] + "d1:n" + tree + "ee";
    }
    return "d1:c5:locks1:n" + tree + "13:startup_tokeni" + std::to_string(token) + "ee";
  }
  static std::string Masks(uint32_t access, uint32_t share) {
    return "d1:ai" + std::to_string(access) + "e1:si" + std::to_string(share) + "ee";
  }
  // A file dictionary with the changed flag and a version, keys in order.
  static std::string Versioned(uint32_t access, uint32_t share, bool changed, int64_t v, uint64_t w,
                               uint64_t m) {
    return "d1:ai" + std::to_string(access) + "e1:ci" + (changed ? "1" : "0") + "e1:mi" +
           std::to_string(m) + "e1:si" + std::to_string(share) + "e1:vi" + std::to_string(v) +
           "e1:wi" + std::to_string(static_cast<int64_t>(w)) + "ee";
  }

  std::string Token() const { return std::to_string(server_->GetStartupToken()); }
  std::string Rejected(const std::string& nested) const {
    return "d1:c5:locks8:rejected" + nested + "20:server_startup_tokeni" + Token() + "ee";
  }
  std::string Accepted() const { return "d1:c5:locks20:server_startup_tokeni" + Token() + "ee"; }
  SLNode* Node(const std::string& path) { return server_->GetTree().Find(path); }

  FakeMonotonicSeconds clock_;
  LogCapture log_{0x80000000u | 0x2u};
  FakeLocksHost host_;
  std::shared_ptr<SharedLocksServer> server_;
  std::set<uint64_t> proven_;
};

TEST_F(SharedLocksServerTest, RepliesByteForByte) {
  EXPECT_EQ(Send(Key(1), Locks("a/b/c.txt", Masks(2, 7))), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("a/b/c.txt", Masks(2, 7))),
            Rejected("d1:ad1:bd5:c.txtd1:si-1073741757eeeee"));

  const std::string hash = AsText(server_->GetTreeHash());
  EXPECT_EQ(Send(Key(1), "d1:c4:root1:h" + std::to_string(hash.size()) + ":" + hash + "e"),
            "d1:c7:root_eq20:server_startup_tokeni" + Token() + "ee");
  // Another hash, or none, gets the top level.
  const std::string nodes = Send(Key(1), "d1:c4:roote");
  EXPECT_EQ(nodes.rfind("d1:c5:nodes1:nd1:ad1:h32:", 0), 0u) << nodes;

  EXPECT_EQ(Send(Key(1), "d1:c9:get_nodes1:p5:a/b/xe"),
            "d1:c5:nodes5:errori1e1:p5:a/b/x20:server_startup_tokeni" + Token() + "ee");
  const std::string key = std::to_string(static_cast<int64_t>(Key(1)));
  const std::string leafHash = AsText(OpenSslDigest(""));
  const std::string listed = Send(Key(1), "d1:c9:get_nodes1:p3:a/be");
  EXPECT_EQ(listed, "d1:c5:nodes1:nd5:c.txtd1:h32:" + leafHash + "1:lld1:ai8589934599e1:di0e1:oi" +
                        key + "e9:openedAgoi0eee1:oi" + key + "ee" +
                        "e1:p3:a/b20:server_startup_tokeni" + Token() + "ee");
  const std::string top = Send(Key(1), "d1:c9:get_nodes1:p0:e");
  EXPECT_NE(top.find("1:nd1:ad1:h32:"), std::string::npos) << top;
  EXPECT_NE(top.find("1:p0:"), std::string::npos) << top;

  EXPECT_EQ(Send(Key(1), "d1:c1:xe"), "d20:server_startup_tokeni" + Token() + "ee");
  EXPECT_TRUE(log_.Contains("SV[TEST][0001]: Got unknown command 'x'"));
  EXPECT_EQ(Send(Key(1), "d1:c10:user_names5:usersleee"), "");
}

TEST_F(SharedLocksServerTest, BodiesOfOtherKindsChangeNothing) {
  for (const std::string& request :
       {std::string("d1:c5:locks1:nli1ei2ee13:startup_tokeni5ee"),
        std::string("d1:c5:locks1:ni3ee"), std::string("d1:c5:locks1:nd1:ai1eee"),
        std::string("d1:c9:get_nodes1:pi4ee")}) {
    SCOPED_TRACE(request);
    const std::string reply = Send(Key(1), request);
    EXPECT_NE(reply.find("20:server_startup_token"), std::string::npos);
    EXPECT_EQ(reply.find("rejected"), std::string::npos);
  }
  EXPECT_TRUE(server_->GetTree().GetRoot().GetChildren().empty());
}

TEST_F(SharedLocksServerTest, NamesThatNameNoFileAreRefused) {
  const std::vector<std::string> names = {"", ".", "..", "a/b", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string key = std::to_string(name.size()) + ":" + name;
    const std::string reply =
        Send(Key(1), "d1:c5:locks1:nd" + key + Masks(2, 7) + "e13:startup_tokeni5ee");
    EXPECT_EQ(reply, Rejected("d" + key + "d1:si-1073741757eee"));
    // Also below a good folder, where the folder is not made either.
    const std::string nested =
        Send(Key(1), "d1:c5:locks1:nd3:dird1:nd" + key + Masks(2, 7) + "eee13:startup_tokeni5ee");
    EXPECT_EQ(nested, Rejected("d3:dird" + key + "d1:si-1073741757eeee"));
  }
  EXPECT_TRUE(server_->GetTree().GetRoot().GetChildren().empty());
  EXPECT_EQ(server_->GetTreeHash(), OpenSslDigest(""));
}

TEST_F(SharedLocksServerTest, UserNamesKeepTheFirstAndShareEqualUsers) {
  Send(Key(1), "d1:c10:user_names5:usersld6:domain1:D4:name3:Ann3:sid3:S-1eee");
  Send(Key(1), "d1:c10:user_names5:usersld6:domain1:D4:name3:Bob3:sid3:S-1eee");
  Send(Key(2), "d1:c10:user_names5:usersld6:domain1:D4:name3:Ann3:sid3:S-1ei7eee");
  const std::shared_ptr<SLResolvedUser> first = server_->FindResolvedUser("S-1", Key(1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "Ann");
  EXPECT_EQ(server_->FindResolvedUser("S-1", Key(2)), first);
  EXPECT_EQ(server_->FindResolvedUser("S-2", Key(1)), nullptr);
}

TEST_F(SharedLocksServerTest, MasksDecideLikeShareModes) {
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(1, 7))), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("f", Masks(1, 7))), Accepted());
  EXPECT_EQ(Send(Key(3), Locks("f", Masks(2, 7))), Accepted());
  EXPECT_EQ(Node("f")->GetLockOwner(), Key(3));
  EXPECT_EQ(Send(Key(4), Locks("f", Masks(2, 7))), Rejected("d1:fd1:si-1073741757eee"));
  EXPECT_TRUE(log_.Contains("[open] \"\":\"f\" 2:7, failed, lock owner is [0003]"));
  EXPECT_EQ(Node("f")->GetOpens().size(), 3u);

  EXPECT_EQ(Send(Key(1), Locks("g", Masks(1, 1))), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("g", Masks(2, 7))), Rejected("d1:gd1:si-1073741757eee"));
  EXPECT_TRUE(log_.Contains("[open] \"\":\"g\" 2:7, failed. current 1:1"));
  EXPECT_EQ(Send(Key(1), Locks("h", Masks(2, 7))), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("h", Masks(1, 1))), Rejected("d1:hd1:si-1073741757eee"));

  // The same open again keeps one record.
  EXPECT_EQ(Send(Key(1), Locks("g", Masks(1, 1))), Accepted());
  EXPECT_EQ(Node("g")->GetOpens().size(), 1u);
}

TEST_F(SharedLocksServerTest, FilesOfOneRequestMeetInFoldersItMade) {
  const std::string open = Masks(2, 1);
  EXPECT_EQ(Send(Key(1), "d1:c5:locks1:nd3:dird1:nd2:f1" + open + "2:f2" + open +
                             "eee13:startup_tokeni5ee"),
            Accepted());
  ASSERT_NE(Node("dir"), nullptr);
  EXPECT_EQ(Node("dir")->GetChildren().size(), 2u);
  // The second peer meets both opens: each file is refused.
  EXPECT_EQ(Send(Key(2), "d1:c5:locks1:nd3:dird1:nd2:f1" + open + "2:f2" + open +
                             "eee13:startup_tokeni5ee"),
            Rejected("d3:dird2:f1d1:si-1073741757ee2:f2d1:si-1073741757eeee"));
}

TEST_F(SharedLocksServerTest, ReadOnlyPeerKeepsItsReadsButNeverLocks) {
  host_.readOnly.insert(Key(9));
  EXPECT_EQ(Send(Key(9), Locks("f", Masks(2, 7))), Rejected("d1:fd1:si-1073741757eee"));
  EXPECT_EQ(Node("f"), nullptr);
  EXPECT_EQ(Send(Key(9), Locks("f", Masks(1, 7))), Accepted());
  EXPECT_EQ(Node("f")->GetLockOwner(), 0u);
  // A lock request (a close with a version) is refused too.
  EXPECT_EQ(Send(Key(9), Locks("g", Versioned(0, 7, true, 9, 1, 5))),
            Rejected("d1:gd1:si-1073741757eee"));
  EXPECT_EQ(Node("g"), nullptr);
}

// Each command whose row asks more than the folder's read-only secret, sent
// by a read-only peer: the server holds nothing of it.
TEST_F(SharedLocksServerTest, EachCommandFromAPartyBelowItsRowHoldsNothing) {
  const std::map<std::string, std::string> made = {
      {"locks (write)", Locks("f", Masks(2, 7))},
  };
  host_.readOnly.insert(Key(9));
  size_t rows = 0;
  for (const SenderRights::Row& row : SenderRights::kRows) {
    if (row.protocol != SenderRights::Protocol::kLocks ||
        row.right <= SenderRights::Right::kReadOnly)
      continue;
    ++rows;
    SCOPED_TRACE(std::string(row.name));
    const auto request = made.find(std::string(row.name));
    ASSERT_NE(request, made.end()) << "a command with a row needs its message here";
    ASSERT_EQ(SenderRights::Below(row.right), SenderRights::Right::kReadOnly);
    Send(Key(9), request->second);
    EXPECT_EQ(Node("f"), nullptr);
    EXPECT_EQ(server_->GetTree().GetHoldings().total.items, 0u);
  }
  EXPECT_EQ(rows, made.size());
}

// Each command of the table's rows is one the server takes; a command
// without a row is logged as unknown.
TEST_F(SharedLocksServerTest, EveryCommandWithARowIsTakenAndNoOtherIs) {
  for (const SenderRights::Row& row : SenderRights::kRows) {
    if (row.protocol != SenderRights::Protocol::kLocks || row.code != 0) continue;
    SCOPED_TRACE(std::string(row.name));
    Send(Key(3), "d1:c" + std::to_string(row.name.size()) + ":" + std::string(row.name) + "e");
    EXPECT_EQ(log_.CountContaining("Got unknown command"), 0u);
  }
  Send(Key(3), "d1:c17:unlock_everythinge");
  EXPECT_EQ(log_.CountContaining("Got unknown command 'unlock_everything'"), 1u);
}

TEST_F(SharedLocksServerTest, OwnerKeepsTheLockUntilItsVersionArrives) {
  host_.versions["f"] = SLFileVersion(100, Key(1), 10);
  // A taking open older than the folder's version of another owner is refused.
  EXPECT_EQ(Send(Key(2), Locks("f", Versioned(2, 7, false, 50, Key(2), 5))),
            Rejected("d1:fd1:si-1073741757eee"));
  EXPECT_EQ(Send(Key(1), Locks("f", Versioned(2, 7, false, 100, Key(1), 10))), Accepted());
  ASSERT_EQ(host_.opened.size(), 1u);
  // Closed as changed with a version the folder does not have yet: waiting.
  EXPECT_EQ(Send(Key(1), Locks("f", Versioned(0, 7, true, 200, Key(1), 20))), Accepted());
  ASSERT_NE(Node("f"), nullptr);
  EXPECT_EQ(Node("f")->GetLockOwner(), Key(1));
  EXPECT_TRUE(Node("f")->GetPayload()->entry_changed);
  EXPECT_EQ(host_.closed, (std::vector<std::string>{"f"}));
  EXPECT_EQ(Send(Key(2), Locks("f", Masks(2, 7))), Rejected("d1:fd1:si-1073741757eee"));

  // Another peer's version meanwhile is a conflict recorded on the entry.
  server_->OnFileVersionEvent(PathVector::FromString("f", '/'), SLFileVersion(150, Key(2), 15));
  EXPECT_EQ(host_.raceErrors, (std::set<std::string>{"f"}));
  ASSERT_NE(Node("f"), nullptr);
  // An older version of the owner keeps the wait.
  server_->OnFileVersionEvent(PathVector::FromString("f", '/'), SLFileVersion(150, Key(1), 0));
  ASSERT_NE(Node("f"), nullptr);
  // The owner's version: the lock ends, the node goes and the error with it.
  server_->OnFileVersionEvent(PathVector::FromString("f", '/'), SLFileVersion(200, Key(1), 20));
  EXPECT_EQ(Node("f"), nullptr);
  EXPECT_TRUE(host_.raceErrors.empty());
}

// A peer refreshes its open every few seconds: the time the lock was taken,
// which the console lists as its acquisition and duration, stays; only a
// change of the masks records the open anew.
TEST_F(SharedLocksServerTest, RefreshesKeepTheTimeTheOpenWasRecorded) {
  const int64_t start = clock_.Now();
  ASSERT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  struct Step {
    int64_t after;
    uint32_t access;
    uint32_t share;
    int64_t recorded;  // seconds after the start
  };
  const Step steps[] = {{10, 2, 7, 0}, {10, 2, 7, 0}, {5, 2, 3, 25}, {10, 2, 3, 25}, {5, 1, 3, 40}};
  int64_t elapsed = 0;
  for (const Step& step : steps) {
    clock_.Advance(step.after);
    elapsed += step.after;
    SCOPED_TRACE(elapsed);
    ASSERT_EQ(Send(Key(1), Locks("f", Masks(step.access, step.share))), Accepted());
    const SLOpenRecord* record = Node("f")->FindOpen(Key(1));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->refresh_time, start + elapsed);
    EXPECT_EQ(record->local_creation_time, start + step.recorded);
  }
}

TEST_F(SharedLocksServerTest, ReadOnlyEventsOnlyWhenAsked) {
  EXPECT_EQ(Send(Key(1), Locks("r", Masks(1, 7))), Accepted());
  EXPECT_TRUE(host_.opened.empty());
  server_->SetReportReadOnlyEvents(true, true);
  EXPECT_TRUE(log_.Contains("SV[TEST]: report RO lock events changed to 1"));
  EXPECT_EQ(Send(Key(2), Locks("r", Masks(1, 7))), Accepted());
  EXPECT_EQ(host_.opened, (std::vector<std::string>{"r 1"}));
}

TEST_F(SharedLocksServerTest, ListenersMayReadTheServer) {
  // Fired after the lock is released: a listener that reads the tree hash
  // would otherwise wait for itself.
  host_.onOpened = [this]() { server_->GetTreeHash(); };
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  EXPECT_EQ(host_.opened.size(), 1u);
}

TEST_F(SharedLocksServerTest, ANewClientTokenDropsItsOldOpens) {
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7), 5)), Accepted());
  EXPECT_EQ(Send(Key(1), Locks("g", Masks(1, 7), 5)), Accepted());
  EXPECT_NE(Node("f"), nullptr);
  EXPECT_EQ(Send(Key(1), "d1:c5:locks13:startup_tokeni6ee"), Accepted());
  EXPECT_EQ(Node("f"), nullptr);
  EXPECT_EQ(Node("g"), nullptr);
  EXPECT_TRUE(
      log_.Contains("drop outstanding shared lock for file \"f\" 2:7 upon client reconnect"));
}

TEST_F(SharedLocksServerTest, AnUnrefreshedOpenGoesAtTheNextTick) {
  server_->SetLockTimeout(20, true);
  EXPECT_TRUE(log_.Contains("SV[TEST]: lock timeout changed to 20 s"));
  EXPECT_EQ(Send(Key(1), Locks("a/f", Masks(2, 7))), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("a/g", Masks(1, 7))), Accepted());
  clock_.Advance(10);
  EXPECT_EQ(Send(Key(2), Locks("a/g", Masks(1, 7))), Accepted());
  clock_.Advance(10);
  // No peer command: the tick starts the scan.
  server_->OnTick();
  EXPECT_TRUE(log_.Contains("SV[TEST]: force unlock \"a/f\" because of timeout"));
  ASSERT_EQ(host_.revoked.size(), 1u);
  EXPECT_EQ(host_.revoked[0].path, "a/f");
  EXPECT_EQ(host_.revoked[0].masks, (7ull << 32) | 2);
  EXPECT_TRUE(host_.revoked[0].byTimeout);
  // The owner's lock ended: flagged until the next version.
  ASSERT_NE(Node("a/f"), nullptr);
  EXPECT_TRUE(Node("a/f")->GetOpens().empty());
  EXPECT_EQ(Node("a/f")->GetLockOwner(), 0u);
  EXPECT_TRUE(Node("a/f")->GetIgnoreVersionCheck());
  ASSERT_NE(Node("a/g"), nullptr);
  server_->OnFileVersionEvent(PathVector::FromString("a/f", '/'), SLFileVersion(1, Key(3), 1));
  EXPECT_EQ(Node("a/f"), nullptr);
  // The refreshed open lives until its own time is up.
  clock_.Advance(10);
  server_->OnTick();
  EXPECT_EQ(Node("a/g"), nullptr);
  EXPECT_EQ(host_.revoked.size(), 2u);
}

TEST_F(SharedLocksServerTest, AWaitingLockOfASilentOwnerEnds) {
  server_->SetLockTimeout(20, false);
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  EXPECT_EQ(Send(Key(1), Locks("f", Versioned(0, 7, true, 200, 1, 20))), Accepted());
  ASSERT_EQ(Node("f")->GetLockOwner(), Key(1));
  clock_.Advance(25);
  server_->OnTick();
  ASSERT_NE(Node("f"), nullptr);
  EXPECT_EQ(Node("f")->GetLockOwner(), 0u);
  EXPECT_TRUE(Node("f")->GetIgnoreVersionCheck());
  ASSERT_EQ(host_.revoked.size(), 1u);
  EXPECT_TRUE(host_.revoked[0].byTimeout);
}

TEST_F(SharedLocksServerTest, ScanOnlyCollectsAndACommandMeanwhileWins) {
  server_->SetLockTimeout(20, false);
  std::vector<std::function<void()>> held;
  host_.worker = [&held](std::function<void()> work) { held.push_back(std::move(work)); };
  host_.holdCore = true;
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  clock_.Advance(20);
  server_->OnTick();
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  // Nothing ended on the worker.
  EXPECT_NE(Node("f")->FindOpen(Key(1)), nullptr);
  // The peer refreshes before the core thread finishes: the open stays.
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  host_.RunCoreQueue();
  EXPECT_NE(Node("f")->FindOpen(Key(1)), nullptr);
  EXPECT_TRUE(host_.revoked.empty());
}

TEST_F(SharedLocksServerTest, APoolThatIsGoneSkipsTheScan) {
  server_->SetLockTimeout(20, false);
  host_.poolAlive = false;
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  clock_.Advance(30);
  server_->OnTick();
  EXPECT_NE(Node("f"), nullptr);
}

TEST_F(SharedLocksServerTest, ForcedRevocations) {
  EXPECT_EQ(server_->ForceRevoke({"nothing"}, 0), SharedLocksServer::kNoLocksOnFile);
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(1, 7))), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("f", Masks(1, 7))), Accepted());
  EXPECT_EQ(Send(Key(3), Locks("f", Masks(2, 7))), Accepted());
  // An owner without an open answers 2 and reports nothing.
  EXPECT_EQ(server_->ForceRevoke({"f"}, Key(7)), SharedLocksServer::kNoLockWithSuchOwner);
  EXPECT_TRUE(host_.revoked.empty());
  EXPECT_EQ(server_->ForceRevoke({"f"}, Key(2)), SharedLocksServer::kOk);
  EXPECT_EQ(host_.revoked.size(), 1u);
  EXPECT_EQ(Node("f")->GetLockOwner(), Key(3));
  EXPECT_EQ(server_->ForceRevoke({"f"}, 0), SharedLocksServer::kOk);
  EXPECT_EQ(host_.revoked.size(), 3u);
  EXPECT_FALSE(host_.revoked[2].byTimeout);
  ASSERT_NE(Node("f"), nullptr);
  EXPECT_TRUE(Node("f")->GetOpens().empty());
  EXPECT_TRUE(Node("f")->GetIgnoreVersionCheck());
  // A folder node with children is skipped and reports nothing.
  EXPECT_EQ(Send(Key(1), Locks("d/x", Masks(1, 7))), Accepted());
  EXPECT_EQ(server_->ForceRevoke({"d"}, 0), SharedLocksServer::kOk);
  EXPECT_EQ(host_.revoked.size(), 3u);
  // Opens nobody owned: the node goes at once.
  EXPECT_EQ(server_->ForceRevoke({"d", "x"}, 0), SharedLocksServer::kOk);
  EXPECT_EQ(Node("d"), nullptr);
  EXPECT_EQ(SharedLocksServer::ResultName(0), "OK");
  EXPECT_EQ(SharedLocksServer::ResultName(1), "NO_LOCKS_ON_FILE");
  EXPECT_EQ(SharedLocksServer::ResultName(2), "NO_LOCK_WITH_SUCH_OWNER");
  EXPECT_EQ(SharedLocksServer::ResultName(9), "UNKNOWN");
}

TEST_F(SharedLocksServerTest, AGoneServerIsNeverTouched) {
  host_.holdCore = true;
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  EXPECT_EQ(server_->ForceRevoke({"f"}, 0), SharedLocksServer::kOk);
  server_.reset();
  host_.RunCoreQueue();
  EXPECT_TRUE(host_.revoked.empty());

  // A detached server still alive (a worker holds it) reaches its host no
  // more.
  server_ = SharedLocksServer::Create(host_);
  proven_.clear();
  server_->SetLockTimeout(20, false);
  std::vector<std::function<void()>> held;
  host_.worker = [&held](std::function<void()> work) { held.push_back(std::move(work)); };
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  clock_.Advance(30);
  server_->OnTick();
  server_->Detach();
  ASSERT_EQ(held.size(), 1u);
  held[0]();
  host_.RunCoreQueue();
  EXPECT_TRUE(host_.revoked.empty());
}

TEST_F(SharedLocksServerTest, EveryServerHasItsOwnToken) {
  const uint64_t first = server_->GetStartupToken();
  EXPECT_NE(first, 0u);
  server_ = SharedLocksServer::Create(host_);
  EXPECT_NE(server_->GetStartupToken(), 0u);
  EXPECT_NE(server_->GetStartupToken(), first);
}

TEST_F(SharedLocksServerTest, OwnerNamesAndDump) {
  EXPECT_EQ(server_->GetOwnerName(0), "");
  EXPECT_EQ(server_->GetOwnerName(Key(2)), "peer two");
  EXPECT_EQ(server_->GetOwnerName(Key(5)), "");
  EXPECT_EQ(server_->GetOwnerName(OwnerKeyFromPeerID(host_.GetOwnPeerID())), "");
  BencEntity dump(BENC_DICT);
  server_->DumpLocks(dump.AsDict());
  EXPECT_EQ(AsText(dump.AsDict().Serialize()), "d5:locksdee");
}

// Peers' commands on the core thread while scans run on the folder's real
// worker pool, their ends coming back to the core thread.
TEST_F(SharedLocksServerTest, ScansOnTheWorkerPoolMeetCommands) {
  auto pool = std::make_shared<WorkerPool>("workers", 2);
  pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool->RegisterQueue([] {})));
  server_->SetLockTimeout(1, false);
  host_.holdCore = true;
  std::atomic<int> done{0};
  host_.worker = [&pool, &done](std::function<void()> work) {
    pool->RunAsync(
        [work = std::move(work), &done]() {
          work();
          ++done;
        },
        [] {});
  };
  for (int round = 0; round < 60; ++round) {
    Send(Key(1 + round % 3), Locks("d/f" + std::to_string(round % 7), Masks(1 + round % 2, 7)));
    if (round % 5 == 0) clock_.Advance(1);
    server_->OnTick();
    host_.RunCoreQueue();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.load() < host_.scans && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(done.load(), host_.scans);
  host_.RunCoreQueue();
  EXPECT_GT(host_.scans, 0);
  // What is left was refreshed within the timeout, or waits for the scan
  // the last tick queued.
  for (auto it = SLTree::PostOrderBegin(&server_->GetTree().GetRoot()); !it.IsEnd(); ++it) {
    for (const SLOpenRecord& record : (*it)->GetOpens()) {
      EXPECT_LE(clock_.Now() - record.refresh_time, 1) << (*it)->GetPath();
    }
  }
  pool->Stop();
}

// Masks hold the read, write and delete bits only; anything else (-1, a bit
// above them, a value beyond 32 bits that cuts down to a good one) is
// refused and enters nothing, while a bad mask of one file leaves the
// request's other files alone.
TEST_F(SharedLocksServerTest, MasksWithBitsNoAccessHasAreRefused) {
  const std::string refused = Rejected("d1:fd1:si-1073741757eee");
  const struct {
    int64_t access;
    int64_t share;
  } cases[] = {{-1, 7}, {2, -1}, {8, 7}, {1, 15}, {int64_t{1} << 32 | 2, 7}, {0x80000002, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.access) + ":" + std::to_string(c.share));
    const std::string file =
        "d1:ai" + std::to_string(c.access) + "e1:si" + std::to_string(c.share) + "ee";
    EXPECT_EQ(Send(Key(1), Locks("f", file)), refused);
    EXPECT_EQ(Node("f"), nullptr);
  }
  EXPECT_EQ(Send(Key(1),
                 "d1:c5:locks1:nd1:fd1:ai-1e1:si7ee1:gd1:ai2e1:si7eee"
                 "13:startup_tokeni5ee"),
            refused);
  ASSERT_NE(Node("g"), nullptr);
  EXPECT_EQ(Node("g")->GetLockOwner(), Key(1));
}

// A peer's "timeSinceOpen" is outside input: the extremes of 64 bits make
// neither the open time nor its age overflow (the sanitizers stop the test
// otherwise), and an age from the future counts as none.
TEST_F(SharedLocksServerTest, TheTimeSinceOpenOfAnyValueIsTakenWithinBounds) {
  const struct {
    std::string value;
    int64_t openedAgo;
  } cases[] = {{"-9223372036854775808", 0},
               {"9223372036854775807", int64_t{100} * 366 * 24 * 3600},
               {"-5", 0},
               {"30", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Send(Key(1), Locks("f", "d1:ai1e1:si7e13:timeSinceOpeni" + c.value + "ee")),
              Accepted());
    ASSERT_NE(Node("f"), nullptr);
    const SLOpenRecord* record = Node("f")->FindOpen(Key(1));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->refresh_time - record->open_time, c.openedAgo);
    BencEntity dump(BENC_DICT);
    server_->DumpLocks(dump.AsDict());
  }
}

// One peer holds at most the bound of opens and locks: the next new file is
// refused and counted, refreshes of what it holds pass, and other peers are
// not held back. Closing one makes room again.
TEST_F(SharedLocksServerTest, APeerHoldsNoMoreThanTheBound) {
  const size_t bound = SharedLocksServer::kMaxHeldPerPeer;
  const size_t perRequest = 1000;
  for (size_t first = 0; first < bound; first += perRequest) {
    std::string files;
    for (size_t i = first; i < first + perRequest; ++i) {
      char name[16];
      snprintf(name, sizeof(name), "f%06zu", i);
      files += std::to_string(strlen(name)) + ":" + name + Masks(1, 7);
    }
    ASSERT_EQ(Send(Key(1), "d1:c5:locks1:nd" + files + "e13:startup_tokeni5ee"), Accepted());
  }
  EXPECT_EQ(server_->GetRefusedOverBound(), 0u);
  EXPECT_EQ(Send(Key(1), Locks("over", Masks(1, 7))), Rejected("d4:overd1:si-1073741757eee"));
  EXPECT_EQ(Send(Key(1), Locks("lock", Versioned(0, 7, true, 9, Key(1), 9))),
            Rejected("d4:lockd1:si-1073741757eee"))
      << "a lock request counts as much as an open";
  EXPECT_EQ(server_->GetRefusedOverBound(), 2u);
  EXPECT_EQ(Node("over"), nullptr);
  EXPECT_TRUE(
      log_.Contains("refused \"over\": the peer holds as many opens, locks and user names"));
  EXPECT_EQ(Send(Key(1), Locks("f000007", Masks(1, 7))), Accepted()) << "a refresh";
  EXPECT_EQ(Send(Key(2), Locks("over", Masks(1, 7))), Accepted()) << "another peer";
  EXPECT_EQ(Send(Key(1), Locks("f000007", Masks(0, 7))), Accepted()) << "a close";
  EXPECT_EQ(Send(Key(1), Locks("over", Masks(1, 7))), Accepted());
  EXPECT_EQ(server_->GetRefusedOverBound(), 2u);
}

// A user's name lives as long as an open of its peer names it: the close of
// the last one, a reconnect's drop and a forced end each let it go, while
// another peer's name for the same user stays. Names that no open uses are
// bounded per peer like its opens.
TEST_F(SharedLocksServerTest, UserNamesGoWithTheirLastOpen) {
  const auto names = [this](uint64_t owner, const std::string& sid, const std::string& name) {
    Send(owner, "d1:c10:user_names5:usersld6:domain1:D4:name" + std::to_string(name.size()) + ":" +
                    name + "3:sid" + std::to_string(sid.size()) + ":" + sid + "eee");
  };
  const std::string open = "d1:ai1e1:si7e2:un3:S-1e";
  names(Key(1), "S-1", "Ann");
  names(Key(2), "S-1", "Ann");
  EXPECT_EQ(Send(Key(1), Locks("a", open)), Accepted());
  EXPECT_EQ(Send(Key(1), Locks("b", open)), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("a", open)), Accepted());
  EXPECT_EQ(Send(Key(1), Locks("a", Masks(0, 7))), Accepted());
  EXPECT_NE(server_->FindResolvedUser("S-1", Key(1)), nullptr) << "b still names it";
  EXPECT_EQ(Send(Key(1), Locks("b", Masks(0, 7))), Accepted());
  EXPECT_EQ(server_->FindResolvedUser("S-1", Key(1)), nullptr);
  EXPECT_NE(server_->FindResolvedUser("S-1", Key(2)), nullptr);

  // A reconnect with a new token drops the old opens and their names.
  names(Key(1), "S-1", "Ann");
  EXPECT_EQ(Send(Key(1), Locks("c", open)), Accepted());
  EXPECT_EQ(Send(Key(1), "d1:c5:locks13:startup_tokeni6ee"), Accepted());
  EXPECT_EQ(server_->FindResolvedUser("S-1", Key(1)), nullptr);
  // A forced end likewise.
  EXPECT_EQ(server_->ForceRevoke({"a"}, Key(2)), SharedLocksServer::kOk);
  EXPECT_EQ(server_->FindResolvedUser("S-1", Key(2)), nullptr);

  std::string users;
  for (size_t i = 0; i <= SharedLocksServer::kMaxHeldPerPeer; ++i) {
    const std::string sid = "S-" + std::to_string(i);
    users += "d3:sid" + std::to_string(sid.size()) + ":" + sid + "e";
  }
  Send(Key(3), "d1:c10:user_names5:usersl" + users + "ee");
  EXPECT_NE(server_->FindResolvedUser("S-0", Key(3)), nullptr);
  EXPECT_EQ(
      server_->FindResolvedUser("S-" + std::to_string(SharedLocksServer::kMaxHeldPerPeer), Key(3)),
      nullptr);
  EXPECT_EQ(server_->GetRefusedOverBound(), 1u);
}

// Write access comes from a proof over this connection's challenge, never
// from the id a peer announces: a peer that proves nothing, or proves with a
// key it lacks, a stale challenge or another peer's, reads only. A reader's
// open that takes no lock is kept as a read that denies no one.
TEST_F(SharedLocksServerTest, WriteAccessIsGrantedOnlyOnAProof) {
  const uint64_t peer = Key(7);
  const SharedLocksServer::Caller caller = FakeCaller(peer);
  const auto send = [&](const std::string& request) {
    std::string sent;
    server_->OnMessage(caller, Parse(request).AsDict(),
                       [&sent](const BencodedDict& reply) { sent = AsText(reply.Serialize()); });
    return sent;
  };
  const std::string refused = Rejected("d1:fd1:si-1073741757eee");
  EXPECT_EQ(send(Locks("f", Masks(2, 7))), refused) << "no proof";
  EXPECT_EQ(send(Locks("f", Versioned(0, 7, true, 9, peer, 5))), refused) << "a lock request";
  const std::function<ByteVector(const ByteVector&)> forged[] = {
      [](const ByteVector&) { return ByteVector(std::string(64, 'Z').data(), 64); },
      [&](const ByteVector&) {
        return SharedLocksServer::WriteProofMessage(
            FakeShareId(), ByteVector(std::string(32, '0').data(), 32), peer);
      },
      [&](const ByteVector& message) {
        ByteVector other = message;
        other.back() ^= 1;  // another peer's owner key
        return other;
      },
  };
  for (const auto& sign : forged) {
    EXPECT_FALSE(ProveWriter(*server_, caller, sign, FakeShareId()));
    EXPECT_EQ(send(Locks("f", Masks(2, 7))), refused);
  }
  // A proof without a challenge, and a right one sent a second time.
  EXPECT_EQ(send("d1:c5:prove5:proof3:abce"),
            "d1:c5:prove7:grantedi0e20:server_startup_tokeni" + Token() + "ee");
  EXPECT_TRUE(log_.Contains("refused a write proof that does not hold"));
  EXPECT_EQ(Send(Key(1), Locks("w", "d1:ai6e1:ii1e1:si0ee")), Accepted());
  EXPECT_EQ(Node("w")->FindOpen(Key(1))->share, 0u) << "a writer's masks stand";
  EXPECT_EQ(send(Locks("r", "d1:ai6e1:ii1e1:si0ee")), Accepted());
  EXPECT_EQ(Node("r")->FindOpen(peer)->access, 1u);
  EXPECT_EQ(Node("r")->FindOpen(peer)->share, 7u);
  EXPECT_EQ(Send(Key(1), Locks("r", Masks(2, 7))), Accepted()) << "the reader denies no one";

  ASSERT_TRUE(ProveFakeWriter(*server_, peer));
  EXPECT_EQ(send(Locks("f", Masks(2, 7))), Accepted());
  EXPECT_EQ(Node("f")->GetLockOwner(), peer);
}

// Once a connection proved it writes for a peer id, another connection
// announcing the same id is someone else: it can neither close, replace nor
// (by a new startup token) drop the writer's opens, nor add names.
TEST_F(SharedLocksServerTest, AnIdOfAProvenWriterGivesAnotherConnectionNothing) {
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  SharedLocksServer::Caller impostor = FakeCaller(Key(1), "10.0.0.9");
  impostor.connection = 99;
  const auto send = [&](const std::string& request) {
    std::string sent;
    server_->OnMessage(impostor, Parse(request).AsDict(),
                       [&sent](const BencodedDict& reply) { sent = AsText(reply.Serialize()); });
    return sent;
  };
  const std::string refused = Rejected("d1:fd1:si-1073741757eee");
  EXPECT_EQ(send(Locks("f", Masks(0, 7))), refused) << "a close";
  EXPECT_EQ(send(Locks("f", Masks(1, 1), 6)), refused) << "a new token and masks";
  send("d1:c10:user_names5:usersld6:domain1:D4:name3:Eve3:sid3:S-9eee");
  EXPECT_EQ(server_->FindResolvedUser("S-9", Key(1)), nullptr);
  ASSERT_NE(Node("f"), nullptr);
  EXPECT_EQ(Node("f")->FindOpen(Key(1))->access, 2u);
  EXPECT_EQ(Node("f")->GetLockOwner(), Key(1));
  // The writer's connection goes: the id is still the writer's while it
  // holds anything, until a connection proves it again.
  server_->OnConnectionClosed(FakeCaller(Key(1)).connection);
  EXPECT_EQ(send(Locks("f", Masks(0, 7))), refused);
  EXPECT_TRUE(ProveWriter(
      *server_, impostor, [](const ByteVector& m) { return m; }, FakeShareId()));
  EXPECT_EQ(send(Locks("f", Masks(0, 7))), Accepted()) << "proven, it is the writer";
}

// Bulk "locks" requests of count read opens under the caller's own names.
class SharedLocksServerBoundsTest : public SharedLocksServerTest {
 protected:
  bool Fill(const SharedLocksServer::Caller& caller, size_t count) {
    std::string files;
    for (size_t i = 0; i < count; ++i) {
      char name[40];
      snprintf(name, sizeof(name), "p%016llx-%06zu", static_cast<unsigned long long>(caller.owner),
               i);
      files += std::to_string(strlen(name)) + ":" + name + Masks(1, 7);
    }
    std::string sent;
    server_->OnMessage(caller, Parse("d1:c5:locks1:nd" + files + "e13:startup_tokeni5ee").AsDict(),
                       [&sent](const BencodedDict& reply) { sent = AsText(reply.Serialize()); });
    return sent.find("8:rejected") == std::string::npos;
  }
};

// Readers at a proven writer's address (one host, or one NAT) hold at most
// their share of the address's bound: the writer still opens as much as a
// peer may, and locks.
TEST_F(SharedLocksServerBoundsTest, ReadersAtAProvenWritersAddressLeaveItsRoom) {
  const size_t perPeer = SharedLocksServer::kMaxHeldPerPeer;
  const SharedLocksServer::Caller writer = FakeCaller(Key(1));
  ASSERT_TRUE(ProveWriter(
      *server_, writer, [](const ByteVector& m) { return m; }, FakeShareId()));
  for (const uint64_t reader : {Key(2), Key(3)}) Fill(FakeCaller(reader, writer.address), perPeer);
  EXPECT_EQ(server_->GetTree().GetHoldings().HeldAt(writer.address).items,
            SharedLocksServer::kMaxHeldPerAddress / 2);
  EXPECT_TRUE(log_.Contains("the readers' share of its address holds as many"));
  EXPECT_TRUE(Fill(writer, perPeer - 1));
  EXPECT_EQ(Send(Key(1), Locks("w", Masks(2, 7))), Accepted());
  ASSERT_NE(Node("w"), nullptr);
  EXPECT_EQ(Node("w")->GetLockOwner(), Key(1));
}

// What the server holds is bounded per peer id, per address and in all, in
// records and in bytes: fresh ids from one address meet the address's
// readers' share, fresh addresses the server's; each refusal is counted on
// one throttled line, and what was refused left nothing behind.
TEST_F(SharedLocksServerBoundsTest, FreshIdsAndAddressesMeetTheBoundsOfAddressAndServer) {
  const size_t perPeer = SharedLocksServer::kMaxHeldPerPeer;
  // One address: half its bound, the readers' share, then refused.
  const size_t perAddress = SharedLocksServer::kMaxHeldPerAddress / 2 / perPeer;
  for (uint64_t n = 1; n <= perAddress; ++n) EXPECT_TRUE(Fill(FakeCaller(n << 8), perPeer));
  EXPECT_EQ(server_->GetRefusedOverBound(), 0u);
  EXPECT_FALSE(Fill(FakeCaller((perAddress + 1) << 8), 1));
  EXPECT_TRUE(log_.Contains("the readers' share of its address holds as many"));
  // Readers of fresh addresses: up to half the server, their share.
  const size_t readersShare = SharedLocksServer::kMaxHeldInAll / 2;
  uint64_t address = 1;
  while (
      Fill(FakeCaller((perAddress + address) << 8, "10.0.0." + std::to_string(address)), perPeer))
    ASSERT_LT(++address, 10u);
  EXPECT_EQ(server_->GetTree().GetHoldings().total.items, readersShare);
  EXPECT_FALSE(Fill(FakeCaller((perAddress + 20) << 8, "10.0.0.20"), 1));
  // Proven writers of fresh addresses: the rest, up to the server's bound in
  // all, which refuses the next one.
  uint64_t n = perAddress + 30;
  const auto writer = [&] {
    SharedLocksServer::Caller caller = FakeCaller(n << 8, "10.0.1." + std::to_string(n));
    ++n;
    EXPECT_TRUE(ProveWriter(
        *server_, caller, [](const ByteVector& m) { return m; }, FakeShareId()));
    return caller;
  };
  while (server_->GetTree().GetHoldings().total.items < SharedLocksServer::kMaxHeldInAll) {
    const size_t left =
        SharedLocksServer::kMaxHeldInAll - server_->GetTree().GetHoldings().total.items;
    EXPECT_TRUE(Fill(writer(), std::min(perPeer, left)));
  }
  const uint64_t refused = server_->GetRefusedOverBound();
  EXPECT_FALSE(Fill(writer(), 1));
  EXPECT_EQ(server_->GetRefusedOverBound(), refused + 1);
  EXPECT_EQ(server_->GetTree().GetHoldings().total.items, SharedLocksServer::kMaxHeldInAll);
  EXPECT_LE(server_->GetTree().GetHoldings().total.bytes, SharedLocksServer::kMaxBytesInAll);
}

// Readers of many ids and addresses that fill their share leave a proven
// writer its room: its write lock is granted; a reader still is refused.
TEST_F(SharedLocksServerTest, ReadersFillingTheirShareLeaveAProvenWriterRoom) {
  const size_t perPeer = SharedLocksServer::kMaxHeldPerPeer;
  std::string files;
  for (size_t i = 0; i < perPeer; ++i) files += "8:r" + std::to_string(1000000 + i) + Masks(1, 7);
  const std::string many = "d1:c5:locks1:nd" + files + "e13:startup_tokeni5ee";
  for (uint64_t reader = 1; reader <= 6; ++reader) {
    host_.readOnly.insert(Key(100 + reader));
    server_->OnMessage(FakeCaller(Key(100 + reader), "10.0.2." + std::to_string(reader % 3)),
                       Parse(many).AsDict(), [](const BencodedDict&) {});
  }
  EXPECT_EQ(server_->GetTree().GetHoldings().total.items, SharedLocksServer::kMaxHeldInAll / 2);
  EXPECT_EQ(Send(Key(1), Locks("w", Masks(2, 7))), Accepted());
  EXPECT_EQ(Node("w")->GetLockOwner(), Key(1));
  host_.readOnly.insert(Key(200));
  EXPECT_EQ(Send(Key(200), Locks("x", Masks(1, 7))), Rejected("d1:xd1:si-1073741757eee"));
  EXPECT_TRUE(log_.Contains("the readers' share of the server holds as many"));
}

// Names longer than a file system or a user's allow are refused with the
// sharing-violation status and counted on one line; names at the limit
// pass; bytes are bounded per peer even when every name is within limits.
TEST_F(SharedLocksServerTest, OverlongNamesAreRefusedAndNameBytesAreBounded) {
  const std::string refused = "d1:fd1:si-1073741757eee";
  const auto open = [](const std::string& key, const std::string& value) {
    return "d1:ai1e1:si7e" + key + std::to_string(value.size()) + ":" + value + "e";
  };
  const std::string process(SharedLocksServer::kMaxProcessBytes, 'p');
  const std::string user(SharedLocksServer::kMaxUserBytes, 'u');
  EXPECT_EQ(Send(Key(1), Locks("f", open("2:pn", process + "p"))), Rejected(refused));
  EXPECT_EQ(Send(Key(1), Locks("f", open("2:un", user + "u"))), Rejected(refused));
  EXPECT_EQ(Node("f"), nullptr);
  const std::string longName(SharedLocksServer::kMaxComponentBytes + 1, 'n');
  const std::string cut(SharedLocksServer::kMaxComponentBytes, 'n');
  EXPECT_EQ(Send(Key(1), Locks(longName, Masks(1, 7))),
            Rejected("d255:" + cut + "d1:si-1073741757eee"));
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += cut + "/";
  EXPECT_NE(Send(Key(1), Locks(deep + "f", Masks(1, 7))).find("8:rejected"), std::string::npos);
  EXPECT_EQ(server_->GetTree().GetRoot().GetChildren().size(), 0u);
  Send(Key(1), "d1:c10:user_names5:usersld6:domain1:D4:name" + std::to_string(user.size() + 1) +
                   ":" + user + "u3:sid3:S-1eee");
  EXPECT_EQ(server_->FindResolvedUser("S-1", Key(1)), nullptr);
  EXPECT_EQ(server_->GetRefusedTooLong(), 5u);
  // One throttled line: a second may start within the refusals.
  EXPECT_GE(log_.CountContaining("longer than any real one"), 1u);
  EXPECT_LE(log_.CountContaining("longer than any real one"), 2u);

  EXPECT_EQ(Send(Key(1), Locks("f", open("2:pn", process))), Accepted());
  // Every name within limits, yet their bytes meet the peer's bound.
  const std::string both = "d1:ai1e1:si7e2:pn" + std::to_string(process.size()) + ":" + process +
                           "2:un" + std::to_string(user.size()) + ":" + user + "e";
  size_t accepted = 0;
  for (size_t i = 0; i < 20000 && server_->GetRefusedOverBound() == 0; ++i) {
    if (Send(Key(2), Locks(cut.substr(0, 200) + std::to_string(i), both)) == Accepted()) {
      ++accepted;
    }
  }
  EXPECT_GT(server_->GetRefusedOverBound(), 0u);
  EXPECT_LT(accepted, SharedLocksServer::kMaxHeldPerPeer);
  EXPECT_LE(server_->GetTree().GetHoldings().HeldBy(Key(2)).bytes,
            SharedLocksServer::kMaxBytesPerPeer);
}

// The opens of a peer whose connections all went end after the grace, as
// time-outs do; a peer that comes back within it keeps them, and a waiting
// lock stays for its version.
TEST_F(SharedLocksServerTest, OpensOfAPeerWithoutConnectionGoAfterTheGrace) {
  EXPECT_EQ(Send(Key(1), Locks("a", Masks(1, 7))), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("b", Masks(2, 7))), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("w", Masks(2, 7))), Accepted());
  EXPECT_EQ(Send(Key(2), Locks("w", Versioned(0, 7, true, 200, Key(2), 20))), Accepted());
  ASSERT_EQ(Node("w")->GetLockOwner(), Key(2));
  server_->OnConnectionClosed(FakeCaller(Key(1)).connection);
  server_->OnConnectionClosed(FakeCaller(Key(2)).connection);
  clock_.Advance(SharedLocksServer::kConnectionlessGraceSeconds - 1);
  server_->OnTick();
  EXPECT_NE(Node("a"), nullptr);
  // Key(1) comes back on a new connection and proves itself there.
  SharedLocksServer::Caller again = FakeCaller(Key(1));
  again.connection = 77;
  EXPECT_TRUE(ProveWriter(
      *server_, again, [](const ByteVector& m) { return m; }, FakeShareId()));
  clock_.Advance(1);
  server_->OnTick();
  host_.RunCoreQueue();
  ASSERT_NE(Node("a"), nullptr);
  EXPECT_NE(Node("a")->FindOpen(Key(1)), nullptr);
  ASSERT_NE(Node("b"), nullptr);
  EXPECT_TRUE(Node("b")->GetOpens().empty()) << "the silent peer's open went";
  EXPECT_EQ(Node("b")->GetLockOwner(), 0u);
  ASSERT_NE(Node("w"), nullptr);
  EXPECT_EQ(Node("w")->GetLockOwner(), Key(2)) << "its waiting lock stays";
  ASSERT_EQ(host_.revoked.size(), 1u);
  EXPECT_EQ(host_.revoked[0].path, "b");
  EXPECT_TRUE(host_.revoked[0].byTimeout);
}

// A departed writer's grace counts only the connections that proved it: a
// reader announcing its id and speaking every 20 s keeps nothing, and once
// the grace is over another proven writer gets the file.
TEST_F(SharedLocksServerTest, AnImpostorSpeakingForADepartedWriterKeepsNothingPastTheGrace) {
  EXPECT_EQ(Send(Key(1), Locks("f", Masks(2, 7))), Accepted());
  ASSERT_EQ(Node("f")->GetLockOwner(), Key(1));
  SharedLocksServer::Caller impostor = FakeCaller(Key(1), "10.0.0.9");
  impostor.connection = 99;
  const auto speak = [&] {
    server_->OnMessage(impostor, Parse("d1:c4:roote").AsDict(), [](const BencodedDict&) {});
  };
  speak();
  server_->OnConnectionClosed(FakeCaller(Key(1)).connection);
  for (int64_t waited = 0; waited <= SharedLocksServer::kConnectionlessGraceSeconds; waited += 20) {
    clock_.Advance(20);
    speak();
    server_->OnTick();
    host_.RunCoreQueue();
  }
  ASSERT_NE(Node("f"), nullptr);
  EXPECT_EQ(Node("f")->FindOpen(Key(1)), nullptr);
  EXPECT_EQ(Node("f")->GetLockOwner(), 0u);
  EXPECT_EQ(Send(Key(2), Locks("f", Masks(2, 7))), Accepted());
  EXPECT_EQ(Node("f")->GetLockOwner(), Key(2));
}

// Answers that list a large node's children cost the message thread in
// proportion: the readers of one address asking again and again are
// answered busy past their budget a second, counted on one line, while a
// proven writer is answered, and so are they again a second later.
TEST_F(SharedLocksServerTest, LargeNodeAnswersAreBoundedPerPartyAndSecond) {
  const size_t children = SharedLocksServer::kMaxHeldPerPeer;
  std::string files;
  for (size_t i = 0; i < children; ++i) files += "8:f" + std::to_string(1000000 + i) + Masks(1, 7);
  for (const uint64_t reader : {Key(7), Key(8)}) host_.readOnly.insert(reader);
  const SharedLocksServer::Caller readers[] = {FakeCaller(Key(7), "10.0.3.1"),
                                               FakeCaller(Key(8), "10.0.3.1")};
  server_->OnMessage(readers[0],
                     Parse("d1:c5:locks1:nd1:dd1:nd" + files + "eee13:startup_tokeni5ee").AsDict(),
                     [](const BencodedDict&) {});
  ASSERT_NE(Node("d"), nullptr);
  ASSERT_EQ(Node("d")->GetChildren().size(), children);
  const std::string getNodes = "d1:c9:get_nodes1:p1:de";
  const auto ask = [&](const SharedLocksServer::Caller& caller) {
    std::string sent;
    server_->OnMessage(caller, Parse(getNodes).AsDict(),
                       [&sent](const BencodedDict& reply) { sent = AsText(reply.Serialize()); });
    return sent.find("5:errori2e") == std::string::npos;
  };
  size_t answered = 0;
  constexpr size_t kAsked = 200;
  // Fresh ids of the same address share its budget.
  for (size_t i = 0; i < kAsked; ++i) answered += ask(readers[i % 2]);
  const size_t budget = SharedLocksServer::kNodesPerSecond / (children + 1) + 1;
  EXPECT_GE(answered, 1u);
  EXPECT_LE(answered, budget);
  EXPECT_EQ(server_->GetRefusedBusy(), kAsked - answered);
  EXPECT_EQ(log_.CountContaining("asks for more nodes a second than it may"), 1u);
  // A proven writer has a budget of its own.
  EXPECT_EQ(Send(Key(1), "d1:c4:root1:h0:e").find("5:errori2e"), std::string::npos);
  EXPECT_EQ(Send(Key(1), getNodes).find("5:errori2e"), std::string::npos);
  clock_.Advance(1);
  EXPECT_TRUE(ask(readers[0]));
}

// Readers of ever more addresses add nothing to what large answers may cost
// the thread in a second: together they are answered busy past one budget,
// while a proven writer is answered all the same.
TEST_F(SharedLocksServerTest, ReadersOfManyAddressesShareOneNodesBudget) {
  const size_t children = SharedLocksServer::kMaxHeldPerPeer;
  std::string files;
  for (size_t i = 0; i < children; ++i) files += "8:f" + std::to_string(1000000 + i) + Masks(1, 7);
  host_.readOnly.insert(Key(7));
  server_->OnMessage(FakeCaller(Key(7), "10.0.4.1"),
                     Parse("d1:c5:locks1:nd1:dd1:nd" + files + "eee13:startup_tokeni5ee").AsDict(),
                     [](const BencodedDict&) {});
  ASSERT_EQ(Node("d")->GetChildren().size(), children);
  size_t answered = 0;
  constexpr uint64_t kAddresses = 300;
  for (uint64_t a = 1; a <= kAddresses; ++a) {
    const SharedLocksServer::Caller reader = FakeCaller(
        (0x10000 + a) << 8, "10.1." + std::to_string(a / 256) + "." + std::to_string(a % 256));
    host_.readOnly.insert(reader.owner);
    std::string sent;
    server_->OnMessage(reader, Parse("d1:c9:get_nodes1:p1:de").AsDict(),
                       [&sent](const BencodedDict& reply) { sent = AsText(reply.Serialize()); });
    answered += sent.find("5:errori2e") == std::string::npos;
  }
  EXPECT_GE(answered, 1u);
  EXPECT_LE(answered, SharedLocksServer::kReadersNodesPerSecond / (children + 1) + 1);
  EXPECT_EQ(server_->GetRefusedBusy(), kAddresses - answered);
  EXPECT_EQ(Send(Key(1), "d1:c9:get_nodes1:p1:de").find("5:errori2e"), std::string::npos);
}

// Requests take turns: while one reader's answer listing 20,000 children is
// built a slice a turn and readers of two addresses send bursts, a proven
// writer's request waits at most one turn, in which every other party got
// one request or one slice. A burst past its party's bound is dropped and
// counted on one line; the long answer comes whole, in name order, without
// a child that went while it was built.
TEST_F(SharedLocksServerTest, EachPartyIsServedOneRequestOrSliceATurn) {
  const size_t children = SharedLocksServer::kMaxHeldPerPeer;
  std::string files;
  for (size_t i = 0; i < children; ++i) files += "8:f" + std::to_string(1000000 + i) + Masks(1, 7);
  for (const uint64_t reader : {Key(7), Key(8)}) host_.readOnly.insert(reader);
  const SharedLocksServer::Caller large = FakeCaller(Key(7), "10.0.5.1");
  const SharedLocksServer::Caller other = FakeCaller(Key(8), "10.0.5.2");
  server_->OnMessage(large,
                     Parse("d1:c5:locks1:nd1:dd1:nd" + files + "eee13:startup_tokeni5ee").AsDict(),
                     [](const BencodedDict&) {});
  ASSERT_EQ(Node("d")->GetChildren().size(), children);
  ASSERT_EQ(Send(Key(1), Locks("w", Masks(1, 7))), Accepted());

  // Who was answered, in order.
  std::vector<std::pair<uint64_t, std::string>> answers;
  const auto ask = [&](const SharedLocksServer::Caller& caller, const std::string& request) {
    server_->OnMessage(caller, Parse(request).AsDict(),
                       [&answers, owner = caller.owner](const BencodedDict& r) {
                         answers.emplace_back(owner, AsText(r.Serialize()));
                       });
  };
  host_.holdTurns = true;
  ask(large, "d1:c9:get_nodes1:p1:de");
  constexpr size_t kBurst = 2 * SharedLocksServer::kMaxWaitingPerParty;
  for (size_t i = 0; i < kBurst; ++i) {
    ask(large, "d1:c9:get_nodes1:p1:de");
    ask(other, "d1:c4:roote");
  }
  // The first of the burst was under way; each party keeps its bound.
  EXPECT_EQ(server_->GetDroppedWaiting(),
            2 * kBurst - 2 * SharedLocksServer::kMaxWaitingPerParty + 1);
  EXPECT_EQ(log_.CountContaining("its party waits for as many answers as it may"), 1u);
  ask(FakeCaller(Key(1)), Locks("w", Masks(1, 7)));
  // A child the answer has not reached yet goes meanwhile.
  const std::string gone = "f" + std::to_string(1000000 + children - 1);
  EXPECT_EQ(server_->ForceRevoke({"d", gone}, 0), SharedLocksServer::kOk);
  const size_t before = answers.size();
  ASSERT_EQ(host_.RunTurns(), 1u);
  // One turn: the writer, and one root answer of the other reader.
  ASSERT_EQ(answers.size(), before + 2);
  std::set<uint64_t> served{answers[before].first, answers[before + 1].first};
  EXPECT_EQ(served, (std::set<uint64_t>{Key(1), Key(8)}));
  for (const auto& [owner, reply] : answers) {
    EXPECT_NE(owner, Key(7)) << "the long answer is built across turns";
    if (owner == Key(1)) {
      EXPECT_EQ(reply, Accepted());
    }
  }

  // The long answer, whole and in order, once its slices are done: one
  // came in the turn it started, one in the turn above.
  size_t turns = 2;
  while (std::none_of(answers.begin(), answers.end(),
                      [](const auto& answer) { return answer.first == Key(7); }) &&
         host_.RunTurns() == 1) {
    ++turns;
  }
  EXPECT_GE(turns, children / SharedLocksServer::kNodesPerSlice);
  const auto first = std::find_if(answers.begin(), answers.end(),
                                  [](const auto& answer) { return answer.first == Key(7); });
  ASSERT_NE(first, answers.end());
  const BencEntity listed = Parse(first->second);
  const BencEntity* nodes = listed.Find("n");
  ASSERT_TRUE(nodes != nullptr && nodes->IsDict());
  EXPECT_EQ(nodes->GetMapUnchecked().size(), children - 1);
  size_t i = 0;
  for (const auto& [name, entry] : nodes->GetMapUnchecked()) {
    ASSERT_EQ(name, "f" + std::to_string(1000000 + i++));
    ASSERT_EQ(entry.AsDict().GetBytes("h"), Node("d/" + name)->GetChildrenHash()) << name;
  }
  EXPECT_EQ(listed.AsDict().GetString("p"), "d");
  while (host_.RunTurns() != 0) {
  }
  EXPECT_EQ(server_->GetDroppedWaiting(),
            2 * kBurst - 2 * SharedLocksServer::kMaxWaitingPerParty + 1);
}

// Readers of more addresses than the readers' budget in all answers a
// second, each sending a burst of "get_nodes" a second for a folder whose
// answer costs just over half its address's budget, the bursts coming at
// the same or at different points of the second: over simulated seconds
// each address is answered about as often as the others and no more than
// its budget pays for, and each answer is logged once.
TEST_F(SharedLocksServerTest, ReadersPastTheBudgetInAllAreAnsweredInTurnAndNoFasterThanTheirs) {
  const size_t children = SharedLocksServer::kNodesPerSecond / 2;
  std::string files;
  for (size_t i = 0; i < children; ++i) files += "8:f" + std::to_string(1000000 + i) + Masks(1, 7);
  host_.readOnly.insert(Key(20));
  server_->OnMessage(FakeCaller(Key(20), "10.0.6.1"),
                     Parse("d1:c5:locks1:nd1:dd1:nd" + files + "eee13:startup_tokeni5ee").AsDict(),
                     [](const BencodedDict&) {});
  ASSERT_EQ(Node("d")->GetChildren().size(), children);
  // An address's budget pays one answer a second, the readers' in all
  // seven: two addresses more ask.
  const size_t cost = children + 1;
  const size_t answersInAll = SharedLocksServer::kReadersNodesPerSecond / cost;
  constexpr size_t kReaders = 9;
  ASSERT_EQ(SharedLocksServer::kNodesPerSecond / cost, 1u);
  ASSERT_LT(answersInAll, kReaders);
  constexpr size_t kBurst = 50;
  constexpr int64_t kSeconds = 6;
  const struct {
    size_t turnsPerSecond;
    // The turn of the second each reader's burst arrives at.
    size_t phase[kReaders];
  } runs[] = {
      {200, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {120, {90, 80, 70, 60, 50, 40, 30, 10, 0}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(testing::Message() << run.turnsPerSecond << " turns a second, bursts at "
                                    << testing::PrintToString(run.phase));
    // Every budget whole at the start.
    clock_.Advance(10);
    log_.Clear();
    host_.holdTurns = true;
    std::vector<SharedLocksServer::Caller> readers;
    std::map<uint64_t, size_t> answered;
    for (size_t r = 0; r < kReaders; ++r) {
      readers.push_back(
          FakeCaller(Key(static_cast<uint8_t>(30 + r)), "10.0.7." + std::to_string(r + 1)));
      host_.readOnly.insert(readers.back().owner);
    }
    for (int64_t second = 0; second < kSeconds; ++second) {
      for (size_t turn = 0; turn < run.turnsPerSecond; ++turn) {
        for (size_t r = 0; r < kReaders; ++r) {
          if (run.phase[r] != turn) continue;
          for (size_t i = 0; i < kBurst; ++i) {
            server_->OnMessage(readers[r], Parse("d1:c9:get_nodes1:p1:de").AsDict(),
                               [&, owner = readers[r].owner](const BencodedDict& reply) {
                                 const BencEntity* nodes = reply.Find("n");
                                 if (nodes != nullptr && nodes->IsDict() &&
                                     nodes->GetMapUnchecked().size() == children) {
                                   ++answered[owner];
                                 }
                               });
          }
        }
        host_.RunTurns();
      }
      clock_.Advance(1);
    }
    while (host_.RunTurns() != 0) {
    }
    size_t fewest = SIZE_MAX;
    size_t most = 0;
    size_t logged = 0;
    for (const SharedLocksServer::Caller& reader : readers) {
      const size_t count = answered[reader.owner];
      fewest = std::min(fewest, count);
      most = std::max(most, count);
      // A whole budget at the start, then one a second.
      EXPECT_LE(count, static_cast<size_t>(kSeconds) + 1) << reader.address;
      logged += count;
    }
    // Each address waits its turn, none is left out.
    EXPECT_GE(fewest, static_cast<size_t>(kSeconds) * answersInAll / kReaders - 1);
    EXPECT_LE(most - fewest, 2u);
    EXPECT_EQ(log_.CountContaining("]: sending nodes for 'd'"), logged);
    for (const SharedLocksServer::Caller& reader : readers) {
      server_->OnConnectionClosed(reader.connection);
    }
  }
}

// Readers of many addresses filling what may wait leave a proven writer's
// request room: together they wait for at most half of all.
TEST_F(SharedLocksServerTest, ReadersWaitingFromManyAddressesLeaveAProvenWriterRoom) {
  ASSERT_EQ(Send(Key(1), Locks("w", Masks(1, 7))), Accepted());
  host_.readOnly.insert(Key(7));
  host_.holdTurns = true;
  size_t answered = 0;
  const auto count = [&answered](const BencodedDict&) { ++answered; };
  const size_t perParty = SharedLocksServer::kMaxWaitingPerParty;
  // More than fill all that may wait.
  const size_t addresses = SharedLocksServer::kMaxWaitingInAll / perParty + 1;
  for (size_t a = 0; a < addresses; ++a) {
    SharedLocksServer::Caller reader = FakeCaller(Key(7), "10.2.0." + std::to_string(a));
    reader.connection = 1000 + a;
    for (size_t i = 0; i < perParty; ++i) {
      server_->OnMessage(reader, Parse("d1:c4:roote").AsDict(), count);
    }
  }
  // The first was answered at once; half of all wait.
  EXPECT_EQ(answered, 1u);
  EXPECT_EQ(server_->GetDroppedWaiting(),
            addresses * perParty - 1 - SharedLocksServer::kMaxWaitingInAll / 2);
  EXPECT_EQ(log_.CountContaining("the readers together wait for as many answers as they may"), 1u);
  std::string written;
  server_->OnMessage(
      FakeCaller(Key(1)), Parse(Locks("w", Masks(1, 7))).AsDict(),
      [&written](const BencodedDict& reply) { written = AsText(reply.Serialize()); });
  host_.RunTurns();
  EXPECT_EQ(written, Accepted());
  while (host_.RunTurns() != 0) {
  }
  EXPECT_EQ(answered, 1 + SharedLocksServer::kMaxWaitingInAll / 2);
}

// A reader's "locks" request of thousands of names is served in slices: a
// proven writer's request that comes behind it is answered in the next turn,
// and the reader's reply, sent once every slice is done, is that of the whole
// request: its refusals across slices and folders, every open it asked for.
TEST_F(SharedLocksServerTest, ALargeLocksRequestIsServedInSlicesBehindAWritersRequest) {
  ASSERT_EQ(Send(Key(1), Locks("w", Masks(1, 7))), Accepted());
  host_.readOnly.insert(Key(7));
  const size_t slice = SharedLocksServer::kLocksNamesPerSlice;
  const struct {
    const char* folder;
    size_t files;
  } folders[] = {{"d", 2 * slice + 5}, {"e", slice + 3}};
  std::string tree;
  std::string refused;
  std::vector<std::string> opened;
  for (const auto& folder : folders) {
    std::string files;
    std::string refusedHere;
    for (size_t i = 0; i < folder.files; ++i) {
      const std::string name = "f" + std::to_string(1000000 + i);
      // Masks no access has, one in each slice or so.
      const bool bad = i % 397 == 0;
      files += "8:" + name + (bad ? Masks(8, 7) : Masks(1, 7));
      if (bad) {
        refusedHere += "8:" + name + "d1:si-1073741757ee";
      } else {
        opened.push_back(std::string(folder.folder) + "/" + name);
      }
    }
    tree += std::string("1:") + folder.folder + "d1:nd" + files + "ee";
    refused += std::string("1:") + folder.folder + "d" + refusedHere + "e";
  }
  const std::string request = "d1:c5:locks1:nd" + tree + "e13:startup_tokeni5ee";
  std::vector<std::pair<uint64_t, std::string>> answers;
  const auto ask = [&](uint64_t owner, const std::string& text) {
    server_->OnMessage(FakeCaller(owner), Parse(text).AsDict(),
                       [&answers, owner](const BencodedDict& r) {
                         answers.emplace_back(owner, AsText(r.Serialize()));
                       });
  };
  host_.holdTurns = true;
  ask(Key(7), request);
  ask(Key(1), Locks("w2", Masks(1, 7)));
  ASSERT_EQ(host_.RunTurns(), 1u);
  ASSERT_EQ(answers.size(), 1u) << "the reader's request is under way";
  EXPECT_EQ(answers[0], std::make_pair(Key(1), Accepted()));
  size_t turns = 2;
  while (answers.size() == 1 && host_.RunTurns() == 1) ++turns;
  const size_t names = 2 + folders[0].files + folders[1].files;
  EXPECT_GE(turns, (names + slice - 1) / slice);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::make_pair(Key(7), Rejected("d" + refused + "e")));
  for (const std::string& path : opened) {
    const SLNode* node = Node(path);
    ASSERT_NE(node, nullptr) << path;
    EXPECT_NE(node->FindOpen(Key(7)), nullptr) << path;
  }
}

// A connection is read no further while its requests wait for their turns
// or its party owes more request bytes than a turn pays off, and is let go
// once neither holds; the readers of fresh addresses owe together, a proven
// writer beside them owes alone.
TEST_F(SharedLocksServerTest, AConnectionIsReadNoFurtherWhileItsRequestsWaitOrItsPartyOwes) {
  const size_t budget = SharedLocksServer::kReadBytesPerTurn;
  // A request of one name made as large as wanted by a key nobody reads.
  const auto padded = [](size_t bytes) {
    return "d1:c5:locks1:nd1:f" + Masks(1, 7) + "e13:startup_tokeni5e1:z" + std::to_string(bytes) +
           ":" + std::string(bytes, 'x') + "e";
  };
  std::string files;
  for (size_t i = 0; i < 2 * SharedLocksServer::kLocksNamesPerSlice + 5; ++i) {
    files += "8:f" + std::to_string(1000000 + i) + Masks(1, 7);
  }
  const std::string sliced = "d1:c5:locks1:nd1:dd1:nd" + files + "eee13:startup_tokeni5ee";
  std::map<uint64_t, std::vector<bool>> holds;
  std::map<uint64_t, size_t> answered;
  size_t turn = 0;
  const auto ask = [&](uint64_t owner, const std::string& address, const std::string& text) {
    SharedLocksServer::Caller caller = FakeCaller(owner, address);
    caller.holdReading = [&holds, owner](bool hold) { holds[owner].push_back(hold); };
    server_->OnMessage(caller, Parse(text).AsDict(),
                       [&answered, &turn, owner](const BencodedDict&) { answered[owner] = turn; });
  };
  // The turns until every connection is let go; the turn each was.
  const auto run = [&] {
    std::map<uint64_t, size_t> letGo;
    for (turn = 1; turn < 100 && host_.RunTurns() != 0; ++turn) {
      for (const auto& [owner, calls] : holds) {
        if (!calls.empty() && !calls.back()) letGo.try_emplace(owner, turn);
      }
    }
    return letGo;
  };
  const uint64_t writer = Key(1);
  ASSERT_TRUE(ProveFakeWriter(*server_, writer));
  host_.holdTurns = true;
  const struct {
    const char* what;
    std::string request;
    // 0: never held; else the turn it is let go at (-1: that of its answer).
    int letGoAt;
  } cases[] = {
      {"a small request served at once", Locks("a", Masks(1, 7)), 0},
      {"a request served in slices", sliced, -1},
      {"a request of five turns' bytes", padded(5 * budget - 4096), 3},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    holds.clear();
    answered.clear();
    host_.readOnly.insert(Key(7));
    ask(Key(7), "10.0.6.1", each.request);
    const std::map<uint64_t, size_t> letGo = run();
    if (each.letGoAt == 0) {
      EXPECT_TRUE(holds.empty());
      continue;
    }
    ASSERT_EQ(holds[Key(7)], (std::vector<bool>{true, false}));
    EXPECT_EQ(letGo.at(Key(7)),
              each.letGoAt < 0 ? answered.at(Key(7)) : static_cast<size_t>(each.letGoAt));
  }

  // Readers of 25 addresses, each owing less than a turn pays off, owe more
  // together: held until the turns paid it; a proven writer only until its
  // request's turn.
  holds.clear();
  const std::string request = padded(budget * 9 / 10);
  for (uint64_t r = 0; r < 25; ++r) {
    host_.readOnly.insert(Key(20 + r));
    ask(Key(20 + r), "10.0.7." + std::to_string(r + 1), request);
  }
  ask(writer, "10.0.8.1", request);
  EXPECT_GE(holds.size(), 20u);
  std::map<uint64_t, size_t> letGo = run();
  EXPECT_EQ(letGo.size(), holds.size());
  EXPECT_EQ(letGo[writer], 1u);
  letGo.erase(writer);
  for (const auto& [owner, calls] : holds) EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  size_t last = 0;
  for (const auto& [owner, at] : letGo) last = std::max(last, at);
  const size_t owed = 25 * (budget * 9 / 10);
  EXPECT_GE(last, owed / SharedLocksServer::kReadersReadBytesPerTurn - 1);

  // A server that goes lets go of what it held.
  holds.clear();
  ask(Key(7), "10.0.6.1", sliced);
  ASSERT_EQ(holds[Key(7)], std::vector<bool>{true});
  server_.reset();
  EXPECT_EQ(holds[Key(7)], (std::vector<bool>{true, false}));
}

// A connection that closes takes its waiting requests with it, and a folder
// that goes while its answer is built is answered as it is then.
TEST_F(SharedLocksServerTest, WaitingRequestsGoWithTheirConnectionOrFolder) {
  const size_t children = 3 * SharedLocksServer::kNodesPerSlice;
  std::string files;
  for (size_t i = 0; i < children; ++i) files += "8:f" + std::to_string(1000000 + i) + Masks(1, 7);
  ASSERT_EQ(Send(Key(1), "d1:c5:locks1:nd1:dd1:nd" + files + "eee13:startup_tokeni5ee"),
            Accepted());
  std::vector<std::string> answers;
  auto alive = std::make_shared<int>(0);
  SharedLocksServer::Caller caller = FakeCaller(Key(1));
  caller.alive = alive;
  host_.holdTurns = true;
  for (int i = 0; i < 3; ++i) {
    server_->OnMessage(
        caller, Parse("d1:c9:get_nodes1:p1:de").AsDict(),
        [&answers](const BencodedDict& r) { answers.push_back(AsText(r.Serialize())); });
  }
  EXPECT_TRUE(answers.empty());
  // The folder goes under the first answer.
  EXPECT_EQ(server_->ForceRevoke({"d"}, 0), SharedLocksServer::kOk);
  for (size_t i = 0; i < children; ++i) {
    server_->ForceRevoke({"d", "f" + std::to_string(1000000 + i)}, 0);
  }
  ASSERT_EQ(Node("d"), nullptr);
  host_.RunTurns();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "d1:c5:nodes5:errori1e1:p1:d20:server_startup_tokeni" + Token() + "ee");
  // The connection goes: the rest are never answered.
  alive.reset();
  while (host_.RunTurns() != 0) {
  }
  EXPECT_EQ(answers.size(), 1u);
}

// A connection that goes without a word (its owner let it go) is forgotten
// at the next tick like a closed one.
TEST_F(SharedLocksServerTest, AConnectionThatWentSilentlyCountsAsClosed) {
  auto alive = std::make_shared<int>(0);
  SharedLocksServer::Caller caller = FakeCaller(Key(3));
  caller.alive = alive;
  server_->OnMessage(caller, Parse(Locks("a", Masks(1, 7))).AsDict(), [](const BencodedDict&) {});
  ASSERT_NE(Node("a"), nullptr);
  alive.reset();
  server_->OnTick();
  clock_.Advance(SharedLocksServer::kConnectionlessGraceSeconds);
  server_->OnTick();
  EXPECT_EQ(Node("a"), nullptr);
}

}  // namespace

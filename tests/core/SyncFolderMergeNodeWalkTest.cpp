#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "MergeWalkFixture.h"
#include "core/PeerVersion.h"
#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"

namespace {

class SyncFolderMergeNodeWalkTest : public MergeWalkFixture {
 protected:
  SyncFolderMergeNodeWalkTest() : log_(LogCategory::kMergeController | 0x80000000u) {}

  // The master with its walk started: "/" pending, the "get_nodes" written.
  BencEntity StartWalk(PeerVersion remote) {
    master_.peer->SetPeerVersion(remote);
    master_.RootHash();
    master_.Make(true);
    BencEntity out(BENC_DICT);
    master_.merge->RequestRootNodes(out.AsDict());
    return out;
  }
  // A "nodes" answer for "/" with the given children (name to hash).
  static BencEntity RootNodes(const std::vector<std::pair<std::string, ByteVector>>& children) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", "nodes");
    BencEntity* node = message.AsDict().InsertDict("nodes")->AsDict().InsertDict("/");
    node->AsDict().InsertByteVector("file", Zeros());
    node->AsDict().InsertInt("offset", 0);
    BencEntity* list = node->AsDict().InsertDict("children");
    for (const auto& [name, hash] : children) list->AsDict().InsertByteVector(name, hash);
    return message;
  }
  static ByteVector Zeros() {
    ByteVector zeros;
    zeros.resize(32, 0);
    return zeros;
  }
  static std::vector<std::string> Strings(const BencEntity* list) {
    std::vector<std::string> texts;
    if (list == nullptr || !list->IsList()) return texts;
    for (const BencEntity& element : list->GetVectorUnchecked()) {
      texts.push_back(element.IsDict()
                          ? "{" + element.AsDict().GetString("path") + " from " +
                                std::to_string(element.AsDict().GetInt("from", 0)) + "}"
                          : element.GetString());
    }
    return texts;
  }

  LogCapture log_;
};

}  // namespace

// A folder of 25,000 children goes in three parts (10,000 each by default);
// the master asks on from where each part stopped, takes the node in once
// complete and then requests the slave-only children.
TEST_F(SyncFolderMergeNodeWalkTest, ALargeFolderComesInPartsAndIsTakenInOnceComplete) {
  SetBoth(TransferSettings::kMergeFull, "1");
  Put(master_, "big", 0, 100, 1);
  for (int i = 0; i < 25000; ++i) Put(slave_, "big/f" + std::to_string(i), 'f', 100, 10 + i);
  Merge(false, 13);

  std::vector<std::string> parts;
  std::vector<std::string> asked;
  for (const BencEntity& message : messages_) {
    const std::string name = Name(message);
    if (name == "get_nodes") {
      for (const std::string& path : Strings(message.AsDict().Find("paths"))) {
        asked.push_back(path);
      }
    }
    const BencEntity* nodes = message.AsDict().Find("nodes");
    if (name != "nodes" || nodes == nullptr) continue;
    const BencEntity* big = nodes->AsDict().Find("/big");
    if (big == nullptr) continue;
    parts.push_back(std::to_string(big->AsDict().GetInt("offset", -1)) + "+" +
                    std::to_string(big->AsDict().Find("children")->GetMapUnchecked().size()) +
                    " more " + std::to_string(big->AsDict().GetInt("more", 0)));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"0+10000 more 15000", "10000+10000 more 5000",
                                             "20000+5000 more 0"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"{/ from 0}", "{/big from 0}", "{/big from 10000}",
                                             "{/big from 20000}"}));
  EXPECT_EQ(log_.CountContaining("processing nodes message for /big (25000/0)"), 1u);
  // The next request asks for the folder itself (its own hash differs) and
  // each slave-only child with its subtree.
  ASSERT_EQ(messages_.size(), 13u);
  const BencEntity& getFiles = messages_.back();
  ASSERT_EQ(Name(getFiles), "get_files");
  const std::vector<std::string> paths = Strings(getFiles.AsDict().Find("paths"));
  ASSERT_EQ(paths.size(), 10000u);
  EXPECT_EQ(paths[0], "/big");
  EXPECT_EQ(paths[1], "/big/f0//");
}

// How the master reads one completed node, by the remote's version: a
// slave-only child is requested with its subtree ("//", "*" up to 1.4), a
// differing or uncalculated child hash is walked into, a child only here is
// sent, and an older peer gets plain path strings.
TEST_F(SyncFolderMergeNodeWalkTest, ACompletedNodeQueuesRequestsWalksAndSends) {
  struct Case {
    PeerVersion version;
    const char* firstRequest;
    const char* nextGetNodes;
    const char* sent;
  };
  const Case cases[] = {
      {PeerVersion(4, 1, 0), "/only-there//", "{/same-name from 0}", "/only-here//"},
      {PeerVersion(1, 5, 0), "/only-there//", "/same-name", "/only-here//"},
      {PeerVersion(1, 4, 9), "/only-there*", "/same-name", "/only-here*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstRequest + std::string(" ") + c.nextGetNodes);
    master_.tree->GetRoot().GetOrCreateChildren();
    if (FindAt(master_, "only-here") == nullptr) {
      Put(master_, "only-here", 'h');
      Put(master_, "same-name/child", 'c');
      Put(master_, "equal", 'e');
    }
    const BencEntity start = StartWalk(c.version);
    EXPECT_EQ(Strings(start.AsDict().Find("paths")).size(), 1u);

    const HashProvider& provider = master_.share->GetHashProvider();
    const ByteVector equal =
        ByteVector(FindAt(master_, "equal")->GetLeafTreeHash(provider).first, 32);
    // The remote "same-name" hashes as still being calculated, which never
    // agrees even with the same bytes here.
    const ByteVector marker = SyncFileEntryTree::GetPendingMarker(32);
    const BencEntity nodes =
        RootNodes({{"only-there", Zeros()}, {"same-name", marker}, {"equal", equal}});
    const SyncFolderMergeController::RequestPtr answer = Deliver(*master_.merge, nodes);
    EXPECT_TRUE(answer->keepGoing);
    ASSERT_EQ(Name(answer->response), "get_files");
    EXPECT_EQ(Strings(answer->response.AsDict().Find("paths")),
              std::vector<std::string>{c.firstRequest});

    // Once the files the slave sends in return end, the local-only child
    // goes out, and when that stream is done the pending node is asked for.
    BencEntity files(BENC_DICT);
    files.AsDict().InsertString("m", "files");
    files.AsDict().InsertList("files");
    const SyncFolderMergeController::RequestPtr sent = Deliver(*master_.merge, files);
    ASSERT_EQ(Name(sent->response), "files");
    EXPECT_EQ(FilePaths(sent->response, master_), std::vector<std::string>{"only-here"});
    EXPECT_EQ(sent->response.AsDict().GetInt("more", 0), 1);
    const SyncFolderMergeController::RequestPtr next =
        Deliver(*master_.merge, Parse("d1:m14:get_files_nexte"));
    ASSERT_EQ(Name(next->response), "get_nodes");
    EXPECT_EQ(Strings(next->response.AsDict().Find("paths")),
              std::vector<std::string>{c.nextGetNodes});
  }
  EXPECT_TRUE(log_.Contains("will send files for /only-here"));
}

// What the master refuses in a "nodes" message: each is a bad message that
// sends nothing, and none is an assertion.
TEST_F(SyncFolderMergeNodeWalkTest, MalformedNodesAreBadMessagesThatSendNothing) {
  Put(master_, "a", 'a');
  const std::string zeros(32, '\0');
  const std::string bad[] = {
      "d1:m5:nodes5:nodesi1ee",                                    // not a dictionary
      "d1:m5:nodes5:nodesd6:/neverd8:childrendeeee",               // never asked for
      "d1:m5:nodes5:nodesd1:/i5eee",                               // node not a dictionary
      "d1:m5:nodes5:nodesd0:d8:childrendeeee",                     // empty path
      "d1:m5:nodes5:nodesd1:/d8:childrend0:32:" + zeros + "eeee",  // empty child name
      "d1:m5:nodes5:nodesd1:/d4:file32:" + zeros + "eee",          // no children
      "d1:m5:nodes5:nodesd1:/d8:childreni1eeee",                   // children not a dictionary
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 40));
    StartWalk(PeerVersion(4, 1, 0));
    const BencEntity message = BencodedDict::FromBytes(text.data(), text.size());
    ASSERT_TRUE(message.IsDict());
    const SyncFolderMergeController::RequestPtr answer = Deliver(*master_.merge, message);
    EXPECT_EQ(master_.merge->GetErrorCode(), SE_MC_INVALID_MESSAGE);
    EXPECT_FALSE(answer->keepGoing);
    EXPECT_EQ(answer->response.AsDict().Find("m"), nullptr);
  }
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
}

// The slave answers what it has and refuses what it cannot: a path it does
// not hold, an element of another type, a start before the first child.
TEST_F(SyncFolderMergeNodeWalkTest, TheSlaveAnswersNodesAndRefusesWhatItCannotFind) {
  Put(slave_, "d/x", 'x');
  Put(slave_, "d/y", 'y');
  slave_.RootHash();
  slave_.Make(false);
  const SyncFolderMergeController::RequestPtr good =
      Deliver(*slave_.merge, Parse("d1:m9:get_nodes5:pathsld4:fromi1e4:path2:/de2:/dee"));
  EXPECT_TRUE(good->keepGoing);
  const BencEntity* fromOne = good->response.AsDict().FindPath("nodes./d");
  ASSERT_NE(fromOne, nullptr);
  EXPECT_EQ(fromOne->AsDict().GetInt("offset", -1), 1);
  EXPECT_EQ(fromOne->AsDict().Find("children")->GetMapUnchecked().size(), 1u);

  const char* refused[] = {"d1:m9:get_nodes5:pathsl5:/nopeee", "d1:m9:get_nodes5:pathsli3eee",
                           "d1:m9:get_nodes5:pathsld4:fromi-1e4:path2:/deee",
                           "d1:m9:get_nodes5:pathsi1ee"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    slave_.Make(false);
    const SyncFolderMergeController::RequestPtr answer = Deliver(*slave_.merge, Parse(text));
    EXPECT_EQ(slave_.merge->GetErrorCode(), SE_MC_INVALID_MESSAGE);
    EXPECT_FALSE(answer->keepGoing);
  }
  EXPECT_TRUE(log_.Contains("Unable to find entry for path \"/nope\""))
      << ::testing::PrintToString(log_.Lines());
}

// Taking in a large node pauses every 8192 steps; a files controller that
// stops during a pause ends the merge there, and the tree is not read again.
TEST_F(SyncFolderMergeNodeWalkTest, ALongNodePausesAndEndsWhenTheFolderStopsMeanwhile) {
  std::vector<std::pair<std::string, ByteVector>> children;
  for (int i = 0; i < 20000; ++i) children.emplace_back("c" + std::to_string(i), Zeros());
  const BencEntity nodes = RootNodes(children);

  StartWalk(PeerVersion(4, 1, 0));
  uint64_t passes = 0;
  const SyncFolderMergeController::RequestPtr whole = DeliverPaced(master_, nodes, &passes);
  EXPECT_EQ(passes, 2u);
  EXPECT_TRUE(whole->keepGoing);
  EXPECT_EQ(Name(whole->response), "get_files");

  StartWalk(PeerVersion(4, 1, 0));
  const SyncFolderMergeController::RequestPtr stopped =
      DeliverPaced(master_, nodes, &passes, [this] { master_.files.reset(); });
  EXPECT_EQ(passes, 1u);
  EXPECT_EQ(master_.merge->GetErrorCode(), SE_MC_HASH_CHANGED_DURING_MERGE);
  EXPECT_FALSE(stopped->keepGoing);
  EXPECT_EQ(stopped->response.AsDict().Find("m"), nullptr);
}

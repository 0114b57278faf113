// The local API's peer methods on two built agents that share one folder:
// curl for the requests, python3 for the replies.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/RunTool.h"
#include "support/SeededFiles.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kPeersSecret = kTestFolderSecret;

std::string PeersApi(const AgentGroup::Member& member, const std::string& query) {
  return RunTool({"curl", "-s", "--max-time", "30",
                  "http://127.0.0.1:" + std::to_string(member.port + 200) + "/api?" + query})
      .output;
}

// python3 runs check with v, the parsed reply, and own, the first extra
// argument; every object lists its keys in byte order.
bool PeersReplyHolds(const std::string& text, const std::string& check,
                     const std::string& extra = "") {
  const std::string script =
      "import base64, json, struct, sys\n"
      "def ordered(pairs):\n"
      "    keys = [k.encode() for k, v in pairs]\n"
      "    assert keys == sorted(keys), keys\n"
      "    return dict(pairs)\n"
      "v = json.loads(sys.argv[1], object_pairs_hook=ordered)\n"
      "own = sys.argv[2]\n"
      "def b32(hex_id): return base64.b32encode(bytes.fromhex(hex_id)).decode().rstrip('=')\n" +
      check + "\n";
  return RunTool({"python3", "-c", script, text, extra}).exitCode == 0;
}

class AgentApiPeersTest : public ::testing::Test {
 protected:
  AgentApiPeersTest() : a_(group_.Add("a")), b_(group_.Add("b")) {}

  void StartBoth(const std::string& extraTop = "") {
    ASSERT_TRUE(group_.Ready());
    for (AgentGroup::Member* member : {&a_, &b_}) {
      AgentGroup::Member& other = member == &a_ ? b_ : a_;
      AgentGroup::FolderConfig config;
      config.secret = kPeersSecret;
      config.knownHosts = {"127.0.0.1:" + std::to_string(other.port)};
      config.extraTop = R"(, "client_api_enabled": true)" + extraTop;
      group_.WriteConfig(*member, config);
      member->extraArguments = {"--apiport", std::to_string(member->port + 200)};
      ASSERT_TRUE(group_.Start(*member)) << member->Output();
    }
    ASSERT_TRUE(group_.WaitForLog(a_, "Found peer ")) << a_.Log();
    ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << b_.Log();
  }

  std::string Folder(const std::string& method) const {
    return "method=" + method + "&secret=" + kPeersSecret;
  }

  void TearDown() override {
    for (const AgentGroup::Member* member : {&a_, &b_}) {
      EXPECT_EQ(member->Log().find("assert failed"), std::string::npos) << member->Log();
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& a_;
  AgentGroup::Member& b_;
};

TEST_F(AgentApiPeersTest, PeersReportsPolicyAndMergeList) {
  StartBoth();
  const std::string idB = b_.OwnId();
  const std::string idA = a_.OwnId();
  std::string peers;
  ASSERT_TRUE(WaitFor(
      [&] {
        peers = PeersApi(a_, Folder("get_folder_peers"));
        return peers.size() > 2;
      },
      std::chrono::seconds(60)))
      << peers;
  EXPECT_TRUE(PeersReplyHolds(peers,
                              "assert len(v) == 1\n"
                              "p = v[0]\n"
                              "assert p['connection'] == 'direct' and p['is_online'] is True\n"
                              "assert p['peer_id'] == b32(own) and p['name'] == 'b'\n"
                              "assert isinstance(p['synced'], int)",
                              idB))
      << peers;

  const std::string report = PeersApi(a_, Folder("get_connectivity_report"));
  EXPECT_TRUE(PeersReplyHolds(report, "assert b32(own) in v, v", idB)) << report;

  const std::string map = PeersApi(a_, Folder("get_peer_id_b32_to_hash_key_64_map"));
  EXPECT_TRUE(PeersReplyHolds(map,
                              "raw = bytes.fromhex(own)\n"
                              "assert v[b32(own)] == struct.unpack('<q', raw[12:20])[0]",
                              idA))
      << map;

  const std::string hexB = idB;
  struct Case {
    std::string query;
    std::string reply;
  };
  const Case cases[] = {
      {Folder("set_peers_policy") + "&peers_policy=" + hexB + ":3", R"({"peers_added":1})"},
      {Folder("set_peers_policy") + "&peers_policy=" + hexB + ":3:4",
       R"({"error":5,"peers_added":0})"},
      {Folder("set_peers_policy") + "&peers_policy=" + hexB + ":x",
       R"({"error":5,"peers_added":0})"},
      {"method=set_peers_policy&id=424242&peers_policy=" + hexB + ":3", R"({"error":3})"},
      {"method=set_peers_policy",
       R"({"error":2,"message":"Specify all the required parameters for set_peers_policy."})"},
      {"method=set_allowed_merge_peers&peers=%5B%22" + idB + "%22%5D", R"({"error":0})"},
      {"method=set_allowed_merge_peers&peers=%5B%22" + idB + "%22,%22" + std::string(40, '0') +
           "%22%5D",
       R"({"error":3,"message":"Invalid parameter"})"},
      {"method=stop_file_download&id=424242&peer_id=" + idB + "&path=a",
       R"({"error":3,"message":"Invalid parameter"})"},
      {Folder("stop_file_download") + "&peer_id=" + idB + "&path=none/below", R"({"error":4})"},
      {Folder("stop_file_download") + "&peer_id=" + std::string(40, '7') + "&path=x",
       R"({"error":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeersApi(a_, c.query), c.reply) << c.query;
  EXPECT_TRUE(group_.WaitForLog(a_, "PMC: allow merge to [" + idB + "]"))
      << "the refused list changed nothing after it";

  // Once the other agent has gone, its peer is offline and not listed.
  EXPECT_EQ(group_.Stop(b_), 0);
  EXPECT_TRUE(WaitFor([&] { return PeersApi(a_, Folder("get_folder_peers")) == "[]"; },
                      std::chrono::seconds(120)))
      << PeersApi(a_, Folder("get_folder_peers"));
}

// The history names the peer a file came from as the page shows peers: its
// id in Base32 and the name it reported, in the entry and in its text.
TEST_F(AgentApiPeersTest, TheHistoryNamesThePeerAFileCameFrom) {
  // The web UI stays on only without folders in the configuration: the
  // folder is added through the API.
  ASSERT_TRUE(group_.Ready());
  for (AgentGroup::Member* member : {&a_, &b_}) {
    AgentGroup::FolderConfig config;
    config.extraTop = R"(, "client_api_enabled": true, "webui": {"listen": "127.0.0.1:0"})";
    group_.WriteConfig(*member, config);
    member->extraArguments = {"--apiport", std::to_string(member->port + 200)};
    ASSERT_TRUE(group_.Start(*member)) << member->Output();
  }
  for (AgentGroup::Member* member : {&a_, &b_}) {
    const AgentGroup::Member& other = member == &a_ ? b_ : a_;
    std::string added;
    ASSERT_TRUE(WaitFor(
        [&] {
          added =
              PeersApi(*member, "method=add_folder&force=1&secret=" + std::string(kPeersSecret) +
                                    "&dir=" + member->folder);
          return PeersReplyHolds(added, "assert v['error'] == 0");
        },
        std::chrono::seconds(60)))
        << added;
    EXPECT_TRUE(PeersReplyHolds(PeersApi(*member, Folder("set_folder_hosts") + "&hosts=127.0.0.1:" +
                                                      std::to_string(other.port)),
                                "assert v['hosts']"));
    EXPECT_TRUE(PeersReplyHolds(PeersApi(*member, Folder("set_folder_prefs") + "&use_hosts=1"),
                                "assert v['use_hosts'] == 1"));
  }
  const std::string idA = a_.OwnId();
  ASSERT_TRUE(WaitFor([&] { return PeersApi(b_, Folder("get_folder_peers")).size() > 2; },
                      std::chrono::seconds(60)));
  ASSERT_TRUE(WriteFileText(a_.folder + "/from-a.txt", "sent by a\n"));
  const std::string jar = group_.Work() / "b-cookies";
  const auto gui = [&](const std::string& query) {
    return RunTool({"curl", "-s", "--max-time", "30", "-c", jar, "-b", jar,
                    "http://127.0.0.1:" + std::to_string(b_.port + 200) + "/gui/" + query})
        .output;
  };
  const std::string page = gui("token.html");
  const size_t start = page.find("none;'>");
  ASSERT_NE(start, std::string::npos) << page;
  const std::string token = page.substr(start + 7, page.find('<', start) - start - 7);
  std::string history;
  EXPECT_TRUE(WaitFor(
      [&] {
        history = gui("?action=history&token=" + token);
        return history.find("added file from-a.txt") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << history;
  EXPECT_TRUE(PeersReplyHolds(
      history,
      "e = [e for e in v['value'] if e['msg'] == 'a added file from-a.txt']\n"
      "assert len(e) == 1 and e[0].get('peer') == {'id': b32(own), 'name': 'a'}, v\n"
      "# The download's own entry, when it came already, names the peer\n"
      "# in its text alone.\n"
      "d = [x for x in v['value'] if 'Finished syncing file from-a.txt' in x['msg']]\n"
      "assert all(x['msg'].endswith(' added by a') for x in d), d",
      idA))
      << history;
}

// While a file is fetched through a per-file torrent, stopping its download
// from the peer closes that torrent's connection; the file still completes
// from the same peer later.
TEST_F(AgentApiPeersTest, StoppingAFileDownloadFromThePeerClosesItsConnection) {
  WriteSeededFile(b_.folder + "/big.bin", 256 * 1048576, 1);
  ASSERT_TRUE(group_.Ready());
  // A per-file torrent, slow enough to be caught while it moves.
  ASSERT_TRUE(group_.LimitRate(b_, a_, 16384));
  StartBoth(R"(, "direct_torrent_enabled": false)");
  const std::string idB = b_.OwnId();
  // The listing names a connection until it is removed, also one already
  // closing (under the rate limit on a loaded machine one may time out and
  // be opened again): a stop that came while B's was closing found none
  // live to close, so the test asks again on the next live one.
  bool stopped = false;
  for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
    std::string torrents;
    ASSERT_TRUE(WaitFor(
        [&] {
          torrents = PeersApi(
              a_, "method=get_active_torrents&file_pieces_info=True&torrent_connections=True");
          return PeersReplyHolds(torrents,
                                 "t = [t for t in v['torrents'] if t['path'].endswith('big.bin')]\n"
                                 "assert t and t[0]['peer_connections'] == [b32(own)]\n"
                                 "assert 0 < t[0]['have_pieces'] < t[0]['total_pieces']",
                                 idB);
        },
        std::chrono::seconds(180)))
        << torrents << a_.Log();
    EXPECT_TRUE(
        PeersReplyHolds(PeersApi(a_, "method=get_num_active_torrents"), "assert v['num'] >= 1"));
    EXPECT_EQ(PeersApi(a_, Folder("stop_file_download") + "&peer_id=" + idB + "&path=big.bin"),
              "{}");
    stopped =
        group_.WaitForLog(a_, "APIv1: stop downloading file from peer", std::chrono::seconds(20));
  }
  EXPECT_TRUE(stopped) << a_.Log();
  EXPECT_TRUE(group_.LiftRateLimits());
  // Sizes and times first: summing both trees on every poll cost more than
  // the transfer.
  std::string difference;
  EXPECT_TRUE(WaitFor(
      [&] {
        difference = AgentGroup::FolderDifference(a_.folder, b_.folder);
        return difference.empty();
      },
      std::chrono::seconds(300)))
      << difference << a_.Log();
}

}  // namespace

// Built agents on several networks that meet through a tracker and, when the
// router blocks their direct paths, through a relay: A, B and the relay R
// (an agent in the proxy role) on LAN1, C on LAN2 behind a wire of 25 ms
// each way and 1 % loss, the test tracker T on WAN, router X joining the
// three. Nothing of the files, their names or the secret crosses a wire in
// a readable form.
//
// CI runs small sizes; QM_SEVERAL_NETWORKS_FULL=1 runs the full ones.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/SyncSecret.h"
#include "net/util/SockAddr.h"
#include "posix/SeveralNetworks.h"
#include "support/AgentGroup.h"
#include "support/AgentJobFiles.h"
#include "support/HexBytes.h"
#include "support/JobRecord.h"
#include "support/NetTopology.h"
#include "support/PacketCapture.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/TrackerFrames.h"
#include "support/WaitFor.h"
#include "support/optimised/HeldSecrets.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/string/HexText.h"

namespace {

constexpr const char* kWanSecret = kTestFolderSecret;
constexpr int kWanTrackerPort = 3000;
// Each read of a router's counter is two processes (ip netns exec, nft):
// waits on a counter poll it ten times a second, not every few milliseconds.
constexpr std::chrono::milliseconds kCounterPoll{100};

bool WanFullSizes() {
  const char* full = std::getenv("QM_SEVERAL_NETWORKS_FULL");
  return full != nullptr && std::string(full) == "1";
}

// The transport of the member's first "Found peer" line for the peer; "".
std::string WanFirstTransport(const AgentGroup::Member& member, const std::string& id) {
  const std::regex found("Found peer " + id +
                         " [0-9.:]+(?: \\(its connection's port\\))? transport:([A-Za-z0-9_]+) ");
  std::smatch match;
  const std::string log = LinesWith(member.Log(), "Found peer " + id + " ");
  return std::regex_search(log, match, found) ? match[1].str() : "";
}

size_t WanCount(const std::string& text, const std::regex& pattern) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                           std::sregex_iterator()));
}

// What the tracker's log says of the "get_peers" requests: per sender host,
// the addresses its "la_list" named ("host:port").
std::map<std::string, std::vector<std::string>> WanTrackerRequests(const std::string& output) {
  std::map<std::string, std::vector<std::string>> requests;
  for (const TrackerRequest& seen : TrackerGetPeersRequests(output)) {
    std::vector<std::string>& named = requests[seen.host];
    const BencEntity* list = seen.request.FindKey("la_list");
    if (list == nullptr || !list->IsString()) continue;
    const std::string listText = list->GetString();
    BencEntity addresses;
    if (Bencoding::Parse(listText.data(), addresses, listText.data() + listText.size()) ==
            nullptr ||
        !addresses.IsList()) {
      continue;
    }
    for (const BencEntity& compact : addresses.GetVectorUnchecked()) {
      if (!compact.IsString()) continue;
      const std::string text = compact.GetString();
      bool ok = false;
      const SockAddr address =
          SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &ok);
      if (ok) named.push_back(address.ToString());
    }
  }
  return requests;
}

// A tree of the issue's kinds of files under root: an empty file, files of
// 1, 1,025 and 1 MiB + 1 bytes, one large file and many files of 10 KB in
// nested folders with UTF-8 names, and two text files holding canary. The
// texts no wire may show come back in secrets: the canary, every name, and
// 64 bytes at a random offset of every file of 1 KiB or more.
void WanWriteTree(const std::string& root, const std::string& canary, size_t largeBytes,
                  int smallFiles, std::vector<std::string>* secrets) {
  std::mt19937_64 random(std::random_device{}());
  const auto write = [&](const std::string& relative, size_t size) {
    const std::string path = root + "/" + relative;
    ASSERT_EQ(RunTool({"sh", "-c",
                       "mkdir -p \"$(dirname " + ShellQuoted(path) + ")\" && head -c " +
                           std::to_string(size) + " /dev/urandom > " + ShellQuoted(path)})
                  .exitCode,
              0);
    if (size >= 1024) {
      const std::string bytes = ReadFileText(path);
      const size_t offset = random() % (size - 64);
      secrets->push_back(bytes.substr(offset, 64));
    }
  };
  write("empty", 0);
  write("one byte", 1);
  write("Größe 1025.bin", 1025);
  write("Mebibyte und eins.bin", (1 << 20) + 1);
  write("Große Datei.bin", largeBytes);
  for (int i = 0; i < smallFiles; ++i) {
    write("Ordner-Ä" + std::to_string(i % 10) + "/Папка-" + std::to_string(i % 7) + "/Datei-" +
              std::to_string(i) + ".dat",
          10000);
  }
  const std::string text = "The quick canary " + canary + " sings in the mine.\n";
  ASSERT_TRUE(WriteFileText(root + "/Notizen-Kanarienvogel.txt", text));
  ASSERT_TRUE(WriteFileText(root + "/Ordner-Ä0/канарейка.txt", text + text));
  secrets->push_back(canary);
  for (const char* name : {"Größe 1025", "Mebibyte und eins", "Große Datei", "Ordner-Ä", "Папка-",
                           "Datei-", "Notizen-Kanarienvogel", "канарейка"}) {
    secrets->push_back(name);
  }
}

// What an agent's transfers of the tree's large file took in all, as its log
// counts it when they unload (the last one once the file is complete).
uint64_t WanLargeFileTaken(const std::string& whole) {
  static const std::regex kUnloaded(
      R"(Große Datei\.bin\]: unloading up:[0-9]+/[0-9]+ down:([0-9]+))");
  const std::string log = LinesWith(whole, "Große Datei.bin]: unloading up:");
  uint64_t bytes = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kUnloaded);
       it != std::sregex_iterator(); ++it) {
    bytes += std::stoull((*it)[1].str());
  }
  return bytes;
}

class SeveralNetworksWanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
    net_ = std::make_unique<NetTopology>("wan");
    BuildSeveralNetworks(*net_, {"A", "B", "R"}, {"T"});
    // Counted after any blocking rule: what passed between the LANs, R's
    // packets apart, and R's.
    net_->AddCountedRule("X", "forward", "passed_other", Across(), "", 10);
    net_->AddCountedRule("X", "forward", "passed_r",
                         "ip saddr { " + net_->Address("R") + ", " + net_->Subnet("lan2") +
                             " } ip daddr { " + net_->Address("R") + ", " + net_->Subnet("lan2") +
                             " }",
                         "", 10);
    ASSERT_TRUE(net_->Ready());
    group_ = std::make_unique<AgentGroup>(QM_AGENT_PROGRAM);
    ASSERT_TRUE(group_->Ready());
    relay_ = &group_->Add("R", net_->Namespace("R"));
    relay_->extraArguments = {"--proxy", "--proxyport", std::to_string(relay_->port)};
    AgentGroup::FolderConfig relayConfig;
    relayConfig.extraTop = R"(, "net_default_timeout": 10, "proxy_server_local_addrs": [")" +
                           net_->Subnet("lan1") + R"("])";
    relayConfig.tunnelProtocols = "utp3;proxy_utp3";
    group_->WriteConfig(*relay_, relayConfig);
    for (const char* name : {"A", "B", "C"}) {
      members_.push_back(&group_->Add(name, net_->Namespace(name)));
    }
  }

  void TearDown() override {
    if (tracker_) tracker_->Stop();
  }

  // LAN1 to LAN2 and back, R's packets apart.
  std::string Across() const {
    const std::string both = "{ " + net_->Subnet("lan1") + ", " + net_->Subnet("lan2") + " }";
    return "ip saddr != " + net_->Address("R") + " ip daddr != " + net_->Address("R") +
           " ip saddr " + both + " ip daddr " + both;
  }
  // X drops what crosses between the LANs, except to and from R.
  void Block() { net_->AddCountedRule("X", "forward", "blocked", Across(), "drop"); }

  // Each of A, B and C with a folder of the share (or, with secret empty,
  // none: the jobs of its sync.dat) that searches its LAN, asks the tracker
  // and may use the relay.
  void Configure(const std::string& secret) {
    for (AgentGroup::Member* member : members_) {
      AgentGroup::FolderConfig config;
      config.secret = secret;
      config.extraTop =
          R"(, "net_default_timeout": 10, "folder_config": {"trackers": [{"addr": ")" +
          net_->Address("T") + ":" + std::to_string(kWanTrackerPort) +
          R"("}], "relays": [{"addr": ")" + PeerAddress(*relay_) + R"("}]})";
      config.tunnelProtocols = "utp3;proxy_utp3";
      config.searchLan = true;
      config.useTracker = true;
      config.useRelay = true;
      group_->WriteConfig(*member, config);
    }
  }

  bool StartTracker() {
    trackerOutput_ = net_->Work() / "tracker.out";
    tracker_ = std::make_unique<RunningProgram>(
        net_->In("T", {QM_TEST_TRACKER_PROGRAM, "--bind", net_->Address("T"), "--port",
                       std::to_string(kWanTrackerPort), "--utp"}),
        net_->Work().Path(), trackerOutput_);
    return WaitFor([&] { return TrackerLog().find("listening ") != std::string::npos; },
                   std::chrono::seconds(30));
  }
  std::string TrackerLog() const { return ReadFileText(trackerOutput_); }

  // T, R, then the agents in the order given.
  void StartAll(const std::vector<AgentGroup::Member*>& order, bool startUninformedAgain = true) {
    ASSERT_TRUE(StartTracker()) << TrackerLog();
    ASSERT_TRUE(group_->Start(*relay_)) << relay_->Log();
    ASSERT_TRUE(group_->WaitForLog(*relay_, "My "));
    // An agent hears of the others when it asks the tracker, at its start,
    // and asks again only minutes later; through a relay two agents meet
    // only once one has asked it for the other and that other is registered
    // there, which it is only once it uses the relay for someone. So the
    // agents start in turn, each once the one before has its answer, and
    // those that heard of fewer than all start again, unless the test keeps
    // its first runs (a job's states and scripts): then the last one's
    // requests through the relay reach the others, registered there for the
    // ones they heard of.
    for (AgentGroup::Member* member : order) {
      ASSERT_TRUE(group_->Start(*member)) << Logs();
      ASSERT_TRUE(group_->WaitForLog(*member, "]: Got list of ")) << Logs();
    }
    const std::string all = "]: Got list of " + std::to_string(order.size() - 1) + " peers";
    for (AgentGroup::Member* member : order) {
      if (!startUninformedAgain || member->Log().find(all) != std::string::npos) continue;
      ASSERT_EQ(group_->Stop(*member), 0) << Logs();
      ASSERT_TRUE(group_->Start(*member)) << Logs();
      ASSERT_TRUE(group_->WaitForLog(*member, all)) << Logs();
    }
    ASSERT_TRUE(WaitFor([&] {
      for (AgentGroup::Member* member : order) {
        if (member->OwnId().size() != 40) return false;
      }
      return true;
    })) << Logs();
  }

  std::string PeerAddress(const AgentGroup::Member& member) const {
    return net_->Address(member.name) + ":" + std::to_string(member.port);
  }

  std::string Logs() const {
    std::string logs;
    for (const AgentGroup::Member* member : members_) {
      logs += "--- " + member->name + " ---\n" + member->Log() + "\n";
    }
    logs += "--- R ---\n" + relay_->Log() + "\n--- T ---\n" + TrackerLog();
    return logs;
  }

  // The topology goes after the agents that run in it.
  std::unique_ptr<NetTopology> net_;
  std::unique_ptr<AgentGroup> group_;
  std::vector<AgentGroup::Member*> members_;  // A, B, C
  AgentGroup::Member* relay_ = nullptr;
  std::unique_ptr<RunningProgram> tracker_;
  std::string trackerOutput_;
};

TEST_F(SeveralNetworksWanTest, TheTrackerListsEachAgentAtItsLanAddressAndCReachesAAndBThroughX) {
  AgentGroup::Member& a = *members_[0];
  AgentGroup::Member& b = *members_[1];
  AgentGroup::Member& c = *members_[2];
  Configure(kWanSecret);
  std::vector<std::string> unread;
  WanWriteTree(a.folder, "c4n4ry", 4096, 5, &unread);
  StartAll({&a, &b, &c});
  // The request of each agent names its own LAN address and peer port.
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto requests = WanTrackerRequests(TrackerLog());
        for (const AgentGroup::Member* member : members_) {
          const auto found = requests.find(net_->Address(member->name));
          if (found == requests.end()) return false;
          if (std::find(found->second.begin(), found->second.end(), PeerAddress(*member)) ==
              found->second.end()) {
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(60)))
      << Logs();
  // C hears of A and B from T and reaches both directly over uTP3, through X.
  static const std::regex kTwoPeers(R"(SD\[[0-9A-F]{4}:[0-9A-F]{4}\]: Got list of 2 peers)");
  EXPECT_TRUE(WaitFor([&] { return WanCount(c.Log(), kTwoPeers) > 0; }, std::chrono::seconds(60)))
      << Logs();
  // Whichever side opened the tunnel, C names the peer's address: the path
  // crosses X.
  const auto direct = [&](const AgentGroup::Member& peer) {
    return c.FoundAt(peer.OwnId(), "uTP3") == PeerAddress(peer);
  };
  EXPECT_TRUE(WaitFor([&] { return direct(a) && direct(b); }, std::chrono::seconds(90))) << Logs();
  EXPECT_EQ(c.FoundAt(a.OwnId(), "PROXY_UTP3"), "");
  // The folders end equal, the bytes having crossed X.
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a.folder, c.folder).empty(); },
                      std::chrono::seconds(90)))
      << AgentGroup::FolderDifference(a.folder, c.folder) << Logs();
  const NftCounts passed = net_->Counter("X", "passed_other");
  EXPECT_GT(passed.bytes, 4096u);
  std::printf("LAN1-LAN2 through X: %llu packets, %llu bytes\n",
              static_cast<unsigned long long>(passed.packets),
              static_cast<unsigned long long>(passed.bytes));
}

// The texts of secrets that the capture's bytes hold, each shown printable.
std::vector<std::string> WanReadable(const std::string& capturePath,
                                     const std::vector<std::string>& secrets) {
  std::vector<std::string> shown;
  for (const std::string& secret : HeldSecrets(ReadFileText(capturePath), secrets)) {
    shown.push_back(LowerHex(secret.data(), secret.size()));
  }
  return shown;
}

// The one-pass search finds every secret wherever it stands (the first and
// last bytes, overlapping another, sharing its first bytes with an absent
// one) and no other: a search that misses would hide a leak.
TEST(WanHeldTest, FindsEverySecretTheBytesHoldAndNoOther) {
  std::mt19937_64 random(7);
  const auto randomText = [&](size_t size) {
    const ByteVector bytes = RandomBytes(random, size);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string chunk = randomText(64);
  // One draw after the other, last part first: the operands of + may be
  // evaluated in any order, and in another one the part after the chunk
  // began with "x" (the nearly-chunk case then held).
  const std::string third = randomText(3000);
  const std::string second = randomText(5000);
  const std::string first = randomText(100000);
  std::string bytes =
      "Datei-" + first + "Ordner-Ã" + "-tail" + second + chunk + third + "ÐºÐ°-end";
  const std::vector<std::string> secrets = {
      "Datei-",               // the first bytes
      "Datei-nirgends",       // the same first bytes, not held
      "Ordner-Ã",          // a UTF-8 name in the middle
      "Ã-tail",            // overlapping the name before it
      chunk,                  // 64 bytes of a file
      chunk.substr(1) + "x",  // nearly the chunk
      "ÐºÐ°-end",             // the last bytes
      "ÐºÐ°-end-more",        // running past the end
  };
  EXPECT_EQ(HeldSecrets(bytes, secrets),
            (std::vector<std::string>{secrets[0], secrets[2], secrets[3], secrets[4], secrets[6]}));
  EXPECT_EQ(HeldSecrets("Date", secrets), std::vector<std::string>());
  EXPECT_EQ(HeldSecrets(bytes, {}), std::vector<std::string>());
}

// What R logged as registering over uTP3: "<host> <short tag of the id>".
std::vector<std::string> WanRegisteredOverUtp3(const std::string& whole) {
  static const std::regex kRegistered(
      R"(RelayServer: RS registered RC=0x[0-9a-f]+ as ([0-9A-F]{4}) from ([0-9.]+)/uTP3)");
  const std::string log = LinesWith(whole, "RelayServer: RS registered RC=0x");
  std::vector<std::string> registered;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kRegistered);
       it != std::sregex_iterator(); ++it) {
    registered.push_back((*it)[2].str() + " " + (*it)[1].str());
  }
  return registered;
}

TEST_F(SeveralNetworksWanTest, WithXBlockingCReachesAAndBThroughTheRelayAndNoWireShowsTheFiles) {
  AgentGroup::Member& a = *members_[0];
  AgentGroup::Member& b = *members_[1];
  AgentGroup::Member& c = *members_[2];
  Block();
  ASSERT_TRUE(net_->Ready());
  Configure(kWanSecret);
  std::mt19937_64 random(std::random_device{}());
  const std::string canary = "QMCANARY" + std::to_string(random());
  std::vector<std::string> secrets;
  WanWriteTree(a.folder, canary, WanFullSizes() ? (64u << 20) : (4u << 20),
               WanFullSizes() ? 2000 : 40, &secrets);
  secrets.push_back(kWanSecret);
  const ByteVector key = CreateSyncSecretFromString(kWanSecret)->GetKeyMaterial().Bytes();
  ASSERT_FALSE(key.empty());
  secrets.emplace_back(key.begin(), key.end());
  const std::string cPath = net_->Work() / "c.pcap";
  const std::string rPath = net_->Work() / "r.pcap";
  auto cCapture =
      std::make_unique<PacketCapture>(net_->In("C", {}), "eth0", cPath, net_->Work() / "c.tcpdump");
  auto rCapture =
      std::make_unique<PacketCapture>(net_->In("R", {}), "eth0", rPath, net_->Work() / "r.tcpdump");
  ASSERT_TRUE(cCapture->Listening());
  ASSERT_TRUE(rCapture->Listening());
  StartAll({&a, &b, &c});

  // C meets both through R; A and B keep their direct tunnel.
  EXPECT_TRUE(WaitFor(
      [&] {
        return !c.FoundAt(a.OwnId(), "PROXY_UTP3").empty() &&
               !c.FoundAt(b.OwnId(), "PROXY_UTP3").empty();
      },
      std::chrono::seconds(120)))
      << Logs();
  const NftCounts dropped = net_->Counter("X", "blocked");
  EXPECT_GT(dropped.packets, 0u);
  EXPECT_EQ(WanFirstTransport(a, b.OwnId()), "uTP3") << a.Log();
  EXPECT_EQ(WanFirstTransport(b, a.OwnId()), "uTP3") << b.Log();
  EXPECT_EQ(c.FoundAt(a.OwnId(), "uTP3"), "");
  EXPECT_EQ(c.FoundAt(b.OwnId(), "uTP3"), "");
  // Each registered with R over uTP3; R joined C's connections (C found both
  // through it above; the relay writes its join line once a second at most, so
  // two joins in one second show as one line).
  const std::vector<std::string> registered = WanRegisteredOverUtp3(relay_->Log());
  for (const AgentGroup::Member* member : members_) {
    const std::string expected = net_->Address(member->name) + " " + member->OwnId().substr(36);
    EXPECT_NE(std::find(registered.begin(), registered.end(), expected), registered.end())
        << member->name << "\n"
        << relay_->Log();
  }
  static const std::regex kJoined(
      R"(RelayServer: RC=0x[0-9a-f]+ < socket=0x[0-9a-f]+ > RC=0x[0-9a-f]+)");
  EXPECT_GE(WanCount(relay_->Log(), kJoined), 1u) << relay_->Log();

  // The tree reaches C through R.
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a.folder, c.folder).empty(); },
                      std::chrono::seconds(WanFullSizes() ? 600 : 150)))
      << AgentGroup::FolderDifference(a.folder, c.folder) << Logs();
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a.folder, b.folder).empty(); },
                      std::chrono::seconds(60)))
      << AgentGroup::FolderDifference(a.folder, b.folder) << Logs();
  cCapture->Stop();
  rCapture->Stop();
  const NftCounts droppedAtEnd = net_->Counter("X", "blocked");
  const NftCounts passed = net_->Counter("X", "passed_other");
  const NftCounts relayed = net_->Counter("X", "passed_r");
  EXPECT_GE(droppedAtEnd.packets, dropped.packets);
  EXPECT_EQ(passed.packets, 0u);
  EXPECT_GT(relayed.bytes, 4u << 20);
  std::printf(
      "X dropped %llu packets (%llu when C had found both), passed %llu of others, "
      "%llu bytes of R's\n",
      static_cast<unsigned long long>(droppedAtEnd.packets),
      static_cast<unsigned long long>(dropped.packets),
      static_cast<unsigned long long>(passed.packets),
      static_cast<unsigned long long>(relayed.bytes));

  // Nothing readable on C's wire nor on R's.
  for (const std::string& path : {cPath, rPath}) {
    EXPECT_GT(ReadFileText(path).size(), 4u << 20) << path;
    EXPECT_EQ(WanReadable(path, secrets), std::vector<std::string>()) << path;
  }
  std::printf("searched %zu texts in %zu and %zu captured bytes\n", secrets.size(),
              ReadFileText(cPath).size(), ReadFileText(rPath).size());
}

constexpr const char* kWanJobSecret = kTestJobFolderSecret;

// The jobs' "change state from" lines as "<from> <to>", in order (the
// torrents' lines of the same words left out).
std::vector<std::string> WanJobStates(const std::string& whole) {
  // Read without std::regex, which took a second a call over these logs in
  // the unoptimised test build.
  const std::string from = "]: change state from \"";
  const auto state = [](const std::string& line, size_t begin, size_t end) {
    const bool named = end != std::string::npos && end > begin &&
                       std::all_of(line.begin() + static_cast<std::ptrdiff_t>(begin),
                                   line.begin() + static_cast<std::ptrdiff_t>(end),
                                   [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
    return named ? line.substr(begin, end - begin) : std::string();
  };
  std::vector<std::string> states;
  std::istringstream lines(LinesWith(whole, ": change state from \""));
  for (std::string line; std::getline(lines, line);) {
    const size_t transfer = line.find("TRANSFER[");
    if (transfer == std::string::npos) continue;
    const size_t at = line.find(from, transfer + 9);
    if (at == std::string::npos) continue;
    const size_t oldBegin = at + from.size();
    const size_t oldEnd = line.find('"', oldBegin);
    const std::string oldState = state(line, oldBegin, oldEnd);
    if (oldState.empty() || line.compare(oldEnd, 6, "\" to \"") != 0) continue;
    const size_t newBegin = oldEnd + 6;
    const std::string newState = state(line, newBegin, line.find('"', newBegin));
    if (!newState.empty()) states.push_back(oldState + " " + newState);
  }
  return states;
}

// When X blocks the direct path between the LANs during a job.
enum class WanBlocking { kNever, kFromTheStart, kMidTransfer };

// A master on A with its sources at "a" and "b/c" and a pre-indexing
// script, restored in that script; pre-move slaves on B and C waiting for
// its commit. No known hosts: B finds A on its LAN, C through the tracker
// (and, while X blocks, reaches it through R).
class SeveralNetworksWanJobTest : public SeveralNetworksWanTest {
 protected:
  void RunJob(WanBlocking blocking) {
    AgentGroup::Member& a = *members_[0];
    AgentGroup::Member& b = *members_[1];
    AgentGroup::Member& c = *members_[2];
    const bool blocked = blocking != WanBlocking::kNever;
    const bool midTransfer = blocking == WanBlocking::kMidTransfer;
    if (blocking == WanBlocking::kFromTheStart) Block();
    // What reaches B from beyond LAN1 (T apart), what reaches C from R.
    net_->AddCountedRule("B", "input", "b_from_lan1", "ip saddr " + net_->Subnet("lan1"));
    net_->AddCountedRule(
        "B", "input", "b_from_beyond",
        "ip saddr != " + net_->Subnet("lan1") + " ip saddr != " + net_->Address("T"));
    net_->AddCountedRule("C", "input", "c_from_r", "ip saddr " + net_->Address("R"));
    net_->AddCountedRule("C", "input", "c_in", "meta l4proto { tcp, udp }");
    ASSERT_TRUE(net_->Ready());
    Configure("");
    const std::string sources = group_->Work() / "sources";
    std::mt19937_64 random(std::random_device{}());
    const std::string canary = "QMJOBCANARY" + std::to_string(random());
    std::vector<std::string> secrets;
    // Blocking mid-transfer needs a large file that is still on its way.
    const uint64_t large = midTransfer ? (WanFullSizes() ? (1ull << 30) : (64ull << 20))
                                       : (WanFullSizes() ? (256ull << 20) : (16ull << 20));
    WanWriteTree(sources + "/a", canary, large, WanFullSizes() ? 2000 : 200, &secrets);
    AgentJobWriteRandom(sources + "/one.bin", "70000");
    secrets.push_back(kWanJobSecret);
    const ByteVector key = CreateSyncSecretFromString(kWanJobSecret)->GetKeyMaterial().Bytes();
    secrets.emplace_back(key.begin(), key.end());
    uint64_t payload = 0;
    {
      std::istringstream sizes(RunTool({"find", sources, "-type", "f", "-printf", "%s\n"}).output);
      for (uint64_t size; sizes >> size;) payload += size;
    }

    BencEntity master = MakeJobRecord(0, 2, kWanJobSecret, true);
    master.AsDict().InsertInt("path_list_create_parents", 1);
    BencEntity list(BENC_LIST);
    for (const auto& [path, treePath] : std::vector<std::pair<std::string, std::string>>{
             {sources + "/a", "a"}, {sources + "/one.bin", "b/c"}}) {
      BencEntity entry(BENC_DICT);
      entry.AsDict().InsertString("path", path);
      entry.AsDict().InsertString("tree_path", treePath);
      list.AsList().Append(std::move(entry));
    }
    master.AsDict().Insert("path_list", std::move(list));
    master.AsDict().Insert("master_command", AgentJobScript(Marker(a), "pre-indexing"));
    ASSERT_TRUE(AgentJobWriteState(a.storage, std::move(master)));
    for (AgentGroup::Member* slave : {&b, &c}) {
      BencEntity record = MakeJobRecord(2, 1, kWanJobSecret, true);
      record.AsDict().InsertString("path", Destination(*slave));
      record.AsDict().InsertInt("pre_move", 1);
      record.AsDict().Insert("pre_move_command", AgentJobScript(Marker(*slave), "pre-move"));
      record.AsDict().Insert("command", AgentJobScript(Marker(*slave), "post-download"));
      ASSERT_TRUE(AgentJobWriteState(slave->storage, std::move(record)));
    }
    const std::string cPath = net_->Work() / "c.pcap";
    const std::string rPath = net_->Work() / "r.pcap";
    auto cCapture = std::make_unique<PacketCapture>(net_->In("C", {}), "eth0", cPath,
                                                    net_->Work() / "c.tcpdump");
    auto rCapture = std::make_unique<PacketCapture>(net_->In("R", {}), "eth0", rPath,
                                                    net_->Work() / "r.tcpdump");
    ASSERT_TRUE(cCapture->Listening());
    ASSERT_TRUE(rCapture->Listening());
    // The master last: it hears of both slaves.
    StartAll({&b, &c, &a}, false);

    // While C receives the job's files from A directly, X starts blocking:
    // C goes on through R within the minute a lost tunnel's relay entry
    // needs.
    double relayedAfter = -1;
    uint64_t beforeBlock = 0;
    if (midTransfer) {
      ASSERT_TRUE(WaitFor([&] { return net_->Counter("C", "c_in").bytes > large / 4; },
                          std::chrono::seconds(WanFullSizes() ? 600 : 240), kCounterPoll))
          << Logs();
      EXPECT_FALSE(c.FoundAt(a.OwnId(), "uTP3").empty()) << c.Log();
      beforeBlock = net_->Counter("C", "c_in").bytes;
      Block();
      ASSERT_TRUE(net_->Ready());
      const auto blockedAt = std::chrono::steady_clock::now();
      EXPECT_TRUE(WaitFor([&] { return !c.FoundAt(a.OwnId(), "PROXY_UTP3").empty(); },
                          std::chrono::seconds(60)))
          << Logs();
      relayedAfter =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - blockedAt).count();
    }
    // Unblocked, T goes once C has found A through it: the job runs on to
    // its end without it. (Its own steps close and make its peer links, so
    // the folder kill test is the one that shows no peer lost after T.)
    if (!blocked) {
      ASSERT_TRUE(
          WaitFor([&] { return !c.FoundAt(a.OwnId(), "uTP3").empty(); }, std::chrono::seconds(120)))
          << Logs();
      tracker_->Kill();
    }
    const uint64_t passedBefore = net_->Counter("X", "passed_other").packets;

    const auto seconds = std::chrono::seconds(WanFullSizes() ? (midTransfer ? 1200 : 900)
                                                             : (midTransfer ? 300 : 240));
    for (AgentGroup::Member* slave : {&b, &c}) {
      EXPECT_TRUE(group_->WaitForLog(*slave, "to \"SEEDING\"", seconds)) << slave->name << "\n"
                                                                         << Logs();
    }
    cCapture->Stop();
    rCapture->Stop();
    for (AgentGroup::Member* slave : {&b, &c}) {
      SCOPED_TRACE(slave->name);
      const std::string destination = Destination(*slave);
      EXPECT_EQ(AgentGroup::FolderDifference(sources + "/a", destination + "/a"), "");
      EXPECT_EQ(AgentJobSha1(destination + "/b/c"), AgentJobSha1(sources + "/one.bin"));
      EXPECT_EQ(RunTool({"find", destination + "/.sync/tmp_files", "-mindepth", "1", "-not",
                         "-path", "*/.sync/tmp_files/.sync*"})
                    .output,
                "");
      EXPECT_EQ(WanJobStates(slave->Log()),
                (std::vector<std::string>{
                    "INVALID WAITING_COMMIT", "WAITING_COMMIT WORKING",
                    "WORKING EXECUTING_PRE_MOVE_SCRIPT", "EXECUTING_PRE_MOVE_SCRIPT MOVING",
                    "MOVING EXECUTING_POST_SCRIPT", "EXECUTING_POST_SCRIPT SEEDING"}))
          << slave->Log();
      EXPECT_EQ(ReadFileText(Marker(*slave)), "pre-move\npost-download\n");
    }
    EXPECT_EQ(WanJobStates(a.Log()),
              (std::vector<std::string>{"INVALID EXECUTING_PRE_SCRIPT",
                                        "EXECUTING_PRE_SCRIPT WORKING", "WORKING SEEDING"}))
        << a.Log();
    EXPECT_EQ(ReadFileText(Marker(a)), "pre-indexing\n");

    // B's bytes came over LAN1; C's, while X blocks, through R. The slaves
    // serve each other what they hold, as any peers of a transfer do: when
    // C gets a file ahead of B (a loaded machine slows B as much as the
    // wire slows C), B may take some of it from C, so what came from beyond
    // is bounded loosely (under load B took a tenth).
    const NftCounts bLan1 = net_->Counter("B", "b_from_lan1");
    const NftCounts bBeyond = net_->Counter("B", "b_from_beyond");
    const NftCounts cFromR = net_->Counter("C", "c_from_r");
    const NftCounts passed = net_->Counter("X", "passed_other");
    // All of the payload reached B, most of it over LAN1.
    EXPECT_GT(bLan1.bytes + bBeyond.bytes, payload);
    EXPECT_GT(bLan1.bytes, payload / 2);
    EXPECT_LT(bBeyond.bytes, payload / 2);
    if (midTransfer) {
      // The rest came through R, and nothing of the large file twice.
      EXPECT_GT(cFromR.bytes, 0u);
      EXPECT_EQ(passed.packets, passedBefore);
      EXPECT_GT(net_->Counter("X", "blocked").packets, 0u);
      EXPECT_GE(WanLargeFileTaken(c.Log()), large) << c.Log();
      EXPECT_LT(WanLargeFileTaken(c.Log()), large + large / 10) << c.Log();
      std::printf(
          "large file %llu bytes; C's transfers took %llu, its wire carried %llu, %llu before X "
          "blocked; through R %.1f s after the block\n",
          static_cast<unsigned long long>(large),
          static_cast<unsigned long long>(WanLargeFileTaken(c.Log())),
          static_cast<unsigned long long>(net_->Counter("C", "c_in").bytes),
          static_cast<unsigned long long>(beforeBlock), relayedAfter);
    } else if (blocked) {
      EXPECT_GT(cFromR.bytes, payload);
      EXPECT_EQ(passed.packets, 0u);
      EXPECT_GT(net_->Counter("X", "blocked").packets, 0u);
    } else {
      EXPECT_GT(passed.bytes, payload);
    }
    std::printf(
        "payload %llu bytes; to B from LAN1 %llu, from beyond %llu; to C from R %llu; "
        "LAN1-LAN2 through X other than R's %llu\n",
        static_cast<unsigned long long>(payload), static_cast<unsigned long long>(bLan1.bytes),
        static_cast<unsigned long long>(bBeyond.bytes),
        static_cast<unsigned long long>(cFromR.bytes),
        static_cast<unsigned long long>(passed.bytes));
    // Nothing readable on C's wire nor on R's, through the whole job.
    for (const std::string& path : {cPath, rPath}) {
      EXPECT_EQ(WanReadable(path, secrets), std::vector<std::string>()) << path;
    }
    for (AgentGroup::Member* member : {&a, &b, &c}) EXPECT_EQ(group_->Stop(*member), 0);
  }

  std::string Marker(const AgentGroup::Member& member) const {
    return group_->Work() / (member.name + "-scripts.txt");
  }
  std::string Destination(const AgentGroup::Member& member) const {
    return group_->Work() / (member.name + "-destination");
  }
};

// T is killed once C has found A through it; the job ends all the same.
TEST_F(SeveralNetworksWanJobTest,
       TheJobReachesBOnItsLanAndCThroughXWithEachScriptOnceAndOutlivesTheTracker) {
  RunJob(WanBlocking::kNever);
}

TEST_F(SeveralNetworksWanJobTest, WithXBlockingTheJobReachesCThroughTheRelay) {
  RunJob(WanBlocking::kFromTheStart);
}

TEST_F(SeveralNetworksWanJobTest, WhenXStartsBlockingMidTransferTheJobGoesOnThroughTheRelay) {
  RunJob(WanBlocking::kMidTransfer);
}

// While C receives a large file from A directly, X starts blocking: C's
// tunnel to A fails, C reaches A through R within the minute that a lost
// tunnel's relay entry needs, and the folders end equal with little sent
// twice.
TEST_F(SeveralNetworksWanTest, WhenXStartsBlockingMidTransferCGoesOnThroughTheRelay) {
  AgentGroup::Member& a = *members_[0];
  AgentGroup::Member& c = *members_[2];
  net_->AddCountedRule("C", "input", "c_in", "meta l4proto { tcp, udp }");
  ASSERT_TRUE(net_->Ready());
  Configure(kWanSecret);
  // As in the job's mid-transfer case, 64 MiB in CI leave three quarters of
  // the file to come through R after the block.
  const uint64_t size = WanFullSizes() ? (1ull << 30) : (64ull << 20);
  AgentJobWriteRandom(a.folder + "/Große Datei.bin", std::to_string(size).c_str());
  StartAll({&a, &c});
  ASSERT_TRUE(
      WaitFor([&] { return !c.FoundAt(a.OwnId(), "uTP3").empty(); }, std::chrono::seconds(90)))
      << Logs();
  ASSERT_TRUE(WaitFor([&] { return net_->Counter("C", "c_in").bytes > size / 4; },
                      std::chrono::seconds(WanFullSizes() ? 600 : 240), kCounterPoll))
      << Logs();
  const uint64_t before = net_->Counter("C", "c_in").bytes;
  Block();
  ASSERT_TRUE(net_->Ready());
  const uint64_t passedBefore = net_->Counter("X", "passed_other").packets;
  const auto blockedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return !c.FoundAt(a.OwnId(), "PROXY_UTP3").empty(); },
                      std::chrono::seconds(60)))
      << Logs();
  const double relayedAfter =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - blockedAt).count();
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a.folder, c.folder).empty(); },
                      std::chrono::seconds(WanFullSizes() ? 1200 : 300)))
      << AgentGroup::FolderDifference(a.folder, c.folder) << Logs();
  // Nothing of the file is received twice. The wire carries more: what was
  // in flight or held behind a lost packet when the direct path broke goes
  // with the tunnel.
  const auto taken = [&] { return WanLargeFileTaken(c.Log()); };
  EXPECT_TRUE(WaitFor([&] { return taken() >= size; }, std::chrono::seconds(30))) << c.Log();
  EXPECT_LT(taken(), size + size / 10);
  const NftCounts received = net_->Counter("C", "c_in");
  EXPECT_GT(net_->Counter("X", "blocked").packets, 0u);
  // Nothing but R's crossed between the LANs once X blocked.
  EXPECT_EQ(net_->Counter("X", "passed_other").packets, passedBefore);
  std::printf(
      "file %llu bytes; C's transfers took %llu, its wire carried %llu (%.1f %%), %llu "
      "before X blocked; through R %.1f s after the block\n",
      static_cast<unsigned long long>(size), static_cast<unsigned long long>(taken()),
      static_cast<unsigned long long>(received.bytes),
      100.0 * static_cast<double>(received.bytes) / static_cast<double>(size),
      static_cast<unsigned long long>(before), relayedAfter);
}

// The listing of every file's SHA-1 under folder, ".sync" left out.
std::string WanSums(const std::string& folder) {
  return RunTool({"sh", "-c",
                  "cd " + ShellQuoted(folder) +
                      " && find . -path ./.sync -prune -o -type f -print0 | sort -z | xargs -0 -r "
                      "sha1sum"})
      .output;
}

// While X blocks and C receives through R: C is killed at random moments of
// its download, then R, then A, each restarted; then T goes, which the
// tunnels outlive. The folders end equal with no partial file left, every
// database whole and A's files unchanged. QM_TEST_SEED replays a run.
TEST_F(SeveralNetworksWanTest, KillsOfCTheRelayAndAEachRestartedEndWithTheFoldersEqual) {
  AgentGroup::Member& a = *members_[0];
  AgentGroup::Member& c = *members_[2];
  Block();
  net_->AddCountedRule("C", "input", "c_from_r", "ip saddr " + net_->Address("R"));
  ASSERT_TRUE(net_->Ready());
  Configure(kWanSecret);
  const char* replay = std::getenv("QM_TEST_SEED");
  const uint64_t seed =
      replay != nullptr ? std::strtoull(replay, nullptr, 10) : std::random_device()();
  std::mt19937_64 random(seed);
  std::printf("QM_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed));
  const uint64_t size = WanFullSizes() ? (256ull << 20) : (16ull << 20);
  std::vector<std::string> unread;
  WanWriteTree(a.folder, "kills", size, 20, &unread);
  const std::string sums = WanSums(a.folder);
  StartAll({&a, &c});
  ASSERT_TRUE(WaitFor([&] { return !c.FoundAt(a.OwnId(), "PROXY_UTP3").empty(); },
                      std::chrono::seconds(120)))
      << Logs();

  const auto received = [&] { return net_->Counter("C", "c_from_r").bytes; };
  // Waits until C has received more bytes through R since now.
  const auto progress = [&](uint64_t more) {
    const uint64_t from = received();
    return WaitFor([&] { return received() >= from + more; }, std::chrono::seconds(180),
                   kCounterPoll);
  };
  std::vector<AgentGroup::Member*> kills(WanFullSizes() ? 5 : 2, &c);
  kills.push_back(relay_);
  kills.push_back(&a);
  const std::string relayName =
      "Relay: Connection to the relay[" + PeerAddress(*relay_) + "] has been lost (";
  for (AgentGroup::Member* killed : kills) {
    // A random moment: after a 24th to a 12th of the file more, so that
    // with the overhead and what goes again after each kill, some of the
    // file is still to come when the last one is done.
    ASSERT_TRUE(progress(size / 24 + random() % (size / 24))) << killed->name << "\n" << Logs();
    const uint64_t at = received();
    // C's reports of A: the first once it is online, then each new best
    // tunnel.
    const auto reports = [&] {
      const std::string log = c.Log();
      return CountOf(log, "Found peer " + a.OwnId() + " ") +
             CountOf(log, "]: peer " + a.OwnId() + " now at ");
    };
    const size_t foundBefore = killed == &c ? 0 : reports();
    ASSERT_TRUE(group_->Kill(*killed)) << killed->name;
    if (killed == relay_) {
      for (AgentGroup::Member* member : {&a, &c}) {
        EXPECT_TRUE(group_->WaitForLog(*member, relayName)) << member->name << "\n" << Logs();
      }
    }
    ASSERT_TRUE(group_->Start(*killed)) << Logs();
    // C meets A again (a restarted agent needs T for that).
    ASSERT_TRUE(WaitFor([&] { return reports() > foundBefore; }, std::chrono::seconds(120)))
        << killed->name << "\n"
        << Logs();
    std::printf("%s killed with %llu bytes through R\n", killed->name.c_str(),
                static_cast<unsigned long long>(at));
  }
  // With the peers met again, T goes: the transfer goes on without it.
  ASSERT_TRUE(progress(size / 20)) << Logs();
  tracker_->Kill();
  const std::string before = c.Log();
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a.folder, c.folder).empty(); },
                      std::chrono::seconds(WanFullSizes() ? 900 : 300)))
      << AgentGroup::FolderDifference(a.folder, c.folder) << Logs();
  const std::string after = c.Log().substr(std::min(before.size(), c.Log().size()));
  EXPECT_EQ(after.find("]: peer lost"), std::string::npos) << after;
  const uint64_t total = received();
  std::printf("file tree %llu bytes and 20 of 10 KB; C received %llu through R (%.1f %%)\n",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(total),
              100.0 * static_cast<double>(total) / static_cast<double>(size));

  for (AgentGroup::Member* member : {&a, &c, relay_}) EXPECT_EQ(group_->Stop(*member), 0);
  EXPECT_EQ(RunTool({"find", c.folder, "-name", "*.!sync"}).output, "");
  EXPECT_EQ(WanSums(a.folder), sums);
  std::istringstream databases(RunTool({"find", a.storage, c.storage, relay_->storage,
                                        a.folder + "/.sync", c.folder + "/.sync", "-name", "*.db"})
                                   .output);
  int checked = 0;
  for (std::string database; std::getline(databases, database); ++checked) {
    EXPECT_EQ(RunTool({"sqlite3", database, "PRAGMA integrity_check;"}).output, "ok\n") << database;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace

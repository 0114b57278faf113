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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/SyncSecret.h"
#include "net/util/SockAddr.h"
#include "support/AgentGroup.h"
#include "support/HexBytes.h"
#include "support/NetTopology.h"
#include "support/PacketCapture.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

constexpr const char* kWanSecret = "AZXQLJ4U5DNNL2EEE4T7JAYJ5E3GNH6CL";
constexpr int kWanTrackerPort = 3000;

bool WanFullSizes() {
  const char* full = std::getenv("QM_SEVERAL_NETWORKS_FULL");
  return full != nullptr && std::string(full) == "1";
}

// The address of the member's first "Found peer" line for the peer (id)
// over the transport; "" before there is one.
std::string WanFoundAt(const AgentGroup::Member& member, const std::string& id,
                       const std::string& transport) {
  const std::regex found("Found peer " + id + " ([0-9.:]+) transport:" + transport + " ");
  std::smatch match;
  const std::string log = member.Log();
  return std::regex_search(log, match, found) ? match[1].str() : "";
}

// The transport of the member's first "Found peer" line for the peer; "".
std::string WanFirstTransport(const AgentGroup::Member& member, const std::string& id) {
  const std::regex found("Found peer " + id + " [0-9.:]+ transport:([A-Za-z0-9_]+) ");
  std::smatch match;
  const std::string log = member.Log();
  return std::regex_search(log, match, found) ? match[1].str() : "";
}

size_t WanCount(const std::string& text, const std::regex& pattern) {
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

// What the tracker's log says of the "get_peers" requests: per sender host,
// the addresses its "la_list" named ("host:port").
std::map<std::string, std::vector<std::string>> WanTrackerRequests(const std::string& output) {
  std::map<std::string, std::vector<std::string>> requests;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // "frame <tcp|utp> <host:port> <hex>"
    std::istringstream words(line);
    std::string frame, transport, sender, hex;
    if (!(words >> frame >> transport >> sender >> hex) || frame != "frame") continue;
    const ByteVector bytes = HexBytes(hex);
    BencEntity request;
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    if (Bencoding::Parse(begin, request, begin + bytes.size()) == nullptr || !request.IsDict()) {
      continue;
    }
    const BencEntity* method = request.FindKey("m");
    if (method == nullptr || !method->IsString() || method->GetString() != "get_peers") continue;
    std::vector<std::string>& named = requests[sender.substr(0, sender.rfind(':'))];
    const BencEntity* list = request.FindKey("la_list");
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
  for (const char* name :
       {"Größe 1025", "Mebibyte und eins", "Große Datei", "Ordner-Ä", "Папка-", "Datei-",
        "Notizen-Kanarienvogel", "канарейка"}) {
    secrets->push_back(name);
  }
}

class SeveralNetworksWanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
    net_ = std::make_unique<NetTopology>("wan");
    net_->AddSegment("lan1");
    net_->AddSegment("lan2");
    net_->AddSegment("wan");
    net_->AddHost("A", "lan1");
    net_->AddHost("B", "lan1");
    net_->AddHost("R", "lan1");
    net_->AddHost("C", "lan2");
    net_->AddHost("T", "wan");
    net_->AddRouter("X", {"lan1", "lan2", "wan"});
    net_->DelayWire("C", {"-d", "25"});
    net_->AddLoss("C", 1);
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
    const std::string both =
        "{ " + net_->Subnet("lan1") + ", " + net_->Subnet("lan2") + " }";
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
      config.extraTop = R"(, "net_default_timeout": 10, "folder_config": {"trackers": [{"addr": ")" +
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
  void StartAll(const std::vector<AgentGroup::Member*>& order) {
    ASSERT_TRUE(StartTracker()) << TrackerLog();
    ASSERT_TRUE(group_->Start(*relay_)) << relay_->Log();
    ASSERT_TRUE(group_->WaitForLog(*relay_, "My "));
    for (AgentGroup::Member* member : order) ASSERT_TRUE(group_->Start(*member)) << Logs();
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
  // A tunnel C opened names the peer's address; one it accepted names the
  // address the peer called, C's own: either way the path crosses X.
  const auto direct = [&](const AgentGroup::Member& peer) {
    const std::string at = WanFoundAt(c, peer.OwnId(), "uTP3");
    return at == PeerAddress(peer) || at == PeerAddress(c);
  };
  EXPECT_TRUE(WaitFor([&] { return direct(a) && direct(b); }, std::chrono::seconds(90)))
      << Logs();
  EXPECT_EQ(WanFoundAt(c, a.OwnId(), "PROXY_UTP3"), "");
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
  const std::string bytes = ReadFileText(capturePath);
  std::vector<std::string> shown;
  for (const std::string& secret : secrets) {
    if (bytes.find(secret) == std::string::npos) continue;
    std::string printable;
    for (const unsigned char byte : secret) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%02x", byte);
      printable += hex;
    }
    shown.push_back(printable);
  }
  return shown;
}

// What R logged as registering over uTP3: "<host> <short tag of the id>".
std::vector<std::string> WanRegisteredOverUtp3(const std::string& log) {
  static const std::regex kRegistered(
      R"(RelayServer: RS registered RC=0x[0-9a-f]+ as ([0-9A-F]{4}) from ([0-9.]+)/uTP3)");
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
  const ByteVector key =
      CreateSyncSecretFromString(kWanSecret)->GetKeyMaterial().Bytes();
  ASSERT_FALSE(key.empty());
  secrets.emplace_back(key.begin(), key.end());
  const std::string cPath = net_->Work() / "c.pcap";
  const std::string rPath = net_->Work() / "r.pcap";
  auto cCapture = std::make_unique<PacketCapture>(net_->In("C", {}), "eth0", cPath,
                                                  net_->Work() / "c.tcpdump");
  auto rCapture = std::make_unique<PacketCapture>(net_->In("R", {}), "eth0", rPath,
                                                  net_->Work() / "r.tcpdump");
  ASSERT_TRUE(cCapture->Listening());
  ASSERT_TRUE(rCapture->Listening());
  StartAll({&a, &b, &c});

  // C meets both through R; A and B keep their direct tunnel.
  EXPECT_TRUE(WaitFor(
      [&] {
        return !WanFoundAt(c, a.OwnId(), "PROXY_UTP3").empty() &&
               !WanFoundAt(c, b.OwnId(), "PROXY_UTP3").empty();
      },
      std::chrono::seconds(120)))
      << Logs();
  const NftCounts dropped = net_->Counter("X", "blocked");
  EXPECT_GT(dropped.packets, 0u);
  EXPECT_EQ(WanFirstTransport(a, b.OwnId()), "uTP3") << a.Log();
  EXPECT_EQ(WanFirstTransport(b, a.OwnId()), "uTP3") << b.Log();
  EXPECT_EQ(WanFoundAt(c, a.OwnId(), "uTP3"), "");
  EXPECT_EQ(WanFoundAt(c, b.OwnId(), "uTP3"), "");
  // Each registered with R over uTP3; R joined C's connections.
  const std::vector<std::string> registered = WanRegisteredOverUtp3(relay_->Log());
  for (const AgentGroup::Member* member : members_) {
    const std::string expected = net_->Address(member->name) + " " + member->OwnId().substr(36);
    EXPECT_NE(std::find(registered.begin(), registered.end(), expected), registered.end())
        << member->name << "\n" << relay_->Log();
  }
  static const std::regex kJoined(
      R"(RelayServer: RC=0x[0-9a-f]+ < socket=0x[0-9a-f]+ > RC=0x[0-9a-f]+)");
  EXPECT_GE(WanCount(relay_->Log(), kJoined), 2u) << relay_->Log();

  // The tree reaches C through R.
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a.folder, c.folder).empty(); },
                      std::chrono::seconds(WanFullSizes() ? 600 : 150)))
      << AgentGroup::FolderDifference(a.folder, c.folder) << Logs();
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a.folder, b.folder).empty(); },
                      std::chrono::seconds(60)))
      << AgentGroup::FolderDifference(a.folder, b.folder);
  cCapture->Stop();
  rCapture->Stop();
  const NftCounts droppedAtEnd = net_->Counter("X", "blocked");
  const NftCounts passed = net_->Counter("X", "passed_other");
  const NftCounts relayed = net_->Counter("X", "passed_r");
  EXPECT_GE(droppedAtEnd.packets, dropped.packets);
  EXPECT_EQ(passed.packets, 0u);
  EXPECT_GT(relayed.bytes, 4u << 20);
  std::printf("X dropped %llu packets (%llu when C had found both), passed %llu of others, "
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

}  // namespace

// The agent's tracker client against tools/test-tracker over loopback: the
// controller's requests as the tracker logs them, the peer lists it hands
// back, the tracker's switches as the connection sees them, and uTP through
// the UDP manager.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/FolderConfig.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "net/ConnectionFactory.h"
#include "net/Network.h"
#include "net/NetworkConfig.h"
#include "net/ServiceConnectionManager.h"
#include "net/TrackerAddress.h"
#include "net/TrackerController.h"
#include "net/TrackerMessageListener.h"
#include "net/TrackerServer.h"
#include "net/UDPSocketManager.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/PythonBencode.h"
#include "support/RunningMessageThread.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

using Strings = std::vector<std::string>;
using Tracker::Server;

// The tracker program with its switches; its output lines as they come.
class TestTrackerProgram {
 public:
  explicit TestTrackerProgram(const Strings& switches) {
    Strings arguments = {QM_TEST_TRACKER_PROGRAM, "--bind", "127.0.0.1"};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    output_ = folder_.Path() + "/tracker.out";
    program_ = std::make_unique<RunningProgram>(arguments, folder_.Path(), output_);
    std::string line;
    if (WaitFor([&] { return Line("listening ", &line); }, std::chrono::seconds(30))) {
      address = SockAddr::Parse(line.substr(10).c_str());
    }
  }
  ~TestTrackerProgram() { program_->Stop(); }

  Strings Lines() const {
    Strings lines;
    std::istringstream text(ReadFileText(output_));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The first line starting with prefix.
  bool Line(const std::string& prefix, std::string* found = nullptr) const {
    for (const std::string& line : Lines()) {
      if (line.rfind(prefix, 0) != 0) continue;
      if (found != nullptr) *found = line;
      return true;
    }
    return false;
  }
  // The bytes of every frame of that transport ("tcp" or "utp").
  std::vector<ByteVector> Frames(const std::string& transport) const {
    std::vector<ByteVector> frames;
    for (const std::string& line : Lines()) {
      if (line.rfind("frame " + transport + " ", 0) != 0) continue;
      const size_t hex = line.find(' ', 7 + transport.size());
      frames.push_back(HexBytes(hex == std::string::npos ? "" : line.substr(hex + 1)));
    }
    return frames;
  }

  SockAddr address;

 private:
  TempFolder folder_;
  std::string output_;
  std::unique_ptr<RunningProgram> program_;
};

// The network the client needs: the service pool, a core thread, the
// settings a tracker connection reads.
class TestTrackerClientTest : public ::testing::Test {
 public:
  TestTrackerClientTest()
      : savedNetwork_(NetworkConfiguration::Instance().Get()),
        savedPort_(CoreSettings().actual_bind_port.load()),
        savedExternalPort_(CoreSettings().external_port.load()),
        savedIPv4_(CoreSettings().net_disable_ipv4.load()),
        savedIPv6_(CoreSettings().net_disable_ipv6.load()),
        savedLan_(CoreSettings().net_allow_lan_connections.load()) {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreSettings().max_packet_size.store(32);
    CoreSettings().actual_bind_port.store(4000);
    CoreSettings().external_port.store(0);
    CoreSettings().net_disable_ipv4.store(false);
    CoreSettings().net_disable_ipv6.store(false);
    CoreSettings().net_allow_lan_connections.store(true);
    manager_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return manager_.IsLoopRunning(); }));
    Net::SetServiceConnectionManager(&manager_);
    core_ = std::make_unique<RunningMessageThread>(run_);
  }
  ~TestTrackerClientTest() override {
    core_->RunAndWait([this] {
      Tracker::Controller::Instance().Clear();
      Tracker::Controller::Instance().SetRunContext(nullptr);
      server_.reset();
    });
    core_.reset();
    EXPECT_TRUE(WaitFor([&] { return manager_.PipeCount() == 0; }, std::chrono::seconds(20)));
    Net::SetServiceConnectionManager(nullptr);
    manager_.Stop();
    if (udp_ != nullptr) {
      EXPECT_TRUE(WaitFor([&] { return udp_->PipeCount() == 0; }, std::chrono::seconds(20)));
      ConnectionFactory::SetUdpPools(nullptr, nullptr);
      udp_->Stop();
    }
    FolderConfig::ClearAll();
    NetworkConfiguration::Instance().Set(savedNetwork_);
    CoreSettings().actual_bind_port.store(savedPort_);
    CoreSettings().external_port.store(savedExternalPort_);
    CoreSettings().net_disable_ipv4.store(savedIPv4_);
    CoreSettings().net_disable_ipv6.store(savedIPv6_);
    CoreSettings().net_allow_lan_connections.store(savedLan_);
  }

  void Protocols(const char* text) {
    ASSERT_TRUE(run_->settings->SetValueFromText(TransferSettings::kTrackerProtocols, text));
  }
  // A UDP manager on a free loopback port, as the network's IPv4 pool.
  void StartUdp() {
    udp_ = std::make_unique<UDPSocketManager>("UDP4");
    ASSERT_EQ(udp_->Listen(SockAddr(0x7F000001u, 0)), 0);
    ASSERT_TRUE(WaitFor([&] { return udp_->IsUdpEnabled(); }, std::chrono::seconds(10)));
    ConnectionFactory::SetUdpPools(udp_.get(), nullptr);
  }
  // A bare server of the tracker on the core thread, owned by the fixture.
  void StartServer(const SockAddr& tracker) {
    ASSERT_TRUE(core_->RunAndWait([&] {
      server_ = std::make_shared<Server>(run_, &owner_, 300, tracker, SockAddr::Any(true));
      server_->StartConnecting();
    }));
  }
  // Runs on the core thread and answers what it read.
  template <class T>
  T OnCore(const std::function<T()>& read) {
    T value{};
    EXPECT_TRUE(core_->RunAndWait([&] { value = read(); }));
    return value;
  }

  // What a bare server tells its owner; on connecting it sends one request.
  class Owner : public Server::IListener {
   public:
    void OnServerMessage(const std::shared_ptr<Server>&, const BencEntity& dictionary) override {
      std::lock_guard<std::mutex> guard(mutex);
      events.push_back("message " + dictionary.ToSanitizedJson());
    }
    void OnServerStateChanged(const std::shared_ptr<Server>& server, int state, int slot) override {
      {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back("state " + std::to_string(state) + " " + std::to_string(slot));
      }
      if (state != Server::kConnected) return;
      BencEntity request(BENC_DICT);
      request.AsDict().InsertString("m", "get_peers");
      request.AsDict().InsertString("peer", std::string(20, 'P'));
      request.AsDict().InsertString("share", "SH");
      server->SendToSlot(slot, request);
    }
    const int* GetPreferredSlot() override { return &preferred; }
    void Clear() {
      std::lock_guard<std::mutex> guard(mutex);
      events.clear();
    }
    Strings Events() {
      std::lock_guard<std::mutex> guard(mutex);
      return events;
    }
    bool Has(const std::string& event) {
      const Strings all = Events();
      return std::find(all.begin(), all.end(), event) != all.end();
    }

    int preferred = 0;
    std::mutex mutex;
    Strings events;
  };

  LogCapture log_{LogCategory::kNetwork};
  std::shared_ptr<RunContext> run_ = std::make_shared<RunContext>();
  ServiceConnectionManager manager_{"ServiceConnectionManager", 0};
  std::unique_ptr<UDPSocketManager> udp_;
  std::unique_ptr<RunningMessageThread> core_;
  Owner owner_;
  std::shared_ptr<Server> server_;

 private:
  NetworkConfiguration::Values savedNetwork_;
  int32_t savedPort_;
  int32_t savedExternalPort_;
  bool savedIPv4_;
  bool savedIPv6_;
  bool savedLan_;
};

// A folder's discovery: each peer of every reply as "<first byte of p> <address of
// tcp_list or utp_list> lp <lp>".
class TestTrackerFolder : public Tracker::IMessageListener {
 public:
  void OnTrackerError(const TrackerAddress&,
                      const SyncDiscoveryStateListener::TrackerErrors&) override {}
  void OnTrackerMessage(const TrackerAddress&, const BencEntity& reply) override {
    const BencEntity* peers = reply.FindKey("peers");
    if (peers == nullptr || !peers->IsList()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const BencEntity& peer : peers->GetVectorUnchecked()) {
      const std::string id = peer.AsDict().GetString("p");
      std::string where = "none";
      for (const char* key : {"tcp_list", "utp_list"}) {
        const BencEntity* list = peer.FindKey(key);
        if (list == nullptr || !list->IsList() || list->GetVectorUnchecked().empty()) continue;
        const std::string compact = list->GetVectorUnchecked().front().GetString();
        bool ok = false;
        const SockAddr address = SockAddr::FromCompact(
            reinterpret_cast<const uint8_t*>(compact.data()), compact.size(), &ok);
        where = std::string(key) + " " + (ok ? address.AddressToString() : "bad");
      }
      char first[3];
      snprintf(first, sizeof(first), "%02x", id.empty() ? 0 : static_cast<uint8_t>(id[0]));
      peers_.insert(std::string(first) + " " + where + " lp " +
                    std::to_string(peer.AsDict().GetInt("lp", 0)));
    }
  }
  std::set<std::string> Peers() {
    std::lock_guard<std::mutex> guard(mutex_);
    return peers_;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> peers_;
};

std::shared_ptr<FolderKey> TestTrackerKey(const Secrets::String& secret, uint8_t fill) {
  std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(secret, 2);
  uint8_t bytes[PeerID::kSize];
  std::fill(std::begin(bytes), std::end(bytes), fill);
  key->SetPeerID(PeerID::FromBytes(bytes, sizeof(bytes)));
  return key;
}

void TestTrackerUse(const SockAddr& tracker) {
  FolderConfig::Groups lists;
  ServerAddressList::Addresses addresses;
  addresses.emplace_back(tracker.ToString().c_str());
  lists.push_back(std::move(addresses));
  FolderConfig::ClearAll();
  auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceFile);
  config->SetLists(std::move(lists), {}, {});
  FolderConfig::SetDefault(config);
}

// The hex of the string value of key in python's one-line form.
std::string TestTrackerPythonHex(const std::string& decoded, const std::string& key) {
  const std::string marker = "'" + key + "': x'";
  const size_t at = decoded.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return decoded.substr(start, decoded.find('\'', start) - start);
}

TEST_F(TestTrackerClientTest, TwoFoldersOfAShareLearnOfEachOtherAndTheTrackerReadsTheRequest) {
  TestTrackerProgram tracker({});
  ASSERT_NE(tracker.address.GetPort(), 0);
  Protocols("tcp");
  CoreSettings().external_port.store(40000);
  NetworkConfiguration::Values network;
  NetworkInterfaces::Interface eth0;
  eth0.name = "eth0";
  for (const char* text : {"192.168.1.10", "2001:db8::5"}) {
    const SockAddr address = SockAddr::Parse(text);
    eth0.AddAddress(address, address.FullMask(), 0);
  }
  network.interfaces["eth0"] = eth0;
  NetworkConfiguration::Instance().Set(network);
  TestTrackerUse(tracker.address);
  const Secrets::String secret = SyncSecret::GenerateNew();
  TestTrackerFolder first;
  TestTrackerFolder second;
  ASSERT_TRUE(core_->RunAndWait([&] {
    Tracker::Controller::Instance().SetRunContext(run_);
    Tracker::Controller::Instance().Register(TestTrackerKey(secret, 0xA1), &first, {});
    Tracker::Controller::Instance().Register(TestTrackerKey(secret, 0xB2), &second, {});
  }));
  // The first request finds nobody else; the answer to the second lists the
  // first announcer with the address its request came from and its outside
  // port, and reaches both folders of the share.
  const std::set<std::string> expected = {"a1 tcp_list 127.0.0.1 lp 40000"};
  EXPECT_TRUE(WaitFor([&] { return first.Peers() == expected && second.Peers() == expected; },
                      std::chrono::seconds(30)))
      << ::testing::PrintToString(first.Peers()) << ::testing::PrintToString(tracker.Lines());

  // The requests as python3 reads them: the keys in byte order, "la_list"
  // one string holding a list of the compact addresses with the bind port.
  std::vector<ByteVector> frames = tracker.Frames("tcp");
  ASSERT_GE(frames.size(), 2u);
  std::set<std::string> peers;
  for (const ByteVector& frame : frames) {
    if (frame.empty()) continue;
    const std::string decoded = PythonDecodeBencode(frame);
    const std::string list = TestTrackerPythonHex(decoded, "la_list");
    const std::string peer = TestTrackerPythonHex(decoded, "peer");
    peers.insert(peer.substr(0, 2));
    EXPECT_EQ(decoded, "{'la_list': x'" + list + "', 'lp': 40000, 'm': 'get_peers', 'peer': x'" +
                           peer + "', 'pv': 2, 'share': x'" +
                           TestTrackerPythonHex(decoded, "share") + "', 'up': 40000}\n");
    EXPECT_EQ(PythonDecodeBencode(HexBytes(list)),
              "[x'c0a8010a0fa0', x'20010db80000000000000000000000050fa0']\n");
  }
  EXPECT_EQ(peers, (std::set<std::string>{"a1", "b2"}));
  ASSERT_TRUE(core_->RunAndWait([&] {
    Tracker::Controller::Instance().Unregister(&first);
    Tracker::Controller::Instance().Unregister(&second);
  }));
}

TEST_F(TestTrackerClientTest, TheTrackersSwitchesReachTheConnectionAsTheyShould) {
  struct Case {
    Strings switches;
    // The event after the connection came up (state 2 on slot 3).
    std::string message;
    // How the slot stands once that has happened.
    std::function<void(TestTrackerClientTest&)> check;
  };
  const std::vector<Case> cases = {
      {{"--time", "12345"},
       "message {\"peers\":[],\"share\":\"5348\",\"time\":12345}",
       [](TestTrackerClientTest& test) {
         EXPECT_EQ(test.OnCore<int>([&] { return test.server_->GetAnsweringSlot(); }), 3);
         EXPECT_EQ(test.OnCore<int64_t>([&] { return test.server_->GetSlotStatus(3).awaiting; }),
                   0);
       }},
      {{"--delay", "2"},
       "",
       [](TestTrackerClientTest& test) {
         EXPECT_TRUE(WaitFor(
             [&] {
               const Strings events = test.owner_.Events();
               return !events.empty() && events.back().rfind("message {\"peers\"", 0) == 0;
             },
             std::chrono::seconds(20)));
       }},
      // An empty dictionary makes the answering slot but keeps the clock.
      {{"--empty"},
       "message {}",
       [](TestTrackerClientTest& test) {
         EXPECT_EQ(test.OnCore<int>([&] { return test.server_->GetAnsweringSlot(); }), 3);
         EXPECT_NE(test.OnCore<int64_t>([&] { return test.server_->GetSlotStatus(3).awaiting; }),
                   0);
       }},
      // A frame that is no bencoding is logged; the connection stays.
      {{"--corrupt"},
       "",
       [](TestTrackerClientTest& test) {
         EXPECT_TRUE(WaitFor([&] { return test.log_.Contains("got corrupted packet"); },
                             std::chrono::seconds(20)));
         EXPECT_TRUE(test.OnCore<bool>([&] { return test.server_->HasSocket(3); }));
         EXPECT_EQ(test.OnCore<int>([&] { return test.server_->GetState(); }), Server::kConnected);
       }},
      // A reply above the tracker's bound (1 MiB, where other message
      // sockets take 32) is read whole as a sample within it: of its empty
      // dictionaries, no entry, none is kept, its own share arrives, and
      // the connection stays.
      {{"--huge-reply", "2"},
       "",
       [](TestTrackerClientTest& test) {
         const auto cutReply = [&test] {
           for (const std::string& event : test.owner_.Events()) {
             if (event.rfind("message {\"peers\":[],\"share\":\"5348\",\"time\":", 0) == 0) {
               return true;
             }
           }
           return false;
         };
         EXPECT_TRUE(WaitFor(cutReply, std::chrono::seconds(20)));
         EXPECT_TRUE(test.log_.Contains("over the bound: reading a sample of its peers in "));
         EXPECT_TRUE(test.OnCore<bool>([&] { return test.server_->HasSocket(3); }));
         EXPECT_EQ(test.OnCore<SYNC_ERROR>([&] { return test.server_->GetSlotStatus(3).error; }),
                   SE_NO_ERROR);
       }},
      // The answer arrives, then the tracker's close fails the only slot.
      {{"--close-after", "1"},
       "state 3 4",
       [](TestTrackerClientTest& test) {
         EXPECT_EQ(test.OnCore<SYNC_ERROR>([&] { return test.server_->GetSlotStatus(3).error; }),
                   SE_CONNECTION_EOF);
         const Strings events = test.owner_.Events();
         ASSERT_EQ(events.size(), 4u);
         EXPECT_EQ(events[2].rfind("message {\"peers\"", 0), 0u) << events[2];
       }},
  };
  Protocols("tcp");
  for (const Case& each : cases) {
    SCOPED_TRACE(each.switches.front());
    TestTrackerProgram tracker(each.switches);
    ASSERT_NE(tracker.address.GetPort(), 0);
    owner_.Clear();
    StartServer(tracker.address);
    EXPECT_TRUE(WaitFor([&] { return owner_.Has("state 2 3"); }, std::chrono::seconds(20)));
    if (!each.message.empty()) {
      EXPECT_TRUE(WaitFor([&] { return owner_.Has(each.message); }, std::chrono::seconds(20)))
          << ::testing::PrintToString(owner_.Events());
    }
    each.check(*this);
    ASSERT_TRUE(core_->RunAndWait([&] { server_.reset(); }));
  }
}

TEST_F(TestTrackerClientTest, UtpThroughTheUdpManagerTakesOverFromTcp) {
  TestTrackerProgram tracker({"--utp"});
  ASSERT_NE(tracker.address.GetPort(), 0);
  StartUdp();
  Protocols("utp;tcp");
  StartServer(tracker.address);
  // uTP over IPv4 answers; the TCP connection that came up beside it goes.
  EXPECT_TRUE(WaitFor([&] { return OnCore<int>([&] { return server_->GetAnsweringSlot(); }) == 0; },
                      std::chrono::seconds(30)))
      << ::testing::PrintToString(owner_.Events()) << ::testing::PrintToString(tracker.Lines());
  EXPECT_TRUE(WaitFor([&] { return !OnCore<bool>([&] { return server_->HasSocket(3); }); },
                      std::chrono::seconds(10)));
  EXPECT_FALSE(tracker.Frames("utp").empty());
  EXPECT_EQ(OnCore<int>([&] { return server_->GetState(); }), Server::kConnected);
}

TEST_F(TestTrackerClientTest, ATrackerThatTakesNothingFailsWhetherOrNotUdpRuns) {
  // A port nobody listens on: TCP is refused, uTP hears nothing.
  SockAddr nobody;
  {
    TestTrackerProgram gone({});
    nobody = gone.address;
  }
  ASSERT_NE(nobody.GetPort(), 0);
  ASSERT_TRUE(run_->settings->SetValueFromText(TransferSettings::kNetDefaultTimeout, "3"));
  Protocols("utp;tcp");
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "with a UDP manager" : "without one");
    if (udp) StartUdp();
    owner_.Clear();
    StartServer(nobody);
    EXPECT_TRUE(WaitFor([&] { return owner_.Has("state 3 4"); }, std::chrono::seconds(30)))
        << ::testing::PrintToString(owner_.Events());
    // The retry pass may be opening them again: failed until they connect.
    EXPECT_TRUE(OnCore<bool>([&] { return server_->GetSlotStatus(0).HasFailed(); }));
    EXPECT_TRUE(OnCore<bool>([&] { return server_->GetSlotStatus(3).HasFailed(); }));
    ASSERT_TRUE(core_->RunAndWait([&] { server_.reset(); }));
  }
}

}  // namespace

/*
 * Drives the process-wide tracker controller through registrations, requests, replies and
 * failures, with servers wired to a hand-driven network in place of real connections. The fixture
 * saves the global settings, sets known ones and installs a factory that keeps a pointer to each
 * server it makes. A test registers folders, connects or feeds a server's slots, then reads the
 * requests off the wire or the events the folders recorded. Time moves only when a test advances
 * the clock, so retry and resend limits can be checked to the second. As the controller outlives
 * each test, the fixture's destructor has to detach everything it lent to it.
 */
#include "net/TrackerController.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderConfig.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "net/NetworkConfig.h"
#include "net/TrackerAddress.h"
#include "net/TrackerMessageListener.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/TrackerFakes.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

using Tracker::Controller;
using Tracker::Server;
using Strings = std::vector<std::string>;

// Every byte has the same value, so the first byte alone identifies the peer; SentPeers relies on
// that.
PeerID TrackerControllerPeer(uint8_t fill) {
  uint8_t bytes[PeerID::kSize];
  std::fill(std::begin(bytes), std::end(bytes), fill);
  return PeerID::FromBytes(bytes, sizeof(bytes));
}

// The expected bytes come from SockAddr's own encoder, so the tests check which addresses a
// request names, not how a compact address is laid out.
std::string TrackerControllerCompact(const char* text) {
  ByteVector bytes;
  SockAddr::Parse(text).AppendCompact(&bytes, true);
  return std::string(bytes.begin(), bytes.end());
}

// A bencoded string is its byte count, a colon and the bytes: "SHARE" becomes "5:SHARE". The count
// comes from size(), so binary data with zero bytes works.
std::string TrackerControllerString(const std::string& bytes) {
  return std::to_string(bytes.size()) + ":" + bytes;
}

// A folder's discovery as the controller sees it: "message <n>" with the
// reply's "n", "error <slot>,<slot>..." with the failed slots.
class RecordingTrackerFolder : public Tracker::IMessageListener {
 public:
  // The event list is borrowed and has to outlive the recorder. Several folders write into the
  // same list, which makes the order between them visible.
  RecordingTrackerFolder(std::string name, Strings* events)
      : name_(std::move(name)), events_(events) {}
  // Each failed slot is written as its number and the error's name, with commas between slots
  // only, as in "folder error 3:SE_CONNECTION_EOF".
  void OnTrackerError(const TrackerAddress&,
                      const SyncDiscoveryStateListener::TrackerErrors& errors) override {
    std::string slots;
    for (const auto& [slot, info] : errors) {
      slots += (slots.empty() ? "" : ",") + std::to_string(slot) + ":" +
               std::string(SyncErrorToName(info.sync_error));
    }
    events_->push_back(name_ + " error " + slots);
  }
  void OnTrackerMessage(const TrackerAddress&, const BencEntity& reply) override {
    events_->push_back(name_ + " message " + std::to_string(reply.AsDict().GetInt("n", -1)));
  }

 private:
  std::string name_;
  Strings* events_;
};

// The process's controller over wired servers, a configuration of the
// trackers the test names, the interfaces the test gives, the clocks held.
class TrackerControllerTest : public ::testing::Test {
 protected:
  // The initializers read the process-wide settings before the body overwrites them, and the
  // destructor stores them back. A setting newly changed in the body needs a saved member as well,
  // or it leaks into later tests.
  TrackerControllerTest()
      : savedNetwork_(NetworkConfiguration::Instance().Get()),
        savedPort_(CoreSettings().actual_bind_port.load()),
        savedExternalPort_(CoreSettings().external_port.load()),
        savedOnlyBind_(CoreSettings().use_only_bind_interface.load()),
        savedLan_(CoreSettings().net_allow_lan_connections.load()),
        savedIPv4_(CoreSettings().net_disable_ipv4.load()),
        savedIPv6_(CoreSettings().net_disable_ipv6.load()),
        savedMode_(CoreSettings().tracker_mode.Get()),
        savedOffset_(CoreClock::peerClockOffset.load()) {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreSettings().max_packet_size.store(32);
    CoreSettings().actual_bind_port.store(4000);
    // With external_port at 0 a request has neither "lp" nor "up"; the exact byte string in the
    // first test depends on that.
    CoreSettings().external_port.store(0);
    CoreSettings().use_only_bind_interface.store(false);
    CoreSettings().net_allow_lan_connections.store(true);
    CoreSettings().net_disable_ipv4.store(false);
    CoreSettings().net_disable_ipv6.store(false);
    CoreSettings().tracker_mode.Set("lb");
    run_->settings->SetValueFromText(TransferSettings::kTrackerProtocols, "utp;tcp");
    NetworkConfiguration::Values network;
    network.interfaces["eth0"] =
        Interface("eth0", {"192.168.1.10", "127.0.0.1", "169.254.3.4", "fe80::1", "2001:db8::5"});
    NetworkConfiguration::Instance().Set(network);
    controller_.SetRunContext(run_);
    // The factory captures the fixture, so it may not stay installed after the test. Each server
    // it makes is also kept in made_, which lets tests drive it but keeps it alive after the
    // controller lets go.
    controller_.UseServerFactory([this](const std::shared_ptr<RunContext>& run, Controller* owner,
                                        const Controller::AddressPair& pair) {
      auto server = std::make_shared<WiredTrackerServer>(network_, run, owner, pair.first,
                                                         pair.second, Controller::kRequestInterval);
      made_.push_back(server);
      return server;
    });
    Trackers({{"10.0.0.1:3000"}});
  }
  ~TrackerControllerTest() override {
    // Registrations go first, while the factory and run context are still set. Then the factory,
    // which points to this object, is removed, the last server references are dropped, and the
    // network is settled before the members are destroyed.
    controller_.Clear();
    controller_.UseServerFactory(nullptr);
    controller_.SetRunContext(nullptr);
    made_.clear();
    network_.Settle();
    FolderConfig::ClearAll();
    NetworkConfiguration::Instance().Set(savedNetwork_);
    CoreSettings().actual_bind_port.store(savedPort_);
    CoreSettings().external_port.store(savedExternalPort_);
    CoreSettings().use_only_bind_interface.store(savedOnlyBind_);
    CoreSettings().net_allow_lan_connections.store(savedLan_);
    CoreSettings().net_disable_ipv4.store(savedIPv4_);
    CoreSettings().net_disable_ipv6.store(savedIPv6_);
    CoreSettings().tracker_mode.Set(savedMode_);
    CoreClock::peerClockOffset.store(savedOffset_);
  }

  static NetworkInterfaces::Interface Interface(const std::string& name,
                                                const std::vector<const char*>& addresses) {
    NetworkInterfaces::Interface entry;
    entry.name = name;
    for (const char* text : addresses) {
      const SockAddr address = SockAddr::Parse(text);
      entry.AddAddress(address, address.FullMask(), 0);
    }
    return entry;
  }
  // The default configuration's trackers, one group per entry.
  static void Trackers(const std::vector<std::vector<const char*>>& groups) {
    // An empty list of groups is allowed and gives a default configuration without any tracker.
    FolderConfig::Groups lists;
    for (const auto& group : groups) {
      ServerAddressList::Addresses addresses;
      for (const char* text : group) addresses.emplace_back(text);
      lists.push_back(std::move(addresses));
    }
    FolderConfig::ClearAll();
    auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceFile);
    config->SetLists(std::move(lists), {}, {});
    FolderConfig::SetDefault(config);
  }
  // Keys made from one secret have the same share id and differ only in peer, which is how the
  // reply test puts two folders on one share.
  static std::shared_ptr<FolderKey> Key(const Secrets::String& secret, uint8_t peer) {
    std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(secret, 2);
    key->SetPeerID(TrackerControllerPeer(peer));
    return key;
  }
  // The request built for a registration of this share and peer.
  std::string Request(std::vector<PeerID> accepted = {}) const {
    Controller::Registration registration;
    registration.peerId = TrackerControllerPeer(0x11);
    registration.shareId = ByteVector("SHARE", 5);
    registration.peers = std::move(accepted);
    BencEntity request(BENC_DICT);
    controller_.BuildRequest(registration, request.AsDict());
    const ByteVector bytes = Bencoding::Serialize(request);
    return std::string(bytes.begin(), bytes.end());
  }
  // The first byte of the "peer" of each request the server's slot sent
  // since the last call: which folder was announced.
  Strings SentPeers(WiredTrackerServer& server, int slot) {
    Strings shares;
    // Settling first lets pending writes reach the wire. Without it a request just sent could be
    // missed here and turn up in the next call.
    network_.Settle();
    for (const ByteVector& frame : TrackerUnframe(server.Wire(slot).TakeSent())) {
      if (frame.empty()) continue;
      BencEntity request;
      Bencoding::ParseByteVector(frame, request);
      EXPECT_EQ(request.AsDict().GetString("m"), "get_peers");
      shares.push_back(request.AsDict().GetString("peer").substr(0, 1));
    }
    return shares;
  }

  // Declared first, so the lock is taken before the other members are built and released after
  // they are destroyed.
  ScopedCoreLock lock_;
  FakeMonotonicSeconds clock_;
  LogCapture log_{LogCategory::kNetwork};
  HandDrivenNetwork network_;
  std::shared_ptr<RunContext> run_ = std::make_shared<RunContext>();
  Controller& controller_ = Controller::Instance();
  // These are owning pointers: a test that wants a server to go away, or a new one to be made for
  // the same address, has to clear this list too.
  std::vector<std::shared_ptr<WiredTrackerServer>> made_;
  Strings events_;

 private:
  NetworkConfiguration::Values savedNetwork_;
  int32_t savedPort_;
  int32_t savedExternalPort_;
  bool savedOnlyBind_;
  bool savedLan_;
  bool savedIPv4_;
  bool savedIPv6_;
  std::string savedMode_;
  int64_t savedOffset_;
};

TEST_F(TrackerControllerTest, ARequestIsTheBencodedDictionaryOfItsKeysInByteOrder) {
  const std::string list =
      "l" + TrackerControllerString(TrackerControllerCompact("192.168.1.10:4000")) +
      TrackerControllerString(TrackerControllerCompact("[2001:db8::5]:4000")) + "e";
  // The value of "la_list" is a string that itself holds a bencoded list, hence the length in
  // front of the "l". Near the end, "2:pv" is a key and "i2e" its integer value 2.
  EXPECT_EQ(Request(), "d7:la_list" + TrackerControllerString(list) + "1:m9:get_peers4:peer20:" +
                           std::string(20, '\x11') + "2:pvi2e5:share5:SHAREe");
  // The accepted peers, one after another.
  const std::string withPeers = Request({TrackerControllerPeer(0xA1), TrackerControllerPeer(0xB2)});
  // The ids are joined into one string without separators: two peers of 20 bytes give the length
  // 40.
  EXPECT_NE(withPeers.find("3:pwl40:" + std::string(20, '\xA1') + std::string(20, '\xB2')),
            std::string::npos);
}

TEST_F(TrackerControllerTest, TheSettingsDecideWhichAddressesAndPortsARequestNames) {
  struct Case {
    const char* name;
    std::function<void()> set;
    // Present keys with their values, in the order the request has them.
    std::string la;
    std::vector<const char*> laList;
    int lp;
    int up;
  };
  // A failed ASSERT returns from the lambda only. The failure is recorded, but the case's
  // remaining steps still run.
  const auto transfer = [this](uint64_t key, const char* text) {
    ASSERT_TRUE(run_->settings->SetValueFromText(key, text)) << key;
  };
  const auto flag = [this](uint64_t key, bool on) {
    BencEntity value;
    value.SetBool(on);
    ASSERT_TRUE(run_->settings->SetValue(key, &value, nullptr)) << key;
  };
  const std::vector<Case> cases = {
      {"external_port",
       [] { CoreSettings().external_port.store(40000); },
       "",
       {"192.168.1.10:4000", "[2001:db8::5]:4000"},
       40000,
       40000},
      {"use_only_bind_interface without a bind interface: stub and external address only",
       [&transfer, &flag] {
         // No bind address is configured, so the interface's own addresses drop out and only the
         // two set below remain. The stub gets the bound port 4000, while the external address
         // keeps its own port 5000.
         CoreSettings().use_only_bind_interface.store(true);
         flag(TransferSettings::kMgmtServerPeer, true);
         transfer(TransferSettings::kExternalAddr, "198.51.100.7:5000");
       },
       "",
       {"127.0.38.39:4000", "198.51.100.7:5000"},
       0,
       0},
      {"the stub an interface carries is listed once",
       [&transfer, &flag] {
         flag(TransferSettings::kMgmtServerPeer, true);
         transfer(TransferSettings::kMgmtServerPeerStubAddr, "192.168.1.10");
       },
       "",
       {"192.168.1.10:4000", "[2001:db8::5]:4000"},
       0,
       0},
      {"an external address without a port is left out",
       [&transfer] { transfer(TransferSettings::kExternalAddr, "198.51.100.7"); },
       "",
       {"192.168.1.10:4000", "[2001:db8::5]:4000"},
       0,
       0},
      {"the LAN refused",
       [] { CoreSettings().net_allow_lan_connections.store(false); },
       "",
       {"[2001:db8::5]:4000"},
       0,
       0},
      {"IPv6 off",
       [] { CoreSettings().net_disable_ipv6.store(true); },
       "",
       {"192.168.1.10:4000"},
       0,
       0},
      {"a bind address: itself under la, no other",
       [] {
         NetworkConfiguration::Values network = NetworkConfiguration::Instance().Get();
         // The bind address is given without a port; the request completes it with the bound port,
         // 4000.
         network.bindAddress = SockAddr::Parse("192.168.1.10");
         NetworkConfiguration::Instance().Set(network);
       },
       "192.168.1.10:4000",
       {},
       0,
       0},
  };
  // Taken before the loop, so that the case which sets a bind address can be undone along with the
  // rest.
  const NetworkConfiguration::Values network = NetworkConfiguration::Instance().Get();
  for (const Case& c : cases) {
    c.set();
    BencEntity request;
    const std::string bytes = Request();
    ASSERT_TRUE(Bencoding::ParseAll(bytes.data(), bytes.size(), request)) << c.name;
    EXPECT_EQ(request.AsDict().GetString("la"),
              c.la.empty() ? "" : TrackerControllerCompact(c.la.c_str()))
        << c.name;
    Strings listed;
    BencEntity list;
    // The list is bencoded inside a string and needs a parse of its own. When the key carries
    // nothing, listed stays empty and is compared with an empty laList.
    const std::string text = request.AsDict().GetString("la_list");
    if (!text.empty()) {
      ASSERT_TRUE(Bencoding::ParseAll(text.data(), text.size(), list)) << c.name;
      for (size_t i = 0; i < list.AsList().GetCount(); ++i) {
        bool ok = false;
        const std::string entry = list.AsList().ElementAt(i)->GetString();
        listed.push_back(
            SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(entry.data()), entry.size(), &ok)
                .ToString());
      }
    }
    EXPECT_EQ(listed, Strings(c.laList.begin(), c.laList.end())) << c.name;
    // 0 in the table means that the key is absent, since 0 is also the default passed to GetInt.
    EXPECT_EQ(request.AsDict().GetInt("lp", 0), c.lp) << c.name;
    EXPECT_EQ(request.AsDict().GetInt("up", 0), c.up) << c.name;
    // Request() was called without accepted peers, and then the key is left out instead of being
    // sent empty.
    EXPECT_EQ(request.AsDict().Find("pwl"), nullptr) << c.name;
    // Back to the fixture's settings.
    CoreSettings().external_port.store(0);
    CoreSettings().use_only_bind_interface.store(false);
    CoreSettings().net_allow_lan_connections.store(true);
    CoreSettings().net_disable_ipv6.store(false);
    flag(TransferSettings::kMgmtServerPeer, false);
    transfer(TransferSettings::kMgmtServerPeerStubAddr, "127.0.38.39");
    transfer(TransferSettings::kExternalAddr, "");
    NetworkConfiguration::Instance().Set(network);
  }
  // One request is built per case and only one case sets an external address without a port, so
  // the complaint is logged exactly once.
  EXPECT_EQ(log_.CountContaining("SyncTracker: Invalid external_address: 198.51.100.7"), 1u);
}

TEST_F(TrackerControllerTest, AFolderIsAnnouncedWhenItsTrackerConnectsAndAtOnceWhenConnected) {
  const Secrets::String secret = SyncSecret::GenerateNew();
  RecordingTrackerFolder first("first", &events_);
  RecordingTrackerFolder second("second", &events_);
  // Registering makes the server at once, but the request waits until a slot connects.
  controller_.Register(Key(secret, 0xA1), &first, {});
  ASSERT_EQ(made_.size(), 1u);
  WiredTrackerServer& server = *made_[0];
  server.ConnectSlot(0);
  EXPECT_EQ(SentPeers(server, 0), Strings{"\xA1"});
  controller_.Register(Key(SyncSecret::GenerateNew(), 0xB2), &second, {});
  EXPECT_EQ(made_.size(), 1u);
  // The second folder uses the same tracker, so no new server is made, and its request goes out on
  // the connected slot without any further event.
  EXPECT_EQ(SentPeers(server, 0), Strings{"\xB2"});
  // A better slot after a worse one: announced again on the better.
  controller_.Clear();
  // Clearing the controller is not enough: a server still held here would be reused, and made_[0]
  // would be the old, connected one.
  made_.clear();
  network_.Settle();
  controller_.Register(Key(secret, 0xA1), &first, {});
  WiredTrackerServer& again = *made_[0];
  // The clock is held, so the retry time has to be passed by hand and the server's tasks run
  // before slot 3 is connected.
  clock_.Advance(Server::kRetrySeconds);
  again.RunTasks();
  again.ConnectSlot(3);
  EXPECT_EQ(SentPeers(again, 3), Strings{"\xA1"});
  // The request went out on slot 3 in this same second, yet it is sent again: moving to a better
  // slot does not wait for the 300 seconds.
  again.ConnectSlot(0);
  EXPECT_EQ(SentPeers(again, 0), Strings{"\xA1"});
  EXPECT_TRUE(log_.Contains("TRACKER[10.0.0.1:3000, [::]:0] requesting peers for ["));
}

TEST_F(TrackerControllerTest, RegisteringAgainSendsNothingUntilTheRequestIsOlderThan300Seconds) {
  RecordingTrackerFolder folder("folder", &events_);
  const std::shared_ptr<FolderKey> key = Key(SyncSecret::GenerateNew(), 0xA1);
  controller_.Register(key, &folder, {});
  WiredTrackerServer& server = *made_[0];
  server.ConnectSlot(0);
  EXPECT_EQ(SentPeers(server, 0).size(), 1u);
  controller_.Register(key, &folder, {});
  EXPECT_TRUE(SentPeers(server, 0).empty());
  // At an age of exactly 300 seconds neither Tick nor Register sends; the request has to be older
  // than that.
  clock_.Advance(300);
  controller_.Tick();
  controller_.Register(key, &folder, {});
  EXPECT_TRUE(SentPeers(server, 0).empty());
  clock_.Advance(1);
  // The age is now 301, counted from the last request sent. Had the silent registrations before
  // reset it, nothing would go out here. The new peer list replaces the old one in the same call.
  controller_.Register(key, &folder, {TrackerControllerPeer(7)});
  EXPECT_EQ(SentPeers(server, 0).size(), 1u);
  EXPECT_EQ(controller_.Find(&folder)->peers, std::vector<PeerID>{TrackerControllerPeer(7)});
  // The second's pass sends what is older than 300 seconds.
  clock_.Advance(300);
  controller_.Tick();
  EXPECT_TRUE(SentPeers(server, 0).empty());
  clock_.Advance(1);
  controller_.Tick();
  EXPECT_EQ(SentPeers(server, 0).size(), 1u);
  // Registering the same listener again updates its entry and never adds a second one.
  EXPECT_EQ(controller_.Count(), 1u);
}

TEST_F(TrackerControllerTest, LoadBalancingPicksTheShareGroupAndHighAvailabilityUsesAll) {
  Trackers({{"10.0.0.1:3000"}, {"10.0.0.2:3000"}, {"10.0.0.3:3000"}});
  RecordingTrackerFolder folder("folder", &events_);
  const std::shared_ptr<FolderKey> key = Key(SyncSecret::GenerateNew(), 0xA1);
  controller_.Register(key, &folder, {});
  ASSERT_EQ(controller_.Find(&folder)->servers.size(), 1u);
  // The secret is random, so the group cannot be written down in advance. The test asks the
  // configuration for the same key and expects the controller to have made the same choice.
  const ServerAddressList::Group& picked = FolderConfig::GetForKey(key)->PickTrackerGroup(key);
  EXPECT_EQ((*controller_.Find(&folder)->servers.begin())->GetAddressPair().ipv4,
            picked.addresses[0].GetSockAddr());
  controller_.Unregister(&folder);
  CoreSettings().tracker_mode.Set("ha");
  EXPECT_TRUE(Tracker::IsHighAvailabilityMode());
  controller_.Register(key, &folder, {});
  // In "ha" mode the folder gets a server from each of the three groups, where "lb" gave it one.
  EXPECT_EQ(controller_.Find(&folder)->servers.size(), 3u);
  // The first registration's server still lives (the test holds it): reused.
  EXPECT_EQ(made_.size(), 3u);
}

TEST_F(TrackerControllerTest, AReplyReachesTheFoldersOfItsShareInOrderAndItsTimeTheClock) {
  const Secrets::String secret = SyncSecret::GenerateNew();
  RecordingTrackerFolder first("first", &events_);
  RecordingTrackerFolder other("other", &events_);
  RecordingTrackerFolder second("second", &events_);
  const std::shared_ptr<FolderKey> key = Key(secret, 0xA1);
  controller_.Register(key, &first, {});
  controller_.Register(Key(SyncSecret::GenerateNew(), 0xB2), &other, {});
  controller_.Register(Key(secret, 0xC3), &second, {});
  WiredTrackerServer& server = *made_[0];
  server.ConnectSlot(0);
  // 55 is a marker: it must survive the first reply, whose time of 0 is not taken as a clock
  // reading.
  CoreClock::peerClockOffset.store(55);
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertInt("n", 1);
  reply.AsDict().InsertInt64("time", 0);
  reply.AsDict().InsertByteVector("share", key->GetShareId());
  server.FeedSlot(0, reply);
  EXPECT_EQ(events_, (Strings{"first message 1", "second message 1"}));
  EXPECT_EQ(CoreClock::peerClockOffset.load(), 55);
  reply.AsDict().Delete("time");
  // The offset is the local wall time minus the tracker's time, so a tracker 90 seconds behind
  // gives 90.
  reply.AsDict().InsertInt64("time", CoreClock::wallTime.load() - 90);
  server.FeedSlot(0, reply);
  EXPECT_EQ(CoreClock::peerClockOffset.load(), 90);
  // Without a share, the clock only.
  BencEntity bare(BENC_DICT);
  bare.AsDict().InsertInt64("time", CoreClock::wallTime.load() - 7);
  server.FeedSlot(0, bare);
  EXPECT_EQ(CoreClock::peerClockOffset.load(), 7);
  // Two replies with a share reached two folders each, which makes 4; the reply without a share
  // added nothing.
  EXPECT_EQ(events_.size(), 4u);
  EXPECT_TRUE(log_.Contains("Tracker [10.0.0.1:3000, [::]:0] time is "));
}

TEST_F(TrackerControllerTest, AFailedTrackerGivesItsFoldersTheErrorOfEachSlot) {
  // Set before Register, since the server is made there. With TCP alone, slot 3 can fail without a
  // retry wait, and it is the only slot in the reported errors.
  run_->settings->SetValueFromText(TransferSettings::kTrackerProtocols, "tcp");
  RecordingTrackerFolder folder("folder", &events_);
  controller_.Register(Key(SyncSecret::GenerateNew(), 0xA1), &folder, {});
  WiredTrackerServer& server = *made_[0];
  server.CloseSlot(3);
  EXPECT_EQ(events_, Strings{"folder error 3:SE_CONNECTION_EOF"});
  // Unregistered: the server goes with its last registration.
  const std::weak_ptr<WiredTrackerServer> weak = made_[0];
  // The test's own reference has to go before Unregister, so that the controller's is the last one
  // and the weak pointer can show its release. The reference named server is not valid after that.
  made_.clear();
  controller_.Unregister(&folder);
  EXPECT_TRUE(weak.expired());
}

TEST_F(TrackerControllerTest, AConfigurationWithoutTrackersChangesNothing) {
  Trackers({});
  RecordingTrackerFolder folder("folder", &events_);
  controller_.Register(Key(SyncSecret::GenerateNew(), 0xA1), &folder, {});
  // No entry is left behind at all, as opposed to one with an empty set of servers.
  EXPECT_EQ(controller_.Find(&folder), nullptr);
  EXPECT_TRUE(made_.empty());
}

TEST_F(TrackerControllerTest, TheTrackerModeTakesOnlyItsTwoWords) {
  for (const char* word : {"lb", "ha"}) EXPECT_EQ(Tracker::ValidateTrackerMode(word), 0) << word;
  // The match is exact: upper case, a trailing space, an unknown word and no word at all are each
  // answered with 4, and 0 means accepted.
  for (const char* word : {"", "HA", "lb ", "rr"}) {
    EXPECT_EQ(Tracker::ValidateTrackerMode(word), 4) << word;
  }
}

}  // namespace

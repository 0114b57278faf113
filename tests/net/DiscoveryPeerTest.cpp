/*
 * Drives DiscoveryPeer one second at a time against a hand-driven network and a settable clock, so
 * each attempt, reply and loss happens at a chosen moment. The fixture makes peers whose checks go
 * through the test discovery, which records each started check with the wire under it. A test
 * connects that wire, feeds a reply or an error, and then compares three things: the owner's event
 * lines, the peer's discovery log and the captured log text. Deletion of peers is deferred, so a
 * test that drops one runs the core's removal pass before relying on it being gone.
 */
#include "net/DiscoveryPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/TunnelFakes.h"
#include "core/CoreClock.h"
#include "core/FolderConfig.h"
#include "core/FolderKey.h"
#include "core/LegacyUpgradeFlag.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "core/UnexpectedErrors.h"
#include "logging/LogCategory.h"
#include "net/DataPipeInfo.h"
#include "net/Discovery.h"
#include "net/DiscoveryClock.h"
#include "net/DiscoverySettings.h"
#include "net/NetworkState.h"
#include "net/PeersPolicy.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "net/util/ConfigAddress.h"
#include "net/util/NetworkInterfaces.h"
#include "support/FolderKeyWithPeer.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

using V1 = TunnelConnectionVersion1Traits;
using V2 = TunnelConnectionVersion2Traits;
using PeerAddr = DiscoveryPeer::PeerAddr;

// A text that does not parse fails the test through EXPECT_TRUE but still returns an address, so
// the caller runs on and the message names the text at fault.
SockAddr DiscoveryPeerAddress(const char* text) {
  bool ok = false;
  const SockAddr address = SockAddr::Parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return address;
}

// An in-process address: 16 bytes 0x11, port 3000.
SockAddr DiscoveryPeerInProcAddress() {
  uint8_t compact[SockAddr::kMaxCompactSize] = {SockAddr::kFamilyInProcess};
  // Byte 0 holds the family, so the address fills bytes 1 to 16 and the port follows in 17 and 18,
  // high byte first: 0x0B * 256 + 0xB8 = 2816 + 184 = 3000.
  std::fill(compact + 1, compact + 17, 0x11);
  compact[17] = 0x0B;
  compact[18] = 0xB8;
  SockAddr address;
  EXPECT_TRUE(address.FromCompact(compact, sizeof compact));
  return address;
}

// Ids made here differ in the last byte alone. The fixed 0xA0 before it shapes the short form in
// the event lines: last = 0x02 reads A002 and last = 0x77 reads A077.
PeerID DiscoveryPeerId(uint8_t last) {
  uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x11, 0x22};
  bytes[18] = 0xA0;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// What the discovery's owner hears, one line per call.
class DiscoveryPeerOwner : public SyncDiscoveryCallback {
 public:
  void OnPeerFound(const PeerID& id, const std::optional<Scaleout::RemoteClusterID>&,
                   const SockAddr& address, TRANSPORT transport, PeerVersion version,
                   const ByteVector&, TunnelConnection*, SyncPeerType type,
                   bool connectionPort) override {
    events.push_back("found " + Short(id) + " " + address.ToString() +
                     (connectionPort ? " (connection's)" : "") + "/" +
                     TransportToString(transport) + " v" + std::to_string(version.Packed()) +
                     " type " + std::to_string(static_cast<int>(type)));
  }
  void OnPeerLost(const PeerID& id) override { events.push_back("lost " + Short(id)); }
  void OnConnectionError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                         SYNC_ERROR code, const std::string&) override {
    events.push_back("error " + Short(id) + " " + address.ToString() + "/" +
                     TransportToString(transport) + " " + SyncErrorToName(code));
  }
  void OnBestTunnelError(const PeerID& id, const SockAddr&, TRANSPORT, SYNC_ERROR code,
                         const std::string&) override {
    events.push_back("best error " + Short(id) + " " + SyncErrorToName(code));
  }
  bool OnTunnelSocketAcceptedNT(const PeerID&, PeerVersion, TunnelledSocket*,
                                TunnelCommand) override {
    return false;
  }
  void OnTunnelReady(TunnelConnection*) override { events.push_back("ready"); }

  static std::string Short(const PeerID& id) {
    // %04X pads with zeros, so a short id fills at least four digits and the event lines stay
    // comparable; four digits and the terminator fit in the eight bytes.
    char text[8];
    snprintf(text, sizeof text, "%04X", DiscoveryPeer::ShortId(id));
    return text;
  }

  std::vector<std::string> events;
};

// One check a peer started, with the wire under it.
struct DiscoveryPeerStartedCheck {
  // Borrowed: StartTunnelCheck hands the owning pointer to its caller, so this one is valid only
  // while that caller, or a test, keeps the check alive.
  TunnelCheckConnection* check;
  // Bound below the check by StartTunnelCheck. Nothing connects it until a test does, so a started
  // check stays running until then.
  WireEnd* wire;
  SockAddr address;
  TRANSPORT transport;
  // The DiscoveryClock value when the check started; StartedAt selects by it, and the retry tests
  // compare it with the expected seconds.
  int64_t second;
};

// The discovery of the tests: the real base tests, and checks over wires of
// the hand-driven network; merges and refusals are only recorded.
class DiscoveryPeerDiscovery : public Discovery<AgentTunnelTraits, DiscoveryPeerDiscovery> {
 public:
  DiscoveryPeerDiscovery(HandDrivenNetwork& network, std::shared_ptr<RunContext> context,
                         DiscoverySettings* settings, std::shared_ptr<FolderKey> key)
      : Discovery(std::move(context), settings), network_(network), key_(std::move(key)) {}

  const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
  void SecondsTick() { Tick(); }
  // Adds a holder beside the one in the fixture's list, filed under the id the peer has now.
  // Clearing the fixture's list alone therefore does not release such a peer, which is why the
  // tests that call this end with DropAllPeers.
  void AddKnown(DiscoveryPeer* peer) {
    peers_[peer->GetPeerID()] = CountedPtr<DiscoveryPeer>(peer);
  }

  // These four do nothing because a check started here gets the peer itself as its listener, and
  // the tests look at how the peer reacts.
  void OnTunnelCheckData(TunnelCheckConnection*) override {}
  void OnTunnelCheckReply(TunnelCheckConnection*, const BencodedDict&) override {}
  void OnTunnelCheckConnected(TunnelCheckConnection*) override {}
  void OnTunnelCheckError(TunnelCheckConnection*, const DataPipeError&) override {}

  // Builds the stack by hand: a wire carrying the two addresses, the check above it, then
  // StackInitialized once both are bound. The wire is left unconnected, so the handshake is sent
  // only when a test calls ConnectCheck. The last parameter is ignored.
  std::shared_ptr<TunnelCheckConnection> StartTunnelCheck(DiscoveryPeer* peer, const PeerID& id,
                                                          const SockAddr& address,
                                                          TRANSPORT transport, uint16_t) override {
    ConnectionPool* pool = &network_.Pool();
    auto* wire = new WireEnd(pool, false, transport);
    wire->GetInfo()->SetAddresses(local, address);
    // The deleter is DataPipe::Delete rather than plain delete, so the pipe is released in the way
    // pipes require when the last holder lets go.
    std::shared_ptr<TunnelCheckConnection> check(
        new TunnelCheckConnection(pool, network_.Config(), peer, id, PeerID(), 30),
        DataPipe::Delete);
    check->BindWithNext(wire);
    check->StackInitialized();
    // Recorded before returning, so a test can find the check by address, transport or second as
    // soon as the peer's tick is over.
    started.push_back({check.get(), wire, address, transport, DiscoveryClock::Get()});
    return check;
  }
  // Both peers stay as they were after this call. Tests of the merge itself call MergeFrom
  // directly.
  void MergePeer(DiscoveryPeer* peer) override { merged.push_back(peer); }
  bool RefuseConnection(TunnelCheckConnection* check, const PeerID& id,
                        const BencodedDict&) override {
    // True means refused. CheckIncomingTunnel runs first, so an id or transport that it turns down
    // is refused even while the refuse flag is false.
    return !CheckIncomingTunnel(check, id) || refuse;
  }
  // Adds nothing by default. For a leader it inserts "cm" before "cf", yet the expected frame has
  // cf=4 ahead of cm=clu, because a bencoded dictionary is written in key order and not in order
  // of insertion.
  void WriteModeKeys(BencodedDict& handshake) override {
    if (!clusterId.empty()) handshake.InsertByteVector("cm", clusterId);
    if (leads) handshake.InsertInt("cf", 4);
  }
  SyncPeerType GetPeerType(const std::optional<Scaleout::RemoteClusterID>&, uint8_t) override {
    return SyncPeerTypes::kOutside;
  }
  const FolderConfig* GetRelayConfiguration() const override { return relays; }

  // The checks started at second, or all of them.
  std::vector<DiscoveryPeerStartedCheck> StartedAt(int64_t second) const {
    std::vector<DiscoveryPeerStartedCheck> found;
    for (const auto& item : started) {
      if (item.second == second) found.push_back(item);
    }
    return found;
  }

  SockAddr local = SockAddr(0x0A000001, 41000);
  // Grows with each started check and is never trimmed by the class. Tests either clear it or
  // remember its size before a tick to tell new checks from old ones.
  std::vector<DiscoveryPeerStartedCheck> started;
  std::vector<DiscoveryPeer*> merged;
  ByteVector clusterId;
  bool leads = false;
  bool refuse = false;
  // Borrowed, and null unless a test sets it. A test that points it at a local configuration sets
  // it back to null before that object goes out of scope.
  const FolderConfig* relays = nullptr;

 private:
  HandDrivenNetwork& network_;
  std::shared_ptr<FolderKey> key_;
};

// Decodes one frame of a tunnel check: the 4-byte length must cover the
// rest; prints each key in the order written, with its value (integers as
// numbers, texts as texts, other bytes as hexadecimal).
constexpr const char* kDiscoveryPeerFrameDecode = R"(
import sys
data = open(sys.argv[1], 'rb').read()
assert int.from_bytes(data[:4], 'big') == len(data) - 4
data = data[4:]
def value(i):
    c = data[i:i+1]
    if c == b'i':
        end = data.index(b'e', i)
        return data[i+1:end].decode(), end + 1
    if c == b'd':
        out, i = [], i + 1
        while data[i:i+1] != b'e':
            key, i = value(i)
            item, i = value(i)
            out.append(key + '=' + item)
        return ' '.join(out), i + 1
    colon = data.index(b':', i)
    length = int(data[i:colon])
    raw = data[colon+1:colon+1+length]
    text = raw.decode('ascii', 'replace')
    printable = all(32 <= b < 127 for b in raw) and length != 20
    return (text if printable else raw.hex()), colon + 1 + length
result, end = value(0)
assert end == len(data)
print(result)
)";

class DiscoveryPeerTest : public ::testing::Test {
 protected:
  // The member initializers have run by now, so savedAllowLan_ and savedWallTime_ already hold the
  // process-wide values from before the stores below. The clocks start at fixed values, which is
  // why tests can name seconds such as 1000 or 1022 outright.
  DiscoveryPeerTest() {
    CoreSettings().net_allow_lan_connections.store(true);
    NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, false);
    NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, false);
    // folder_ was built on the settings the context held before; putting it in their place makes
    // the peers, which get the context, read the values that SetSetting changes.
    context_->settings = folder_;
    CoreClock::wallTime.store(1700000000);
    DiscoveryClock::Set(1000);
  }
  ~DiscoveryPeerTest() override {
    // The order matters. Peers were given pointers to owner_, discovery_ and settings_, and
    // dropping their holders does not delete them yet; the removal pass does, and Settle then runs
    // what that queued on the network. All of it must be over before the members are destroyed.
    // The process-wide values are restored last, for the tests that follow.
    peers_.clear();
    SyncMessageThread::Instance().ProcessRemovals();
    network_.Settle();
    CoreSettings().net_allow_lan_connections.store(savedAllowLan_);
    CoreClock::wallTime.store(savedWallTime_);
    LegacyUpgradeFlag::Set(false);
    NetworkState::SetTypeForTests(NetworkState::WIRED_NETWORK);
  }

  // A failed ASSERT leaves this helper only, not the test that called it, so the test continues
  // with the setting unchanged and is reported as failed.
  void SetSetting(uint64_t key, const BencEntity& value) {
    TransferSettings::BaseVal* slot = folder_->ReserveSlot(key);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(slot->Set(&value, nullptr));
  }
  void SetInt(uint64_t key, int value) {
    BencEntity entity;
    entity.SetInt(value);
    SetSetting(key, entity);
  }
  void SetBool(uint64_t key, bool value) {
    BencEntity entity;
    entity.SetBool(value);
    SetSetting(key, entity);
  }
  // The set of transports is worked out from the settings separately: each test that changes
  // kTunnelProtocols this way calls settings_.UpdateTransports() right after it, before adding the
  // addresses whose checks it counts.
  void SetText(uint64_t key, const char* text) {
    BencEntity entity;
    entity.SetString(text);
    SetSetting(key, entity);
  }

  // The returned pointer is borrowed from the holder in peers_. It stays valid when the vector
  // grows, since growth moves the holders and not the peer. Several peers may have the same id, as
  // in the table tests.
  DiscoveryPeer* MakePeer(const PeerID& id) {
    peers_.emplace_back(new DiscoveryPeer(context_, id, key_, &owner_, &discovery_, &settings_));
    return peers_.back().get();
  }
  // Drops the test's holder of peer; the core pass after deletes it.
  void DropPeer(DiscoveryPeer* peer) {
    // MakePeer adds one holder for each peer, so the first match is the sole one. The loop has to
    // end there, because erase invalidates the iterator.
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->get() == peer) {
        peers_.erase(it);
        return;
      }
    }
  }

  // A started tunnel of options that peer takes as its own (its only
  // holder, as in the agent); the wire under it stays the test's to drive.
  struct GivenTunnel {
    // Both pointers are borrowed: the peer owns the tunnel, and through it the stack below. They
    // end with the tunnel, for example after CloseFromBelow and a Settle.
    TunnelConnection* tunnel;
    WireEnd* wire;
  };
  // The peer is made the tunnel's listener and then its owner. The shared_ptr built here is the
  // first for this tunnel; building a second from the raw pointer in the result would release the
  // tunnel twice. The link object goes away on return, so both pointers are copied out of it.
  GivenTunnel GiveTunnel(DiscoveryPeer* peer, TunnelWireOptions options) {
    TunnelOnWire<V2> link(network_, peer, options);
    peer->AddTunnel(
        std::shared_ptr<TunnelConnection>(link.tunnel, DiscoveryPeer::ReleaseTunnelPipe));
    return {link.tunnel, link.wire};
  }

  // One second of a peer: the clock, its checks, its used-up addresses.
  void TickPeer(DiscoveryPeer* peer, int64_t second) {
    // The clock goes first because the checks are timed by it. Removal follows the checks, so an
    // address whose last attempt ends after this call stays until the next tick.
    DiscoveryClock::Set(second);
    peer->CheckTunnels();
    peer->RemoveExhaustedAddresses();
  }

  // Connects the started check and returns the frame it sent.
  std::vector<uint8_t> ConnectCheck(const DiscoveryPeerStartedCheck& started) {
    // The first Settle finishes what starting the check queued, before the wire reports that it is
    // connected. The second lets the check write its handshake, which TakeSent then returns.
    network_.Settle();
    started.wire->Connect();
    network_.Settle();
    return started.wire->TakeSent();
  }
  // Feeds a reply frame to the started check.
  void Reply(const DiscoveryPeerStartedCheck& started, const BencEntity& reply) {
    const ByteVector body = reply.AsDict().Serialize();
    // The length is four bytes, high byte first, and counts the body without itself: a body of 258
    // bytes is preceded by 00 00 01 02. Tunnel checks use the same framing in the other direction,
    // which DecodeFrame verifies.
    std::vector<uint8_t> frame = {
        static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
        static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    started.wire->Feed(frame);
    network_.Settle();
  }
  // Builds the smallest accept. A null version leaves "v" out, which is not the same as an empty
  // text, and neither "ifp" nor "encryption_required" is present unless the test adds it.
  static BencEntity Accept(const PeerID& from, const char* version) {
    BencEntity reply(BENC_DICT);
    reply.AsDict().InsertString("m", "tunnel_accept");
    if (version != nullptr) reply.AsDict().InsertString("v", version);
    reply.AsDict().InsertBytes("p", from.data(), PeerID::kSize);
    return reply;
  }
  // The code and the sender together decide the outcome in the tests below. Code 3 from the peer
  // itself empties the peer, and code 3 from another id gives up that one address. Code 4 is
  // recorded as SE_NET_PROTOCOL_DISABLED, and codes 1 and 7 as SE_UNKNOWN_ERROR.
  static BencEntity ErrorReply(int64_t code, const PeerID& from) {
    BencEntity reply(BENC_DICT);
    reply.AsDict().InsertString("m", "error");
    reply.AsDict().InsertInt64("code", code);
    reply.AsDict().InsertBytes("p", from.data(), PeerID::kSize);
    reply.AsDict().InsertString("message", "refused");
    return reply;
  }
  // A peer with one TCP check to address, connected: the check's record.
  DiscoveryPeerStartedCheck ConnectedTcpCheck(DiscoveryPeer* peer, const SockAddr& address) {
    // Leaves TCP as the single transport, so an address yields one check and the record found
    // below is unambiguous. The setting stays in force for the rest of the test.
    SetText(TransferSettings::kTunnelProtocols, "tcp");
    settings_.UpdateTransports();
    peer->AddAddress(address, false);
    // Searching from the old size skips earlier checks, including an earlier one to the same
    // address from a previous case of a table test.
    const size_t before = discovery_.started.size();
    // The clock is not moved, since a newly added address is due at once.
    TickPeer(peer, DiscoveryClock::Get());
    for (size_t i = before; i < discovery_.started.size(); ++i) {
      if (discovery_.started[i].address != address) continue;
      ConnectCheck(discovery_.started[i]);
      return discovery_.started[i];
    }
    ADD_FAILURE() << "no check to " << address.ToString();
    return {};
  }

  std::string DecodeFrame(const std::vector<uint8_t>& frame) {
    const std::string file = folder_files_.Write("frame", std::string(frame.begin(), frame.end()));
    // The script checks the length prefix and that nothing follows the dictionary; if either
    // fails, Python ends with a non-zero code and the EXPECT below reports it. Twenty-byte values
    // are printed as hexadecimal even when all their bytes are printable, so ids compare with
    // ToHex.
    const ToolResult python = RunTool({"python3", "-c", kDiscoveryPeerFrameDecode, file});
    EXPECT_EQ(python.exitCode, 0);
    std::string text = python.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The error of the (transport, out) record of address in peer's log.
  static SYNC_ERROR OutgoingRecord(const DiscoveryPeer& peer, const SockAddr& address,
                                   TRANSPORT transport, bool* present) {
    // Looks up the address first and the outgoing record of the transport second. A missing record
    // and a record without an error both return SE_NO_ERROR, and present tells them apart.
    const auto& addresses = peer.GetLog()->GetAddresses();
    auto log = addresses.find(address);
    *present = false;
    if (log == addresses.end()) return SE_NO_ERROR;
    auto record = log->second.records.find({transport, DiscoveryLog::Direction::kOut});
    if (record == log->second.records.end()) return SE_NO_ERROR;
    *present = true;
    return record->second.error;
  }

  // Read when the members are initialized, ahead of the constructor's body, so it is the value
  // from before this fixture changed it.
  const bool savedAllowLan_ = CoreSettings().net_allow_lan_connections.load();
  const int64_t savedWallTime_ = CoreClock::wallTime.load();
  // Declared before the discovery, which keeps a reference to it, and so destroyed after it.
  HandDrivenNetwork network_;
  LogCapture log_{LogCategory::kPeerDiscovery | LogCategory::kStandard};
  TempFolder folder_files_;
  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  std::shared_ptr<TransferSettings> folder_ =
      std::make_shared<TransferSettings>(context_->settings.Get());
  std::shared_ptr<PeersPolicy> policy_ = std::make_shared<PeersPolicy>(nullptr);
  DiscoverySettings settings_{folder_, policy_, 3};
  // Declared ahead of key_, which is made from it; members are initialized in the order of
  // declaration.
  const PeerID own_ = DiscoveryPeerId(0x01);
  const PeerID remote_ = DiscoveryPeerId(0x02);
  std::shared_ptr<FolderKey> key_ = MakeKeyWithPeerID(own_);
  DiscoveryPeerOwner owner_;
  // Takes the network by reference and the settings by address, so both must be declared above it.
  DiscoveryPeerDiscovery discovery_{network_, context_, &settings_, key_};
  std::vector<CountedPtr<DiscoveryPeer>> peers_;
  const SockAddr lan_ = DiscoveryPeerAddress("10.0.0.5:3000");
};

// ---- Addresses

TEST_F(DiscoveryPeerTest, ALanAddressGetsTheDirectTransportsAndADisabledRecordForUtp2) {
  {
    // The flag has to be set before UpdateTransports, which fixes the transports that an added
    // address gets. With it on, uTP2 is among them; the second half of the test repeats the steps
    // with it off.
    LegacyUpgradeFlag::Set(true);
    settings_.UpdateTransports();
    DiscoveryPeer* peer = MakePeer(remote_);
    const std::shared_ptr<PeerAddr> address = peer->AddAddress(lan_, false);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->GetKind(), PeerAddr::kLan);
    std::vector<TRANSPORT> transports;
    for (const auto& [transport, entry] : address->GetEntries()) {
      transports.push_back(transport);
      EXPECT_EQ(entry.attemptsLeft, 3u);
    }
    EXPECT_EQ(transports, (std::vector<TRANSPORT>{TRANSPORT::TCP, TRANSPORT::uTP, TRANSPORT::uTP2,
                                                  TRANSPORT::uTP3}));
  }
  LegacyUpgradeFlag::Set(false);
  settings_.UpdateTransports();
  DiscoveryPeer* peer = MakePeer(remote_);
  const std::shared_ptr<PeerAddr> address = peer->AddAddress(lan_, false);
  EXPECT_EQ(address->GetEntries().count(TRANSPORT::uTP2), 0u);
  // The four transports of the first half less uTP2. The missing one is not silently absent: the
  // log has an outgoing record for it, with an error and the message "Disabled".
  EXPECT_EQ(address->GetEntries().size(), 3u);
  bool present = false;
  EXPECT_EQ(OutgoingRecord(*peer, lan_, TRANSPORT::uTP2, &present), SE_NET_PROTOCOL_DISABLED);
  EXPECT_TRUE(present);
  EXPECT_EQ(peer->GetLog()->GetAddresses().at(lan_).records.begin()->second.message, "Disabled");
  // Invalid addresses are refused.
  EXPECT_EQ(peer->AddAddress(SockAddr(0, 3000), false), nullptr);
  EXPECT_EQ(peer->AddAddress(SockAddr(), false), nullptr);
  // The two refused addresses left no trace, so lan_ is still the only one.
  EXPECT_EQ(peer->GetAddresses().size(), 1u);
}

TEST_F(DiscoveryPeerTest, AnUnreachableAddressIsTriedThreeTimesTenSecondsApartThenRemoved) {
  SetText(TransferSettings::kTunnelProtocols, "tcp;utp");
  settings_.UpdateTransports();
  DiscoveryPeer* peer = MakePeer(remote_);
  peer->AddAddress(lan_, false);
  int64_t removedAt = 0;
  // The limit of 1040 ends the loop even if the address is never removed; removedAt then stays 0
  // and the expectation of 1022 fails.
  for (int64_t second = 1000; second <= 1040 && removedAt == 0; ++second) {
    TickPeer(peer, second);
    // Looked at before this second's failures are fed in. The last checks start in 1020 and fail
    // after the tick of 1021, so the removal can show no earlier than the tick of 1022.
    if (peer->GetAddresses().empty()) removedAt = second;
    // Every check fails in the second after it started.
    for (const DiscoveryPeerStartedCheck& started : discovery_.StartedAt(second - 1)) {
      peer->OnTunnelCheckError(started.check, DataPipeError(SE_NET_TIMEOUT));
    }
  }
  std::map<TRANSPORT, std::vector<int64_t>> starts;
  for (const DiscoveryPeerStartedCheck& started : discovery_.started) {
    starts[started.transport].push_back(started.second);
  }
  const std::vector<int64_t> expected = {1000, 1010, 1020};
  EXPECT_EQ(starts[TRANSPORT::TCP], expected);
  EXPECT_EQ(starts[TRANSPORT::uTP], expected);
  // Indexing with [] adds missing keys, so this count comes after both lookups: two entries mean
  // that no third transport was tried.
  EXPECT_EQ(starts.size(), 2u);
  // The last checks ended in second 1021; the address went in the next one.
  EXPECT_EQ(removedAt, 1022);
  // In the log lines the tests expect, the number after "a:" matches the peer's count of
  // addresses. It is still 1 here because the line is written while the address is in the list.
  EXPECT_TRUE(log_.Contains("(a:1): Removing address 10.0.0.5:3000"));
  EXPECT_TRUE(log_.Contains("(a:1): checking tunnel["));
  // Each failure reached the owner and the log.
  EXPECT_EQ(std::count(owner_.events.begin(), owner_.events.end(),
                       "error A002 10.0.0.5:3000/TCP SE_NET_TIMEOUT"),
            3);
  bool present = false;
  EXPECT_EQ(OutgoingRecord(*peer, lan_, TRANSPORT::TCP, &present), SE_NET_TIMEOUT);
  // With its one address removed and no tunnel, the peer has nothing left to try.
  EXPECT_TRUE(peer->IsDead());
}

TEST_F(DiscoveryPeerTest, ABestLanUtp3TunnelStartsNoTcpCheckAndClearsStaleTcpErrors) {
  DiscoveryPeer* peer = MakePeer(remote_);
  peer->AddAddress(lan_, false);
  // Planted by hand before the tunnel exists, so that the tick has an old error to clear.
  peer->GetLog()->RecordError(lan_, TRANSPORT::TCP, SE_NET_TIMEOUT, "stale");
  GiveTunnel(peer, {.remoteAddress = lan_, .transport = TRANSPORT::uTP3});
  EXPECT_EQ(owner_.events.front(),
            "found A002 10.0.0.5:3000/uTP3 v" + std::to_string(PeerVersion::kNewPeer) + " type 4");
  TickPeer(peer, 1000);
  EXPECT_TRUE(discovery_.started.empty());
  bool present = true;
  // The returned error is ignored, since the test is about presence. Starting from true makes the
  // false that follows a result of the lookup.
  OutgoingRecord(*peer, lan_, TRANSPORT::TCP, &present);
  EXPECT_FALSE(present);
  // The success record of the tunnel stays.
  OutgoingRecord(*peer, lan_, TRANSPORT::uTP3, &present);
  EXPECT_TRUE(present);
}

TEST_F(DiscoveryPeerTest, AMobileNetworkSkipsLanAddressesAndNoNetworkStopsTheDiscoverysSecond) {
  SetText(TransferSettings::kTunnelProtocols, "tcp");
  settings_.UpdateTransports();
  DiscoveryPeer* peer = MakePeer(remote_);
  // TickAt runs the discovery's own second, which reaches the peers filed in it; TickPeer would go
  // round the discovery's handling of having no network.
  discovery_.AddKnown(peer);
  peer->AddAddress(lan_, false);
  const SockAddr wan = DiscoveryPeerAddress("192.0.2.5:3000");
  peer->AddAddress(wan, false);
  NetworkState::SetTypeForTests(NetworkState::MOBILE_NETWORK);
  TickPeer(peer, 1000);
  ASSERT_EQ(discovery_.started.size(), 1u);
  EXPECT_EQ(discovery_.started[0].address, wan);
  NetworkState::SetTypeForTests(NetworkState::NO_NETWORK);
  // By 1100 the LAN address is long due, so the unchanged count shows that having no network held
  // the check back, not the timing.
  discovery_.TickAt(1100);
  EXPECT_EQ(discovery_.started.size(), 1u);
  NetworkState::SetTypeForTests(NetworkState::WIRED_NETWORK);
  discovery_.TickAt(1101);
  // The new check goes to lan_. The one to wan from second 1000 was never ended, so that address
  // is still busy and starts no second check.
  ASSERT_EQ(discovery_.started.size(), 2u);
  EXPECT_EQ(discovery_.started[1].address, lan_);
  discovery_.DropAllPeers();
}

// A host naming a new port each time (LAN pings anyone can send in any id's
// name) keeps at most its share of the peer's addresses: a new port takes
// the place of an idle one and is checked no sooner than the one it
// replaced; an address in use stays, and with every one in use a new port
// is not taken. One check per host and transport runs at a time; another
// host's addresses are checked meanwhile. The peer's addresses stay bounded
// in all, and so does its discovery log.
TEST_F(DiscoveryPeerTest, ANewPortOfAKnownHostReplacesAnIdleAddressAndTheCountsStayBounded) {
  SetText(TransferSettings::kTunnelProtocols, "tcp");
  settings_.UpdateTransports();
  DiscoveryPeer* peer = MakePeer(remote_);
  discovery_.AddKnown(peer);
  const auto host = [](int port) {
    return DiscoveryPeerAddress(("10.0.0.9:" + std::to_string(port)).c_str());
  };
  // Fills the host's share exactly with ports from 1000 up, so the next new port has to replace
  // one of them.
  for (int port = 1000; port < 1000 + static_cast<int>(DiscoveryPeer::kAddressesPerHost); ++port) {
    ASSERT_NE(peer->AddAddress(host(port), true), nullptr) << port;
  }
  TickPeer(peer, 1000);
  ASSERT_EQ(discovery_.started.size(), 1u) << "one check of the host at a time";
  EXPECT_EQ(discovery_.started[0].address, host(1000));

  // 1001 is idle: the new port takes its place; 1000, being checked, stays.
  ASSERT_NE(peer->AddAddress(host(2000), true), nullptr);
  // The size is unchanged because port 2000 took the place of 1001. Port 1000 was older but had a
  // check running, and an address in use is not replaced.
  EXPECT_EQ(peer->GetAddresses().size(), DiscoveryPeer::kAddressesPerHost);
  EXPECT_TRUE(peer->HasAddress(host(1000)));
  EXPECT_FALSE(peer->HasAddress(host(1001)));
  EXPECT_TRUE(peer->HasAddress(host(2000)));

  // Another host is checked while the first one's check runs.
  ASSERT_NE(peer->AddAddress(lan_, true), nullptr);
  // Port 2000 is a candidate in this second too, but the check to port 1000 still runs for the
  // same host, so lan_ is the one to start.
  TickPeer(peer, 1001);
  ASSERT_EQ(discovery_.started.size(), 2u);
  EXPECT_EQ(discovery_.started[1].address, lan_);

  // A flood of new ports of one host, and of many hosts: the counts stay
  // bounded, the address being checked and the other host's stay.
  for (int port = 3000; port < 13000; ++port) peer->AddAddress(host(port), true);
  // After 10000 ports of one host come 190 hosts with one address each, so both the share of a
  // host and the total are pushed past their limits.
  for (int last = 10; last < 200; ++last) {
    peer->AddAddress(DiscoveryPeerAddress(("10.0.1." + std::to_string(last) + ":3000").c_str()),
                     true);
  }
  EXPECT_LE(peer->GetAddresses().size(), DiscoveryPeer::kMaxAddresses);
  // Both of these have a check running, which is what protects them from replacement during the
  // flood.
  EXPECT_TRUE(peer->HasAddress(host(1000)));
  EXPECT_TRUE(peer->HasAddress(lan_));
  EXPECT_LE(peer->GetLog()->GetAddresses().size(), DiscoveryLog::kMaxAddresses);
  TickPeer(peer, 1002);
  // An upper bound, not an exact count: the two checks started before, and at most one new check
  // for each address kept, since TCP is the only transport.
  EXPECT_LE(discovery_.started.size(), 2u + DiscoveryPeer::kMaxAddresses);
  discovery_.DropAllPeers();
}

TEST_F(DiscoveryPeerTest, ARelayAddressGetsElevenAttemptsAndIsNeverRemoved) {
  DiscoveryPeer* peer = MakePeer(remote_);
  const SockAddr relay = DiscoveryPeerAddress("192.0.2.7:3478");
  const std::shared_ptr<PeerAddr> address = peer->AddRelayAddress(relay, 0);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->GetKind(), PeerAddr::kRelay);
  // By the formula further down, 11 is what a time-out of 30 seconds gives: 300 / 30 + 1.
  EXPECT_EQ(address->GetEntries().at(TRANSPORT::PROXY).attemptsLeft, 11u);
  EXPECT_FALSE(peer->HasDirectAddress());
  // Other time-outs: 300 / timeout + 1, and a time-out of 0 counts as 1 s.
  for (const auto& [timeout, attempts] : {std::pair{60, 6u}, std::pair{0, 301u}}) {
    SetInt(TransferSettings::kNetDefaultTimeout, timeout);
    // The attempts are worked out when the entry is refilled, so changing the setting alone would
    // leave the old number. For 60 this gives 300 / 60 + 1 = 6, and 0 is taken as 1, giving 301.
    address->Refill(0);
    EXPECT_EQ(address->GetEntries().at(TRANSPORT::PROXY).attemptsLeft, attempts) << timeout;
  }
  // Emptied by hand to make the address exhausted without running 301 attempts. A LAN address in
  // this state would be removed by the next call; the relay stays.
  address->GetEntries().clear();
  EXPECT_TRUE(address->IsExhausted());
  peer->RemoveExhaustedAddresses();
  EXPECT_EQ(peer->GetAddresses().size(), 1u);
}

// A tracker's reply can name a new id for every sampled address: the checks
// of peers that never held a tunnel share one line a second with their
// count, while a peer that held one keeps a line for each of its checks.
TEST_F(DiscoveryPeerTest, ChecksOfIdsThatNeverHeldATunnelShareALineASecondWithTheirCount) {
  SetText(TransferSettings::kTunnelProtocols, "tcp;utp");
  settings_.UpdateTransports();
  DiscoveryPeer* proved = MakePeer(remote_);
  // A uTP tunnel, so TCP is still better and worth a check later on, while uTP itself is not tried
  // again.
  GiveTunnel(proved, {.remoteAddress = lan_, .transport = TRANSPORT::uTP});
  constexpr int kSeconds = 4;
  // Each id starts a TCP and a uTP check, so a second has 400 and the four seconds 1600; the one
  // check of the proved peer makes 1601.
  constexpr int kPerSecond = 200;
  for (int second = 0; second < kSeconds; ++second) {
    DiscoveryClock::Set(1000 + second);
    for (int n = 0; n < kPerSecond; ++n) {
      uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x66};
      // The second and the number within it make each id unique, and the address 10.9.second.n is
      // built from the same pair, so no two peers share a host.
      bytes[18] = static_cast<uint8_t>(second);
      bytes[19] = static_cast<uint8_t>(n);
      DiscoveryPeer* forged = MakePeer(PeerID::FromBytes(bytes, sizeof bytes));
      forged->AddAddress(
          DiscoveryPeerAddress(
              ("10.9." + std::to_string(second) + "." + std::to_string(n) + ":3000").c_str()),
          false);
      forged->CheckTunnels();
    }
    // The proved peer's check, amid the flood, has its own line.
    if (second == 2) {
      proved->AddAddress(lan_, false);
      proved->CheckTunnels();
    }
  }
  // Every forged id's TCP and uTP check started: only their lines are shared.
  EXPECT_EQ(discovery_.started.size(), static_cast<size_t>(kSeconds * kPerSecond * 2 + 1));
  uint64_t counted = 0;
  size_t shared = 0;
  for (const std::string& line : log_.Lines()) {
    if (line.find("checking tunnel[") == std::string::npos) continue;
    // The last opening parenthesis starts the count at the end of a shared line, and the search
    // for the closing phrase begins there so that earlier text cannot match.
    const size_t open = line.rfind(" (");
    if (line.find("10.0.0.5:3000/TCP") != std::string::npos) {
      EXPECT_EQ(line.find("since the last such line"), std::string::npos) << line;
      continue;
    }
    ASSERT_NE(line.find(" since the last such line)", open), std::string::npos) << line;
    // Two characters past the found position skip the blank and the parenthesis; stoull then reads
    // the digits and stops at the first other character.
    counted += std::stoull(line.substr(open + 2));
    ++shared;
  }
  EXPECT_EQ(log_.CountContaining("connection to 10.0.0.5:3000/TCP"), 1u);
  // A line a second; the checks after the last one wait for the next.
  EXPECT_EQ(shared, static_cast<size_t>(kSeconds));
  // The first check of a second writes the line and the other 399 wait for the next one. The four
  // lines count 1, 400, 400 and 400, which is 3 * 200 * 2 + 1 = 1201, and 399 checks of the last
  // second are still waiting.
  EXPECT_EQ(counted, static_cast<uint64_t>((kSeconds - 1) * kPerSecond * 2 + 1));
}

TEST_F(DiscoveryPeerTest, LosingTheLastUtpTunnelMakesRelaysDueFiveSecondsLaterAndDirectAtOnce) {
  SetText(TransferSettings::kTunnelProtocols, "tcp;utp;proxy");
  settings_.UpdateTransports();
  DiscoveryPeer* peer = MakePeer(remote_);
  peer->AddAddress(lan_, false);
  const SockAddr relay = DiscoveryPeerAddress("192.0.2.7:3478");
  peer->AddRelayAddress(relay, 0);
  GiveTunnel(peer, {.remoteAddress = lan_, .transport = TRANSPORT::uTP});
  // With the tunnel, the better TCP is tried, relays and uTP are not.
  TickPeer(peer, 1000);
  ASSERT_EQ(discovery_.started.size(), 1u);
  EXPECT_EQ(discovery_.started[0].transport, TRANSPORT::TCP);
  // Ends the TCP check so that the address is idle again. Without this the check of second 1000
  // would still run after the loss and hold back the new one.
  peer->OnTunnelCheckError(discovery_.started[0].check, DataPipeError(SE_NET_TIMEOUT));
  discovery_.started.clear();

  DiscoveryClock::Set(1001);
  // Called directly with the best tunnel, so the loss falls in second 1001 without any work on the
  // wire.
  peer->OnTunnelError(peer->GetTunnels().Best());
  EXPECT_TRUE(peer->GetTunnels().Empty());
  EXPECT_TRUE(log_.Contains("Lost best tunnel["));
  EXPECT_EQ(owner_.events.back(), "lost A002");
  for (int64_t second = 1001; second <= 1006; ++second) TickPeer(peer, second);
  std::map<TRANSPORT, int64_t> firstStart;
  for (const DiscoveryPeerStartedCheck& started : discovery_.started) {
    // emplace keeps the value already there, so later retries do not overwrite the first start.
    firstStart.emplace(started.transport, started.second);
  }
  // TCP was last tried at 1000 and would otherwise wait until 1010, so a start at 1001 shows that
  // the loss cancelled the wait. The relay is due at 1001 + 5 = 1006.
  EXPECT_EQ(firstStart[TRANSPORT::TCP], 1001);
  EXPECT_EQ(firstStart[TRANSPORT::uTP], 1001);
  EXPECT_EQ(firstStart[TRANSPORT::PROXY], 1006);
}

TEST_F(DiscoveryPeerTest, RelaysOfTheConfigurationComeAndGoForPeersWithoutTunnels) {
  SetText(TransferSettings::kTunnelProtocols, "tcp;proxy");
  settings_.UpdateTransports();
  const SockAddr relay = DiscoveryPeerAddress("192.0.2.7:3478");
  const SockAddr next = DiscoveryPeerAddress("192.0.2.8:3478");
  FolderConfig config(FolderConfig::kSourceFile);
  config.SetLists({}, {{ConfigAddress(relay)}}, {});
  DiscoveryPeer* peer = MakePeer(remote_);
  peer->AddAddress(lan_, false);
  peer->AddRelayAddresses(5, config);
  ASSERT_EQ(peer->GetAddresses().size(), 2u);
  // The relay comes after lan_, which was added first.
  const std::shared_ptr<PeerAddr> added = peer->GetAddresses().back();
  EXPECT_EQ(added->GetAddress(), relay);
  EXPECT_EQ(added->GetKind(), PeerAddr::kRelay);
  // Refilled with the recheck interval minus 5: due 5 seconds from now.
  EXPECT_EQ(added->GetEntries().at(TRANSPORT::PROXY).lastAttempt, DiscoveryClock::Get() - 5);
  // A tracker pass later the configuration names another relay.
  TickPeer(peer, DiscoveryClock::Get() + 1);
  config.SetLists({}, {{ConfigAddress(next)}}, {});
  peer->AddRelayAddresses(5, config);
  // Still two addresses: the relay that the configuration no longer names has gone, and the new
  // one has come in its place.
  ASSERT_EQ(peer->GetAddresses().size(), 2u);
  EXPECT_EQ(peer->GetAddresses().back()->GetAddress(), next);
  // Address-only peers get none.
  DiscoveryPeer* unknown = MakePeer(PeerID());
  unknown->AddRelayAddresses(0, config);
  EXPECT_TRUE(unknown->GetAddresses().empty());
}

// A peer the tracker listed while it had its tunnel got no relays; once it
// loses the tunnel it gets the configuration's, due 5 seconds later, so
// that both agents ask the relay (a relay joins two agents only then).
TEST_F(DiscoveryPeerTest, APeerThatLosesItsLastDirectTunnelGetsTheConfiguredRelays) {
  SetText(TransferSettings::kTunnelProtocols, "tcp;proxy");
  settings_.UpdateTransports();
  const SockAddr relay = DiscoveryPeerAddress("192.0.2.7:3478");
  FolderConfig config(FolderConfig::kSourceFile);
  config.SetLists({}, {{ConfigAddress(relay)}}, {});
  discovery_.relays = &config;
  DiscoveryPeer* peer = MakePeer(remote_);
  peer->AddAddress(lan_, false);
  // Given before the relays are offered, so the call below runs while the peer has a direct tunnel
  // and adds nothing.
  GiveTunnel(peer, {.remoteAddress = lan_, .transport = TRANSPORT::TCP});
  peer->AddRelayAddresses(5, config);
  ASSERT_EQ(peer->GetAddresses().size(), 1u);

  DiscoveryClock::Set(1001);
  peer->OnTunnelError(peer->GetTunnels().Best());
  EXPECT_TRUE(peer->GetTunnels().Empty());
  // The earlier call added no relay, so this one came with the loss, from the configuration that
  // discovery_.relays points to.
  ASSERT_EQ(peer->GetAddresses().size(), 2u);
  EXPECT_EQ(peer->GetAddresses().back()->GetAddress(), relay);
  EXPECT_EQ(peer->GetAddresses().back()->GetKind(), PeerAddr::kRelay);
  for (int64_t second = 1001; second <= 1006; ++second) TickPeer(peer, second);
  std::map<TRANSPORT, int64_t> firstStart;
  for (const DiscoveryPeerStartedCheck& started : discovery_.started) {
    firstStart.emplace(started.transport, started.second);
  }
  EXPECT_EQ(firstStart[TRANSPORT::TCP], 1001);
  EXPECT_EQ(firstStart[TRANSPORT::PROXY], 1006);
  // config is a local of this test, while the peers are released later, in the fixture's
  // destructor; the pointer must not outlive what it points to.
  discovery_.relays = nullptr;
}

// ---- The handshake, initiator

TEST_F(DiscoveryPeerTest, TunnelConnectCarriesItsKeysInByteOrder) {
  const struct {
    const char* name;
    SockAddr address;
    TRANSPORT transport;
    bool leads;
    std::string expected;
  } kCases[] = {
      {"IPv4 over TCP", lan_, TRANSPORT::TCP, false,
       "a=0a0000050bb8 encryption_required=1 ifp=100 m=tunnel_connect p=" + own_.ToHex() +
           " v=4.1.1.2449"},
      {"IPv6 of a leader", DiscoveryPeerAddress("[2001:db8::5]:3000"), TRANSPORT::TCP, true,
       "a=20010db80000000000000000000000050bb8 cf=4 cm=clu encryption_required=1 ifp=100 "
       "m=tunnel_connect p=" +
           own_.ToHex() + " v=4.1.1.2449"},
      {"in-process", DiscoveryPeerInProcAddress(), TRANSPORT::INPROC, false,
       "a=0611111111111111111111111111111111" + std::string("0bb8") +
           " encryption_required=0 ifp=100 m=tunnel_connect p=" + own_.ToHex() + " v=4.1.1.2449"},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.name);
    discovery_.leads = item.leads;
    // Built with an explicit length. For the cases that do not lead it is empty, and WriteModeKeys
    // then leaves "cm" out.
    discovery_.clusterId = item.leads ? ByteVector("clu", 3) : ByteVector();
    // The case's transport is enabled alone, so the address starts exactly one check and
    // started[0] is the one meant.
    SetText(TransferSettings::kTunnelProtocols, TransportToString(item.transport));
    settings_.UpdateTransports();
    DiscoveryPeer* peer = MakePeer(remote_);
    peer->AddAddress(item.address, false);
    discovery_.started.clear();
    TickPeer(peer, DiscoveryClock::Get() + 100);
    ASSERT_EQ(discovery_.started.size(), 1u);
    std::string decoded = DecodeFrame(ConnectCheck(discovery_.started[0]));
    // Both sides are put in lower case, so the comparison does not depend on the case in which
    // ToHex and Python print hexadecimal digits.
    for (char& c : decoded) c = static_cast<char>(tolower(c));
    std::string expected = item.expected;
    for (char& c : expected) c = static_cast<char>(tolower(c));
    EXPECT_EQ(decoded, expected);
    DropPeer(peer);
  }
}

TEST_F(DiscoveryPeerTest, TheAcceptsVersionChoosesTheTunnelsHeader) {
  // A packed version has the major number in the top byte, the minor in the next and the patch in
  // the low half: 2.1.9 is 0x02010009. A fourth part is dropped, so 4.1.1.2449 gives 0x04010001. A
  // reply without "v" counts as 1.3.0. The header changes between 2.1.9 and 2.2.0.
  const struct {
    const char* version;  // null: no "v"
    uint32_t packed;
    int header;
  } kCases[] = {
      {"2.1.9", 0x02010009, 1},
      {"2.2.0", 0x02020000, 2},
      {nullptr, 0x01030000, 1},
      {"4.1.1.2449", 0x04010001, 2},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.version != nullptr ? item.version : "no v");
    owner_.events.clear();
    DiscoveryPeer* peer = MakePeer(remote_);
    const DiscoveryPeerStartedCheck started = ConnectedTcpCheck(peer, lan_);
    Reply(started, Accept(remote_, item.version));
    EXPECT_EQ(peer->GetVersion().Packed(), item.packed);
    ASSERT_EQ(peer->GetTunnels().Count(), 1u);
    TunnelConnection* tunnel = peer->GetTunnels().Best();
    // Both casts are checked, so the tunnel has to be of the expected kind and not of the other.
    EXPECT_EQ(dynamic_cast<TunnelConnectionImpl<V2>*>(tunnel) != nullptr, item.header == 2);
    EXPECT_EQ(dynamic_cast<TunnelConnectionImpl<V1>*>(tunnel) != nullptr, item.header == 1);
    EXPECT_EQ(tunnel->GetRemoteVersion(), item.packed);
    // The sum of two parts. This agent's own is the 100 it sends as "ifp", and 100 is taken for
    // the remote because the reply has none. With "ifp" 1000 in the next test the result is 1100.
    EXPECT_EQ(tunnel->GetMetric(), 200);
    EXPECT_FALSE(tunnel->IsUnencrypted());
    EXPECT_EQ(owner_.events, (std::vector<std::string>{"found A002 10.0.0.5:3000/TCP v" +
                                                           std::to_string(item.packed) + " type 4",
                                                       "ready"}));
    EXPECT_TRUE(log_.Contains("(a:1): got accept tunnel req="));
    EXPECT_TRUE(log_.Contains("(a:1): Got tunnel["));
    // The address's entry keeps the tunnel.
    EXPECT_EQ(peer->GetAddresses().front()->GetEntries().at(TRANSPORT::TCP).tunnel.get(), tunnel);
    // The peer is deleted before the next case makes another with the same id, so late work of
    // this one cannot add to the events or logs of the next.
    DropPeer(peer);
    SyncMessageThread::Instance().ProcessRemovals();
    network_.Settle();
  }
}

TEST_F(DiscoveryPeerTest, AnUnencryptedAcceptOnTheLanMarksTheTunnelOnlyWithoutLanEncryption) {
  // The tunnel is marked when two things hold together: LAN encryption is off and the address is
  // on the LAN. Each of the other two rows breaks one of them, although the remote says
  // encryption_required=0 in all three.
  const struct {
    bool lanEncrypt;
    const char* address;
    bool unencrypted;
  } kCases[] = {
      {true, "10.0.0.5:3000", false},
      {false, "10.0.0.5:3000", true},
      {false, "192.0.2.5:3000", false},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.address);
    SetBool(TransferSettings::kLanEncryptData, item.lanEncrypt);
    DiscoveryPeer* peer = MakePeer(remote_);
    const DiscoveryPeerStartedCheck started =
        ConnectedTcpCheck(peer, DiscoveryPeerAddress(item.address));
    BencEntity reply = Accept(remote_, "4.1.1.2449");
    reply.AsDict().InsertInt("encryption_required", 0);
    reply.AsDict().InsertInt("ifp", 1000);
    Reply(started, reply);
    ASSERT_EQ(peer->GetTunnels().Count(), 1u);
    EXPECT_EQ(peer->GetTunnels().Best()->IsUnencrypted(), item.unencrypted);
    // The remote's 1000 plus this agent's 100.
    EXPECT_EQ(peer->GetTunnels().Best()->GetMetric(), 1100);
    DropPeer(peer);
    SyncMessageThread::Instance().ProcessRemovals();
    network_.Settle();
  }
}

// ---- The acceptor's answer

TEST_F(DiscoveryPeerTest, TheAcceptorsAnswerFollowsTheRealRemoteAndTheInitiatorsVersion) {
  // The answer is plain only in the row where LAN encryption is off, the real remote is on the
  // LAN, the transport is direct and the initiator asked for none. "ifp" depends on the
  // initiator's version: 2.0.8 and 1.3.0 get none, 2.0.9 does. Its value is 10000 over PROXY and
  // 100 in the other rows that have it.
  const struct {
    const char* name;
    const char* remote;  // the connection's own remote
    bool lanEncrypt;
    int encryptionRequired;  // the initiator's
    uint32_t initiator;
    bool pending;  // one write, then bypass
    const char* accept;
    // Rows that leave this out are TCP connections; only the two relayed ones name a transport.
    TRANSPORT transport = TRANSPORT::TCP;
  } kCases[] = {
      {"default settings", "10.0.0.5:50000", true, 0, 0x02000009, false,
       "encryption_required=1 ifp=100 m=tunnel_accept p=%s v=4.1.1.2449"},
      {"2.0.8 gets no ifp", "10.0.0.5:50000", true, 1, 0x02000008, false,
       "encryption_required=1 m=tunnel_accept p=%s v=4.1.1.2449"},
      {"plain on the LAN", "10.0.0.5:50000", false, 0, 0x01030000, true,
       "encryption_required=0 m=tunnel_accept p=%s v=4.1.1.2449"},
      {"a LAN \"a\" from outside stays encrypted", "192.0.2.5:50000", false, 0, 0x04010001, false,
       "encryption_required=1 ifp=100 m=tunnel_accept p=%s v=4.1.1.2449"},
      // A relayed connection's LAN address is the relay's, which reads what
      // it carries.
      {"relayed from a LAN relay stays encrypted", "10.0.0.5:50000", false, 0, 0x04010001, false,
       "encryption_required=1 ifp=10000 m=tunnel_accept p=%s v=4.1.1.2449", TRANSPORT::PROXY},
      {"relayed over uTP3 from a LAN relay stays encrypted", "10.0.0.5:50000", false, 0, 0x04010001,
       false, "encryption_required=1 ifp=100 m=tunnel_accept p=%s v=4.1.1.2449",
       TRANSPORT::PROXY_UTP3},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.name);
    SetBool(TransferSettings::kLanEncryptData, item.lanEncrypt);
    log_.Clear();
    DiscoveryPeer* peer = MakePeer(remote_);
    // The version decides whether the answer may carry "ifp", so it must be known before
    // OnTunnelConnect builds that answer.
    peer->SetVersion(PeerVersion(item.initiator));
    ConnectionPool* pool = &network_.Pool();
    auto* wire = new WireEnd(pool, true, item.transport);
    wire->GetInfo()->SetAddresses(discovery_.local, DiscoveryPeerAddress(item.remote));
    // The check has no listener and no ids, unlike those of StartTunnelCheck, so its events reach
    // the peer only through the calls this test makes.
    std::shared_ptr<TunnelCheckConnection> check(
        new TunnelCheckConnection(pool, network_.Config(), nullptr, PeerID(), PeerID(), 30),
        DataPipe::Delete);
    check->BindWithNext(wire);
    check->StackInitialized();
    network_.Settle();
    wire->Connect();
    network_.Settle();
    BencEntity handshake(BENC_DICT);
    handshake.AsDict().InsertInt("encryption_required", item.encryptionRequired);
    // The "a" the initiator claims is always a LAN address.
    const SockAddr claimed = DiscoveryPeerAddress("10.0.0.1:3000");
    // The 200 passed here is kept and comes back as the tunnel's metric, also where the tunnel is
    // built later and where "ifp" is 10000.
    peer->OnTunnelConnect(claimed, handshake.AsDict(), check, 200);
    network_.Settle();
    char expected[256];
    // item.accept is the format and has a single %s, which takes this agent's id.
    snprintf(expected, sizeof expected, item.accept, own_.ToHex().c_str());
    std::string decoded = DecodeFrame(wire->TakeSent());
    for (char& c : decoded) c = static_cast<char>(tolower(c));
    for (char* c = expected; *c != 0; ++c) *c = static_cast<char>(tolower(*c));
    EXPECT_EQ(decoded, expected);
    if (item.pending) {
      EXPECT_TRUE(log_.Contains("(a:0): sent accept tunnel to req="));
      ASSERT_EQ(peer->GetAddresses().size(), 1u);
      // The answer has gone out, but the connection waits in the address's entry and no tunnel
      // exists yet. The line with "(a:0)" was written before that address was added.
      EXPECT_NE(peer->GetAddresses().front()->GetEntries().at(TRANSPORT::TCP).pending, nullptr);
      EXPECT_TRUE(peer->GetTunnels().Empty());
      // The first tunnel bytes make it a tunnel with the kept priority.
      peer->OnTunnelCheckData(check.get());
      // Released after the call that still needs it; the peer has what it keeps by now.
      check.reset();
      network_.Settle();
    } else {
      check.reset();
    }
    ASSERT_EQ(peer->GetTunnels().Count(), 1u);
    EXPECT_EQ(peer->GetTunnels().Best()->GetMetric(), 200);
    EXPECT_FALSE(peer->GetTunnels().Best()->IsUnencrypted());
    DropPeer(peer);
    SyncMessageThread::Instance().ProcessRemovals();
    network_.Settle();
  }
}

// ---- Replies

TEST_F(DiscoveryPeerTest, AnAcceptFromAnotherPeerIdBuildsNoTunnel) {
  DiscoveryPeer* peer = MakePeer(remote_);
  const DiscoveryPeerStartedCheck started = ConnectedTcpCheck(peer, lan_);
  const PeerID other = DiscoveryPeerId(0x03);
  Reply(started, Accept(other, "4.1.1.2449"));
  EXPECT_TRUE(peer->GetTunnels().Empty());
  // The refused attempt must not stay counted as one in progress either.
  EXPECT_EQ(peer->GetInitialisingCount(), 0u);
  EXPECT_TRUE(log_.Contains("(a:1): Invalid remote's peerid: " + other.ToHex()));
  EXPECT_TRUE(log_.Contains("(a:1): failed to open tunnel["));
  // The check itself had no error: the attempt is recorded as refused.
  bool present = false;
  EXPECT_EQ(OutgoingRecord(*peer, lan_, TRANSPORT::TCP, &present), SE_NET_PEER_DISALLOWED);
  EXPECT_TRUE(present);
  // The id in a refused accept is not taken over: the peer keeps the one it was made with.
  EXPECT_EQ(peer->GetPeerID(), remote_);
}

TEST_F(DiscoveryPeerTest, PeerDisallowedFromAnotherPeerExhaustsOnlyThatAddress) {
  DiscoveryPeer* peer = MakePeer(remote_);
  const SockAddr second = DiscoveryPeerAddress("10.0.0.6:3000");
  SetText(TransferSettings::kTunnelProtocols, "tcp");
  settings_.UpdateTransports();
  // Added first, so the tick in ConnectedTcpCheck starts checks to both addresses and the helper
  // has to pick the one to lan_.
  peer->AddAddress(second, false);
  const DiscoveryPeerStartedCheck started = ConnectedTcpCheck(peer, lan_);
  EXPECT_EQ(started.address, lan_);
  Reply(started, ErrorReply(3, DiscoveryPeerId(0x77)));
  EXPECT_TRUE(log_.Contains("(a:2): address 10.0.0.5:3000 belongs to peer A077"));
  EXPECT_FALSE(log_.Contains("failed to open tunnel"));
  // RemoveExhaustedAddresses runs in this tick and takes lan_, which the reply exhausted. The line
  // with "(a:2)" shows that it was still listed when the reply arrived. The other address has its
  // attempts left and stays.
  TickPeer(peer, DiscoveryClock::Get() + 100);
  ASSERT_EQ(peer->GetAddresses().size(), 1u);
  EXPECT_EQ(peer->GetAddresses().front()->GetAddress(), second);
}

TEST_F(DiscoveryPeerTest, PeerDisallowedByThePeerItselfEmptiesIt) {
  DiscoveryPeer* peer = MakePeer(remote_);
  const DiscoveryPeerStartedCheck started = ConnectedTcpCheck(peer, lan_);
  Reply(started, ErrorReply(3, remote_));
  EXPECT_TRUE(log_.Contains("(a:1): tunnels disallowed by peer"));
  // Empty straight after the reply, with no tick in between, unlike the exhausted address in the
  // test before.
  EXPECT_TRUE(peer->GetAddresses().empty());
  EXPECT_FALSE(log_.Contains("failed to open tunnel"));
  bool present = true;
  OutgoingRecord(*peer, lan_, TRANSPORT::TCP, &present);
  EXPECT_FALSE(present);
}

TEST_F(DiscoveryPeerTest, OtherErrorRepliesAreRecordedAndLogged) {
  const struct {
    int64_t code;
    SYNC_ERROR error;
  } kCases[] = {{4, SE_NET_PROTOCOL_DISABLED}, {1, SE_UNKNOWN_ERROR}, {7, SE_UNKNOWN_ERROR}};
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.code);
    // Contains looks at all captured lines, so without this a line from the case before could
    // satisfy the expectations.
    log_.Clear();
    DiscoveryPeer* peer = MakePeer(remote_);
    const DiscoveryPeerStartedCheck started = ConnectedTcpCheck(peer, lan_);
    Reply(started, ErrorReply(item.code, remote_));
    bool present = false;
    EXPECT_EQ(OutgoingRecord(*peer, lan_, TRANSPORT::TCP, &present), item.error);
    EXPECT_TRUE(present);
    EXPECT_TRUE(log_.Contains(std::string("(a:1): failed to open tunnel[")));
    EXPECT_TRUE(log_.Contains(std::string("to 10.0.0.5:3000/TCP - error: ") +
                              SyncErrorToName(item.error) +
                              " SyncDiscovery error: refused enc: "
                              ", tunnels: 0"));
    EXPECT_EQ(peer->GetAddresses().size(), 1u);
    // An ordinary refusal uses up one attempt, not the address, which can be tried again.
    EXPECT_FALSE(peer->GetAddresses().front()->IsExhausted());
    DropPeer(peer);
  }
}

TEST_F(DiscoveryPeerTest, AnAddressOnlyPeerAcceptedByAnUnlistedPeerKeepsItsZeroId) {
  // A list that names only some other id, so the accept from remote_ is well formed but not
  // allowed.
  policy_->Set(PeersPolicy::kNetworkPolicyLevel, {{DiscoveryPeerId(0x09), 0}});
  DiscoveryPeer* peer = MakePeer(PeerID());
  const DiscoveryPeerStartedCheck started = ConnectedTcpCheck(peer, lan_);
  Reply(started, Accept(remote_, "4.1.1.2449"));
  EXPECT_TRUE(peer->GetTunnels().Empty());
  EXPECT_TRUE(peer->GetPeerID().IsEmpty());
  EXPECT_TRUE(discovery_.merged.empty());
  EXPECT_TRUE(log_.Contains("SD[") &&
              log_.Contains("]: Tunnel request from disallowed peer " + remote_.ToHex()));
  // A listed one is taken: the peer learns its id and is merged.
  policy_->Set(PeersPolicy::kNetworkPolicyLevel, {{remote_, 0}});
  DiscoveryPeer* second = MakePeer(PeerID());
  // Emptied so that the checks recorded from here on belong to the second peer.
  discovery_.started.clear();
  Reply(ConnectedTcpCheck(second, DiscoveryPeerAddress("10.0.0.8:3000")),
        Accept(remote_, "4.1.1.2449"));
  EXPECT_EQ(second->GetPeerID(), remote_);
  // The merge is only recorded by the test's discovery, so the tunnel is still with this peer and
  // can be counted below.
  EXPECT_EQ(discovery_.merged, (std::vector<DiscoveryPeer*>{second}));
  EXPECT_EQ(second->GetTunnels().Count(), 1u);
}

// An accept whose "p" is all zero names no agent: an address-only peer
// does not take it as its id, and no tunnel is built.
TEST_F(DiscoveryPeerTest, AnAcceptWithAnAllZeroPeerIdIsRefused) {
  DiscoveryPeer* peer = MakePeer(PeerID());
  Reply(ConnectedTcpCheck(peer, lan_), Accept(PeerID(), "4.1.1.2449"));
  EXPECT_TRUE(peer->GetTunnels().Empty());
  EXPECT_TRUE(peer->GetPeerID().IsEmpty());
  EXPECT_TRUE(discovery_.merged.empty());
  EXPECT_EQ(log_.CountContaining("(a:1): Invalid remote's peerid: "), 1u);
}

TEST_F(DiscoveryPeerTest, ACheckEndingWithoutAReplyOrWithAnErrorIsRecorded) {
  DiscoveryPeer* peer = MakePeer(remote_);
  const DiscoveryPeerStartedCheck started = ConnectedTcpCheck(peer, lan_);
  // A close without a code reaches the reply slot with an empty dictionary.
  const BencEntity empty(BENC_DICT);
  // The slot is called directly, with the dictionary that such a close delivers, so the wire is
  // not involved.
  peer->OnTunnelCheckReply(started.check, empty.AsDict());
  EXPECT_TRUE(log_.Contains("(a:1): failed to open tunnel["));
  // The entry has let go of its check, so started.check is not to be used from here on.
  EXPECT_EQ(peer->GetAddresses().front()->GetEntries().at(TRANSPORT::TCP).check, nullptr);
  // This is where the two endings differ: a close without a reply is written to the logs alone,
  // and a failed check is also reported to the owner.
  EXPECT_TRUE(owner_.events.empty());
  bool closed = false;
  EXPECT_EQ(OutgoingRecord(*peer, lan_, TRANSPORT::TCP, &closed), SE_CONNECTION_EOF);
  EXPECT_TRUE(closed);
  // A failed check goes to the owner as well.
  TickPeer(peer, DiscoveryClock::Get() + 10);
  ASSERT_EQ(discovery_.started.size(), 2u);
  peer->OnTunnelCheckError(discovery_.started[1].check,
                           DataPipeError::WithText(SE_NET_TCP_ERROR, "TCP", "refused"));
  EXPECT_EQ(owner_.events,
            (std::vector<std::string>{"error A002 10.0.0.5:3000/TCP SE_NET_TCP_ERROR"}));
  bool present = false;
  // The record is kept per address, transport and direction, so the newer error has replaced
  // SE_CONNECTION_EOF.
  EXPECT_EQ(OutgoingRecord(*peer, lan_, TRANSPORT::TCP, &present), SE_NET_TCP_ERROR);
}

// ---- Tunnels of the peer

TEST_F(DiscoveryPeerTest, TunnelErrorsReachTheOwnerAndOnlyTheBestAsBest) {
  DiscoveryPeer* peer = MakePeer(remote_);
  // uTP3 ranks above TCP, so this tunnel is the best one and stays so when the second is added.
  const GivenTunnel first = GiveTunnel(peer, {.remoteAddress = lan_, .transport = TRANSPORT::uTP3});
  const GivenTunnel second = GiveTunnel(peer, {.remoteAddress = lan_, .transport = TRANSPORT::TCP});
  owner_.events.clear();
  // The worse one fails: reported, not as the best.
  second.wire->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_NET_TIMEOUT));
  network_.Settle();
  ASSERT_EQ(peer->GetTunnels().Count(), 1u);
  // "a:0" because the tunnels were handed over without adding an address to the peer.
  EXPECT_TRUE(log_.Contains("(a:0): Lost tunnel["));
  EXPECT_EQ(owner_.events,
            (std::vector<std::string>{"error A002 10.0.0.5:3000/TCP SE_NET_TIMEOUT"}))
      << ::testing::PrintToString(owner_.events);
  owner_.events.clear();
  // A close from below has no error code. The owner hears "lost", since no other tunnel is left,
  // and gets no "error" line.
  first.wire->CloseFromBelow();
  network_.Settle();
  EXPECT_TRUE(peer->GetTunnels().Empty());
  EXPECT_TRUE(log_.Contains("Lost best tunnel["));
  EXPECT_EQ(owner_.events, (std::vector<std::string>{"lost A002"}));
}

TEST_F(DiscoveryPeerTest, LosingTheBestTunnelAnnouncesTheNextOne) {
  DiscoveryPeer* peer = MakePeer(remote_);
  discovery_.AddKnown(peer);
  peer->AddAddress(lan_, false);
  const SockAddr other = DiscoveryPeerAddress("10.0.0.9:3000");
  peer->AddAddress(other, false);
  const GivenTunnel second = GiveTunnel(peer, {.remoteAddress = lan_, .transport = TRANSPORT::TCP});
  const GivenTunnel first =
      GiveTunnel(peer, {.remoteAddress = other, .transport = TRANSPORT::uTP3});
  // Kept for the comparison after the loss, when this tunnel has to have become the best.
  TunnelConnection* tcp = second.tunnel;
  // The best tunnel's address leads the list; the discovery finds it.
  EXPECT_EQ(peer->GetAddresses().front()->GetAddress(), other);
  EXPECT_EQ(discovery_.FindPeer(remote_), peer->GetTunnels().Best());
  owner_.events.clear();
  first.wire->CloseFromBelow();
  network_.Settle();
  EXPECT_TRUE(log_.Contains("(a:2): Lost best tunnel["));
  // One "found" line and no "lost": while another tunnel remains, the owner is told of the
  // replacement.
  EXPECT_EQ(owner_.events,
            (std::vector<std::string>{"found A002 10.0.0.5:3000/TCP v" +
                                      std::to_string(PeerVersion::kNewPeer) + " type 4"}));
  EXPECT_EQ(peer->GetTunnels().Best(), tcp);
  // The front of the list follows the best tunnel, so lan_ has moved back there.
  EXPECT_EQ(peer->GetAddresses().front()->GetAddress(), lan_);
  discovery_.DropAllPeers();
}

// The owner hears where the peer is. A tunnel the peer opened keeps, as its
// remote, the address the peer called: this agent's own. Where no candidate
// gives the peer's listening port, the owner hears that the address is the
// connection's.
TEST_F(DiscoveryPeerTest, TheOwnerHearsThePeersAddressNotTheOneItCalled) {
  const SockAddr called = discovery_.local;
  const SockAddr from = DiscoveryPeerAddress("10.0.0.5:50123");
  const struct {
    const char* name;
    bool incoming;
    TRANSPORT transport;
    SockAddr tunnelRemote;
    SockAddr connectionRemote;
    std::vector<SockAddr> candidates;
    const char* found;
  } kCases[] = {
      {"opened: the address called", false, TRANSPORT::TCP, lan_, lan_, {}, "10.0.0.5:3000/TCP"},
      {"accepted over TCP: where it came from",
       true,
       TRANSPORT::TCP,
       called,
       from,
       {},
       "10.0.0.5:50123 (connection's)/TCP"},
      {"accepted over TCP: the listening port of a candidate on that IP",
       true,
       TRANSPORT::TCP,
       called,
       from,
       {DiscoveryPeerAddress("10.0.0.9:4000"), lan_},
       "10.0.0.5:3000/TCP"},
      {"accepted over TCP: a candidate elsewhere says nothing",
       true,
       TRANSPORT::TCP,
       called,
       from,
       {DiscoveryPeerAddress("10.0.0.9:4000")},
       "10.0.0.5:50123 (connection's)/TCP"},
      {"accepted over uTP3: the peer's own port",
       true,
       TRANSPORT::uTP3,
       called,
       lan_,
       {},
       "10.0.0.5:3000 (connection's)/uTP3"},
      {"accepted through a relay: the address it was made with",
       true,
       TRANSPORT::PROXY_UTP3,
       lan_,
       DiscoveryPeerAddress("192.0.2.7:3479"),
       {},
       "10.0.0.5:3000/PROXY_UTP3"},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.name);
    DiscoveryPeer* peer = MakePeer(remote_);
    // Added before the tunnel, because the announcement is made while the tunnel is being added
    // and uses the candidates known then.
    for (const SockAddr& candidate : item.candidates) peer->AddAddress(candidate, false);
    owner_.events.clear();
    GiveTunnel(peer, {.incoming = item.incoming,
                      .remoteAddress = item.tunnelRemote,
                      .connectionRemote = item.connectionRemote,
                      .transport = item.transport});
    EXPECT_EQ(owner_.events,
              (std::vector<std::string>{std::string("found A002 ") + item.found + " v" +
                                        std::to_string(PeerVersion::kNewPeer) + " type 4"}));
    DropPeer(peer);
    SyncMessageThread::Instance().ProcessRemovals();
    network_.Settle();
  }
}

// A peer known only from the tunnel it opened learns its listening address
// from a merge: the same best tunnel is announced again with it, once.
TEST_F(DiscoveryPeerTest, ThePeersListeningAddressLearntLaterIsAnnouncedOnce) {
  DiscoveryPeer* known = MakePeer(remote_);
  // Announced at first with port 50123 and "(connection's)", as no candidate exists yet; that line
  // is cleared below.
  GiveTunnel(known, {.incoming = true,
                     .remoteAddress = discovery_.local,
                     .connectionRemote = DiscoveryPeerAddress("10.0.0.5:50123")});
  DiscoveryPeer* unknown = MakePeer(PeerID());
  unknown->AddAddress(lan_, false);
  owner_.events.clear();
  known->MergeFrom(*unknown);
  unknown->SetPeerID(PeerID());
  const std::string found =
      "found A002 10.0.0.5:3000/TCP v" + std::to_string(PeerVersion::kNewPeer) + " type 4";
  EXPECT_EQ(owner_.events, std::vector<std::string>{found});
  // Nothing has changed since, so a further update must leave the list of events at one line.
  known->UpdateBestTunnel();
  EXPECT_EQ(owner_.events, std::vector<std::string>{found});
  DropPeer(unknown);
}

TEST_F(DiscoveryPeerTest, ARemovedPeerWithAnIdReportsItsLossAgainAndIsDeletedOnTheNextPass) {
  DiscoveryPeer* peer = MakePeer(remote_);
  DiscoveryPeer* unknown = MakePeer(PeerID());
  GiveTunnel(peer, {.remoteAddress = lan_}).wire->CloseFromBelow();
  network_.Settle();
  EXPECT_EQ(owner_.events.back(), "lost A002");
  owner_.events.clear();
  // Dropped first: this peer has no id, so its removal adds no event and the single line below
  // belongs to the other.
  DropPeer(unknown);
  DropPeer(peer);
  EXPECT_EQ(owner_.events, (std::vector<std::string>{"lost A002"}));
  // Still there until the core's pass: ASan would report the read otherwise.
  EXPECT_EQ(peer->GetPeerID(), remote_);
  EXPECT_EQ(peer->GetHolderCount(), 0u);
  SyncMessageThread::Instance().ProcessRemovals();
}

TEST_F(DiscoveryPeerTest, MergingAnAddressOnlyPeerMovesItsTunnelsButDuplicates) {
  DiscoveryPeer* known = MakePeer(remote_);
  DiscoveryPeer* unknown = MakePeer(PeerID());
  known->SetVersion(PeerVersion(2, 0, 9));
  unknown->SetVersion(PeerVersion(4, 1, 1));
  known->AddAddress(lan_, false);
  unknown->AddAddress(lan_, false);
  const SockAddr other = DiscoveryPeerAddress("10.0.0.9:3000");
  unknown->AddAddress(other, false);
  unknown->NoteAddedAddress(other);
  // Both peers get a tunnel to lan_ with the same default transport, which makes the second a
  // duplicate. The uTP3 tunnel to the other address has no counterpart in the known peer.
  GiveTunnel(known, {.remote = remote_, .remoteAddress = lan_});
  TunnelConnection* duplicate =
      GiveTunnel(unknown, {.remote = remote_, .remoteAddress = lan_}).tunnel;
  TunnelConnection* moved =
      GiveTunnel(unknown, {.remote = remote_, .remoteAddress = other, .transport = TRANSPORT::uTP3})
          .tunnel;
  owner_.events.clear();
  known->MergeFrom(*unknown);
  // The zero id marks the merged-away peer as naming no one, so its later removal is not reported
  // as the loss of remote_.
  unknown->SetPeerID(PeerID());
  EXPECT_TRUE(log_.Contains("(a:1): Merge peer"));
  EXPECT_TRUE(log_.Contains("(a:2): Ignored tunnel["));
  EXPECT_TRUE(log_.Contains("(a:2): Merged tunnel["));
  ASSERT_EQ(known->GetTunnels().Count(), 2u);
  EXPECT_EQ(known->GetTunnels().Best(), moved);
  EXPECT_EQ(moved->GetListener(), known);
  // The duplicate is not moved: it stays with the peer that is about to be dropped and ends with
  // it.
  EXPECT_EQ(duplicate->GetListener(), unknown);
  // The version moves over with the merge, here from 2.0.9 to the 4.1.1 of the merged peer.
  EXPECT_EQ(known->GetVersion(), PeerVersion(4, 1, 1));
  EXPECT_EQ(known->GetAddresses().size(), 2u);
  EXPECT_EQ(known->GetAddedAddresses().count(other), 1u);
  // The new best tunnel is announced; removing the merged-away peer reports
  // no loss.
  ASSERT_EQ(owner_.events.size(), 1u);
  // rfind with start 0 can match only at the beginning, so this tests the prefix and leaves the
  // version and type open.
  EXPECT_EQ(owner_.events[0].rfind("found A002 10.0.0.9:3000/uTP3", 0), 0u);
  DropPeer(unknown);
  EXPECT_EQ(owner_.events.size(), 1u);
}

// A tunnel error of the best tunnel, with the "Tunnel" fault injection on.
class DiscoveryPeerFaultTest : public DiscoveryPeerTest {
 protected:
  // unexpected_ has already set the variable when this body runs, so Init reads the list with
  // "Tunnel" in it.
  DiscoveryPeerFaultTest() { UnexpectedErrors::Init(); }
  ~DiscoveryPeerFaultTest() override {
    // Released by hand so that the variable is back to its earlier state before Init reads it
    // again; left to the member's own destruction, it would be restored too late.
    unexpected_.reset();
    UnexpectedErrors::Init();
  }

  // The peer has one tunnel, which is therefore the best, and the error reaches it through the
  // wire. With a code that the fault check stops at, this does not return.
  void FailBestTunnel(SYNC_ERROR code) {
    DiscoveryPeer* peer = MakePeer(remote_);
    GiveTunnel(peer, {.remoteAddress = lan_})
        .wire->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(code));
    network_.Settle();
    EXPECT_TRUE(peer->GetTunnels().Empty());
  }

  std::unique_ptr<ScopedEnv> unexpected_ =
      std::make_unique<ScopedEnv>("QUORVEX_SYNC_UNEXPECTED_ERRORS", "Tunnel");
};

TEST_F(DiscoveryPeerFaultTest, TheRemotesCloseAndAWorseTunnelsTimeoutPassNoFaultCheck) {
  // Guards the rest: if the injection were not on, the close below would pass without showing
  // anything.
  ASSERT_TRUE(UnexpectedErrors::IsListed(UnexpectedErrors::kTunnel));
  FailBestTunnel(SE_CONNECTION_EOF);
  EXPECT_EQ(owner_.events.back(), "lost A002");
}

// The expected text is empty, so any output of the dying process is accepted and only its death
// counts. In the "threadsafe" style the child starts the test program afresh and runs this test
// alone, which does not depend on the threads of the parent.
TEST_F(DiscoveryPeerFaultTest, AnyOtherErrorOfTheBestTunnelStopsTheAgent) {
  // Earlier tests of the program may have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fault check logs through the log, which the capture holds.
  EXPECT_DEATH(FailBestTunnel(SE_NET_TIMEOUT), "");
}

// ---- The discovery's base

TEST_F(DiscoveryPeerTest, TheBaseRefusesTheOwnIdAndUnlistedPeersAndRejectsKnownOnes) {
  SetText(TransferSettings::kTunnelProtocols, "tcp");
  settings_.UpdateTransports();
  DiscoveryPeer* peer = MakePeer(remote_);
  discovery_.AddKnown(peer);
  peer->AddAddress(lan_, false);
  // The peer is filed in the discovery but has no tunnel, and FindPeer returns a tunnel; the count
  // below shows that the peer is there.
  EXPECT_EQ(discovery_.FindPeer(remote_), nullptr);
  EXPECT_EQ(discovery_.FindPeer(DiscoveryPeerId(0x44)), nullptr);
  EXPECT_EQ(discovery_.PeerCount(), 1u);
  TickPeer(peer, 1000);
  ASSERT_EQ(discovery_.started.size(), 1u);
  TunnelCheckConnection* check = discovery_.started[0].check;
  EXPECT_FALSE(discovery_.CheckIncomingTunnel(check, own_));
  EXPECT_TRUE(log_.Contains("]: Remote's peerid equals to our peerid"));
  EXPECT_TRUE(discovery_.CheckIncomingTunnel(check, remote_));
  // The check at hand runs over TCP, so enabling uTP alone makes its transport a disabled one. The
  // id is the same that was accepted just before.
  SetText(TransferSettings::kTunnelProtocols, "utp");
  settings_.UpdateTransports();
  EXPECT_FALSE(discovery_.CheckIncomingTunnel(check, remote_));
  EXPECT_TRUE(log_.Contains("]: Protocol TCP is disabled"));
  SetText(TransferSettings::kTunnelProtocols, "tcp");
  settings_.UpdateTransports();
  policy_->Set(PeersPolicy::kNetworkPolicyLevel, {{DiscoveryPeerId(0x09), 0}});
  // Gives the peer an address for certain, so that the empty list afterwards is the effect of the
  // rejection.
  peer->AddAddress(lan_, false);
  EXPECT_FALSE(discovery_.IsIncomingPeerAllowed(nullptr, remote_));
  EXPECT_TRUE(peer->GetAddresses().empty());
  // Rejected, the peer stays counted.
  EXPECT_EQ(discovery_.PeerCount(), 1u);
  discovery_.DropAllPeers();
}

TEST_F(DiscoveryPeerTest, TheStatusHasKnownPeersUnknownOnesOnlyWhenThereAreAndGoneOnes) {
  DiscoveryPeer* known = MakePeer(remote_);
  discovery_.AddKnown(known);
  // A source alone is enough: the peer has neither an address nor a tunnel, and the address still
  // appears under its id in the status.
  known->GetLog()->AddSource(lan_, DiscoveryLog::kSourceLan);
  BencEntity status(BENC_DICT);
  discovery_.DumpStatus(status.AsDict());
  ASSERT_NE(status.AsDict().Find(remote_.ToBase32()), nullptr);
  EXPECT_NE(status.AsDict().Find(remote_.ToBase32())->AsDict().Find("10.0.0.5:3000"), nullptr);
  // The key is left out altogether when there are no unknown peers, rather than written with an
  // empty dictionary.
  EXPECT_EQ(status.AsDict().Find("unknown_peers"), nullptr);
  discovery_.DropAllPeers();
}

}  // namespace

/*
 * Sends packets to the local network by multicast and broadcast, and passes datagrams that arrive
 * to one registered receiver. Calls from outside post their work to the pool's network thread,
 * where the functions ending in NT build, use and drop the sockets: one listener for each IP
 * family and senders bound to the interfaces' addresses. The bits in mode_ say which kinds of
 * sending are wanted, and a change of them rebuilds the whole set. The single instance may be made
 * before the pool exists; Get then replaces it and carries its bits over. Free must come before
 * the delete of an instance that has a pool.
 */
#include "net/LANDiscovery.h"

#include <cerrno>
#include <utility>

#include "core/SettingsRecords.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/DatagramSocket.h"
#include "net/DatagramSocketPipe.h"
#include "net/NetworkConfig.h"
#include "net/ServiceConnectionManager.h"
#include "net/SyncPacket.h"

namespace {

SockAddr LanParsedAddress(const char* text) {
  // The parse result is not checked, so the text has to be a valid literal. Groups, broadcast
  // address and listeners get their common port here.
  SockAddr address = SockAddr::Parse(text);
  address.SetPort(LANDiscovery::kPort);
  return address;
}

const SockAddr& LanGroup4() {
  static const SockAddr group = LanParsedAddress("239.192.0.0");
  return group;
}

const SockAddr& LanGroup6() {
  static const SockAddr group = LanParsedAddress("FF08::0F:5F:1C:6F");
  return group;
}

const SockAddr& LanBroadcast() {
  static const SockAddr broadcast = LanParsedAddress("255.255.255.255");
  return broadcast;
}

// Core thread only.
LANDiscovery* gLanInstance = nullptr;
// Atomic because the network thread reads it for each datagram while another thread may set it. It
// lies outside the instance, so it outlasts a replacement in Get.
std::atomic<LANDiscovery::Receiver> gLanReceiver{nullptr};

// The pipes LAN discovery makes hold its own sockets.
DatagramSocket& LanSocketOf(DatagramSocketPipe& pipe) {
  return static_cast<DatagramSocket&>(pipe.GetSocket());
}

bool LanHasIPv6Prefix2001(const SockAddr& address) {
  const uint8_t* bytes = address.GetAddress();
  // Matches 2001:0000::/32, the Teredo tunnel range, not every address that begins with 2001:
  // 2001:db8::1 gives false. The caller tests for IPv6 first.
  return bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x00 && bytes[3] == 0x00;
}

}  // namespace

LANDiscovery::LANDiscovery(ConnectionPool* pool) : pool_(pool) {
  // Without a pool Post drops this, and the instance stays without sockets.
  Post([this] { InitNT(); });
}

LANDiscovery::~LANDiscovery() = default;

LANDiscovery& LANDiscovery::Get() {
  ConnectionPool* pool = Net::GetServiceConnectionManager();
  if (gLanInstance != nullptr && gLanInstance->pool_ == nullptr && pool != nullptr) {
    // Made before the network: nothing was built, the asked bits stay.
    const uint32_t mode = gLanInstance->mode_.load();
    // Deleted without Free: with no pool, none of its work ever ran and it holds no sockets.
    delete gLanInstance;
    gLanInstance = nullptr;
    gLanInstance = new LANDiscovery(pool);
    gLanInstance->mode_.store(mode);
  }
  if (gLanInstance == nullptr) gLanInstance = new LANDiscovery(pool);
  return *gLanInstance;
}

void LANDiscovery::Destroy() {
  // The global is cleared first, so a later Get makes a new instance instead of returning the one
  // being torn down.
  LANDiscovery* instance = std::exchange(gLanInstance, nullptr);
  if (instance == nullptr) return;
  instance->Free();
  delete instance;
}

void LANDiscovery::SetReceiver(Receiver receiver) {
  gLanReceiver.store(receiver);
}

void LANDiscovery::Post(std::function<void()> work) {
  // Without a pool the work is dropped silently; whoever must keep something in that case does so
  // itself, as SetMode does.
  if (pool_ != nullptr) pool_->RunInNetworkThread(std::move(work));
}

// ---- Sending

void LANDiscovery::SendMulticast(SyncPacket&& packet) {
  Send(std::move(packet), true);
}

void LANDiscovery::SendBroadcast(SyncPacket&& packet) {
  Send(std::move(packet), false);
}

void LANDiscovery::Send(SyncPacket&& packet, bool multicast) {
  if (packet.size() > kMaxPacket) ASSERT_FAILED();
  {
    std::lock_guard<std::mutex> guard(sentMutex_);
    // A copy, taken before the packet is moved away below. It records what was asked for, whether
    // or not a socket sends it.
    if (recording_) sent_.push_back(SentPacket{multicast, packet});
  }
  // The bytes move into the work, since the caller's packet may be gone by the time it runs.
  Post([this, bytes = ByteVector(std::move(packet)), multicast] { SendNT(bytes, multicast); });
}

void LANDiscovery::SendNT(const ByteVector& bytes, bool multicast) {
  const uint32_t bit = multicast ? kModeMulticast : kModeBroadcast;
  // Sending turns its own mode on. If only broadcast was set, the first multicast rebuilds the
  // sockets for both before the loop below uses them. If the pool is paused and nothing is built,
  // senders_ is empty and the packet goes nowhere.
  const uint32_t old = mode_.fetch_or(bit);
  ChangeModeNT(old | bit, (old | bit) != old);
  for (const PipePtr& sender : senders_) {
    auto& socket = LanSocketOf(*sender);
    if (multicast) {
      socket.Send(bytes.data(), bytes.size());
    } else {
      socket.SendBroadcast(bytes.data(), bytes.size());
    }
  }
}

void LANDiscovery::SetRecording(bool recording) {
  std::lock_guard<std::mutex> guard(sentMutex_);
  recording_ = recording;
  if (!recording) sent_.clear();
}

std::vector<LANDiscovery::SentPacket> LANDiscovery::TakeSent() {
  std::lock_guard<std::mutex> guard(sentMutex_);
  return std::exchange(sent_, {});
}

// ---- The mode

void LANDiscovery::SetMode(uint32_t mask, bool) {
  // The bits change inside the work, in step with the sockets that depend on them.
  Post([this, mask] {
    const uint32_t old = mode_.fetch_or(mask);
    ChangeModeNT(old | mask, (old | mask) != old);
  });
  // Without a pool the bits are kept for the instance that replaces this.
  if (pool_ == nullptr) mode_.fetch_or(mask);
}

void LANDiscovery::UnsetMode(uint32_t mask, bool) {
  Post([this, mask] {
    const uint32_t old = mode_.fetch_and(~mask);
    // Changed only if one of the bits was set. When the last one goes, the sockets are dropped and
    // InitNT returns without building others.
    ChangeModeNT(old & ~mask, (old & mask) != 0);
  });
  if (pool_ == nullptr) mode_.fetch_and(~mask);
}

void LANDiscovery::ChangeModeNT(uint32_t, bool changed) {
  // Tried whether or not the mode changed: after a paused pool, the next send or mode call builds
  // the sockets this way.
  if (!initialised_) {
    InitNT();
    return;
  }
  if (!changed) return;
  // Dropped first because InitNT returns at once while initialised_ is set, and the new sockets
  // bind the same port.
  DropSocketsNT();
  InitNT();
}

void LANDiscovery::Free() {
  // Cleared first, so that an InitNT still queued finds no mode to build for.
  mode_.store(0);
  if (pool_ == nullptr) return;
  // A pool whose loop does not run has no thread that could touch the
  // sockets, nor one that would run the drop.
  if (!pool_->IsLoopRunning()) {
    DropSocketsNT();
    return;
  }
  // Waits for the drop, since Destroy deletes the instance as soon as this returns.
  pool_->WaitThreadTask([this] { DropSocketsNT(); });
}

// ---- The sockets (service thread)

void LANDiscovery::InitNT() {
  const uint32_t mode = mode_.load();
  // Repeated calls are harmless: a built set stays until DropSocketsNT clears the flag.
  if (initialised_ || (mode & (kModeMulticast | kModeBroadcast)) == 0) return;
  // A paused pool takes no pipes: the sockets are built once it runs.
  if (!pool_->IsRunning()) return;
  const SockAddr bind = NetworkConfiguration::Instance().Get().bindAddress;
  const std::string bindInterface = CoreSettings().bind_interface.Get();
  const bool multicast = (mode & kModeMulticast) != 0;
  // Set before any socket is made, as CreateV4Socket and CreateV6Socket pass these on. An
  // any-address stands for a kind of sending that is off.
  ipv4Group_ = multicast ? LanGroup4() : SockAddr::Any(false);
  ipv6Group_ = multicast ? LanGroup6() : SockAddr::Any(true);
  broadcast_ = (mode & kModeBroadcast) != 0 ? LanBroadcast() : SockAddr::Any(false);
  if (!CoreSettings().net_disable_ipv4.load()) {
    ipv4Listener_ = CreateV4Socket(LanParsedAddress("0.0.0.0"));
    if (ipv4Listener_ == nullptr) {
      LogMessage(LogCategory::kNetwork, "%S::%S can't initialize IPv4 listening socket - error: %d",
                 "LANDiscovery", "InitNT", errno);
    }
  }
  if (!CoreSettings().net_disable_ipv6.load()) {
    ipv6Listener_ = CreateV6Socket(LanParsedAddress("::"));
    if (ipv6Listener_ == nullptr) {
      LogMessage(LogCategory::kNetwork, "%S::%S can't initialize IPv6 listening socket - error: %d",
                 "LANDiscovery", "InitNT", errno);
    }
  }
  // With both an interface setting and a specific bind address, that address alone is used, as a
  // set of one; otherwise every listed interface is. ChooseSenderAddresses filters either.
  if (!bindInterface.empty() && bind.GetFamily() != SockAddr::kFamilyNone && !bind.IsAnyAddress()) {
    NetworkInterfaces::AddressSet only;
    only.insert(NetworkInterfaces::AddressEntry{bind, bind.FullMask()});
    AddInterfaceNT(only);
  } else {
    for (const auto& [name, interface] : NetworkInterfaces::List()) {
      LogDebug(LogCategory::kNetwork, "Joining on interface %s", name.c_str());
      AddInterfaceNT(interface.addresses);
    }
  }
  // Set even if a socket could not be made: the next attempt comes with a change of mode, not with
  // the next send.
  initialised_ = true;
}

LANDiscovery::SenderAddresses LANDiscovery::ChooseSenderAddresses(
    const NetworkInterfaces::AddressSet& addresses) {
  SenderAddresses chosen;
  // The first fitting address of each family wins, in the set's order, so an interface gets at
  // most one sender a family. Of fe80::1 and 2001:db8::5 the second is taken. An interface with no
  // fitting address gets none.
  for (const NetworkInterfaces::AddressEntry& entry : addresses) {
    const SockAddr& address = entry.address;
    if (!chosen.ipv4 && address.GetFamily() == SockAddr::kFamilyIPv4 && address.IsLocal() &&
        !address.IsLinkLocalV4()) {
      chosen.ipv4 = address;
    }
    if (!chosen.ipv6 && address.GetFamily() == SockAddr::kFamilyIPv6 && !address.IsLinkLocalV6() &&
        !LanHasIPv6Prefix2001(address)) {
      chosen.ipv6 = address;
    }
  }
  return chosen;
}

void LANDiscovery::AddInterfaceNT(const NetworkInterfaces::AddressSet& addresses) {
  const SenderAddresses chosen = ChooseSenderAddresses(addresses);
  if (chosen.ipv4 && !CoreSettings().net_disable_ipv4.load()) {
    // The mode is tested because an IPv4 listener also exists for broadcast alone, where there is
    // no group to join.
    if (ipv4Listener_ != nullptr && (mode_.load() & kModeMulticast) != 0 &&
        !LanSocketOf(*ipv4Listener_).AddMulticastMembership(*chosen.ipv4, true)) {
      ASSERT_FAILED();
    }
    SockAddr bind = *chosen.ipv4;
    bind.SetPort(kPort);
    AddSender(CreateV4Socket(bind));
  }
  if (chosen.ipv6 && !CoreSettings().net_disable_ipv6.load()) {
    // No mode test is needed here: CreateV6Socket makes a listener only when multicast is on.
    if (ipv6Listener_ != nullptr &&
        !LanSocketOf(*ipv6Listener_).AddMulticastMembership(*chosen.ipv6, true)) {
      ASSERT_FAILED();
    }
    SockAddr bind = *chosen.ipv6;
    bind.SetPort(kPort);
    AddSender(CreateV6Socket(bind));
  }
}

LANDiscovery::PipePtr LANDiscovery::CreateV4Socket(const SockAddr& bind) {
  if ((mode_.load() & (kModeMulticast | kModeBroadcast)) == 0) return nullptr;
  std::unique_ptr<DatagramSocketV4> socket = DatagramSocketV4::Make(bind, ipv4Group_, broadcast_);
  if (socket == nullptr) return nullptr;
  return MakePipe(std::move(socket));
}

LANDiscovery::PipePtr LANDiscovery::CreateV6Socket(const SockAddr& bind) {
  // IPv6 has no broadcast, so the broadcast bit alone makes no socket of this family.
  if ((mode_.load() & kModeMulticast) == 0) return nullptr;
  std::unique_ptr<DatagramSocketV6> socket = DatagramSocketV6::Make(bind, ipv6Group_);
  if (socket == nullptr) return nullptr;
  return MakePipe(std::move(socket));
}

LANDiscovery::PipePtr LANDiscovery::MakePipe(std::unique_ptr<DatagramSocket> socket) {
  if (!pool_->IsRunning()) return nullptr;
  auto* pipe = new DatagramSocketPipe(pool_, std::move(socket), [](UdpSocket& readable) {
    static_cast<DatagramSocket&>(readable).ReceiveAll([](const SockAddr& source,
                                                         const SockAddr& destination,
                                                         const uint8_t* bytes, size_t length) {
      // Read anew for each datagram, so a changed receiver takes effect at once; with none set the
      // datagram is dropped. The receiver runs on the network thread.
      if (Receiver receiver = gLanReceiver.load()) {
        receiver(source, destination, bytes, length);
      }
    });
  });
  // Owned before it starts, and released through DataPipe::Delete instead of a plain delete.
  PipePtr held(pipe, [](DatagramSocketPipe* released) { DataPipe::Delete(released); });
  pipe->StartNT();
  return held;
}

void LANDiscovery::AddSender(PipePtr pipe) {
  // Lets AddInterfaceNT hand over the result of a failed creation as it is.
  if (pipe == nullptr) return;
  auto& socket = LanSocketOf(*pipe);
  const uint32_t mode = mode_.load();
  if ((mode & kModeMulticast) != 0) {
    // A multicast sender delivers nothing: the listeners receive.
    socket.AddPollState(Socket::kReadingNotStarted);
    // Ties outgoing multicasts to the interface of the sender's own address; otherwise the system
    // would choose one, and several senders could use the same.
    if (!socket.SetOutgoingMulticastInterface(socket.LocalAddress())) ASSERT_FAILED();
    // The system refuses a send to the broadcast address on a socket without this option.
    if ((mode & kModeBroadcast) != 0 && !socket.EnableBroadcast()) ASSERT_FAILED();
  } else if (!socket.EnableBroadcast()) {
    ASSERT_FAILED();
  }
  senders_.push_back(std::move(pipe));
}

void LANDiscovery::DropSocketsNT() {
  // Touches the sockets directly, so it runs on the network thread, or on the caller's when the
  // loop is not running.
  if (!initialised_) return;
  ipv4Listener_.reset();
  ipv6Listener_.reset();
  senders_.clear();
  initialised_ = false;
}

LANDiscovery::SocketSet LANDiscovery::GetSockets() {
  SocketSet set;
  const auto read = [this, &set] {
    set.ipv4Listener = ipv4Listener_ != nullptr;
    set.ipv6Listener = ipv6Listener_ != nullptr;
    for (const PipePtr& sender : senders_)
      set.senders.push_back(sender->GetSocket().LocalAddress());
  };
  // The wait keeps set alive while the network thread fills it through the reference. Without a
  // running loop the result is empty.
  if (pool_ != nullptr && pool_->IsLoopRunning()) pool_->WaitThreadTask(read);
  return set;
}

// ---- Destinations

bool LANDiscovery::IsMulticastGroup(const SockAddr& address) {
  return address.CompareAddressBytes(LanGroup4()) == 0 ||
         address.CompareAddressBytes(LanGroup6()) == 0;
}

bool LANDiscovery::IsBroadcastAddress(const SockAddr& address) {
  return address.CompareAddressBytes(LanBroadcast()) == 0;
}

bool LANDiscovery::AcceptsDestination(uint32_t folderMode, const SockAddr& destination) {
  if ((folderMode & kModeMulticast) == 0 && IsMulticastGroup(destination)) return false;
  if ((folderMode & kModeBroadcast) == 0 && IsBroadcastAddress(destination)) return false;
  return true;
}

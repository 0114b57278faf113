// One agent of a share that finds another agent and moves bytes to it
// through a virtual socket, for the tests and the benchmark of two agents
// before the sync folders that will own discoveries exist.
//
//   qm-two-agent --two-secret-file <file> [--two-peer-id <40 hex digits>]
//                [--two-send <file> | --two-send-bytes <n>] [--two-acknowledge]
//                [--two-save <file>] [--two-cluster-script <file>
//                [--two-cluster-repeat <n>]] <agent options>
//
// With --two-cluster-script it opens a cluster transfer link (TunnelCommand
// 21) over the best tunnel of each peer found and sends the script's
// requests on it once it connects (a line "<command> <data in hex>", the
// whole script --two-cluster-repeat times, each "@@ROUND@" in the data
// replaced by the round's number in eight decimal digits), logging
// "TwoAgent: cluster link sent <n>": a folder peer that speaks for whatever
// cluster id it announces.
//
// The agent starts as it always does (storage folder, sync.conf, log, the
// network with its listeners). A stand-in transfer then holds the share:
// the folder key of the secret read from the file, carrying the given
// PeerID (the agent's own by default), its discovery and its known hosts
// (the transfer setting folder_defaults.known_hosts, which sync.conf sets),
// which the transfer's second offers to the discovery. As the discovery's
// owner it logs what it hears ("TwoAgent: ..."). With --two-send or
// --two-send-bytes, each time the peer's best tunnel is found while no
// transfer runs and none has completed, it opens a virtual socket
// (TunnelCommand 8) to the peer and sends the bytes; the other agent takes
// command-8 sockets and echoes every byte back (or, when the sender asks
// with --two-acknowledge, only acknowledges them). --two-save writes what
// arrives (the acceptor's received bytes, the sender's echoed ones) to a file.
//
// With --two-speed <download|upload|both> the agent runs a speed test in
// place of the share's discovery, configured as the console's action
// configures one: the key of the secret, the direction, and optionally
// --two-speed-duration, --two-speed-connect-timeout, --two-speed-packet-size
// and --two-speed-buffer-size; the known hosts come from sync.conf. Each line
// the test emits is logged ("TwoAgent: speed <status|ext|complete>: ...").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../HostedAgent.h"
#include "TwoAgentStream.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/DiscoverySettings.h"
#include "net/KnownHosts.h"
#include "net/NetSpeedTest.h"
#include "net/SyncDiscovery.h"
#include "net/SyncDiscoveryCallback.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "scale/ClusterTransferSocket.h"
#include "transfer/BaseTransfer.h"
#include "util/FormatArgs.h"
#include "util/ParseUtil.h"
#include "util/posix/PosixUtil.h"

namespace {

struct TwoAgentOptions {
  std::string secretFile;
  std::string peerId;
  TwoAgentStream::Source source;
  bool sends = false;
  bool acknowledge = false;
  std::string savePath;
  // The speed test's direction (0: no speed test) and its settings (0:
  // the test's own).
  uint32_t speedDirection = 0;
  int64_t speedDuration = 0;
  int64_t speedConnectTimeout = 0;
  uint32_t speedPacketSize = 0;
  uint64_t speedBufferSize = 0;
  // Requests sent on a cluster transfer link: command and data.
  std::vector<std::pair<uint8_t, std::string>> clusterScript;
  uint64_t clusterRepeat = 1;
};

// "<command> <hex>" a line; false on a line that is neither.
bool TwoAgentReadClusterScript(const std::string& path,
                               std::vector<std::pair<uint8_t, std::string>>& script) {
  std::ifstream file(path);
  if (!file) return false;
  for (std::string line; std::getline(file, line);) {
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const std::string hex = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::string data(hex.size() / 2, '\0');
    if (hex.size() % 2 != 0 ||
        (!hex.empty() && !HexToBytes(data.data(), hex.c_str(), hex.size(), true)))
      return false;
    script.emplace_back(static_cast<uint8_t>(std::strtoul(line.c_str(), nullptr, 10)),
                        std::move(data));
  }
  return true;
}

// 1 download, 2 upload, 3 both; 0 for anything else.
uint32_t TwoAgentSpeedDirection(const std::string& text) {
  if (text == "download") return NetSpeedTest::kDownload;
  if (text == "upload") return NetSpeedTest::kUpload;
  if (text == "both") return NetSpeedTest::kBoth;
  return 0;
}

// Takes the program's own options out of argv; the rest goes to the agent.
bool TakeTwoAgentOptions(std::vector<char*>& args, TwoAgentOptions& options) {
  std::vector<char*> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string arg = args[i];
    const bool hasValue = i + 1 < args.size();
    auto value = [&]() { return std::string(args[++i]); };
    if (arg == "--two-secret-file" && hasValue) {
      options.secretFile = value();
    } else if (arg == "--two-peer-id" && hasValue) {
      options.peerId = value();
    } else if (arg == "--two-send" && hasValue) {
      options.source.path = value();
      options.sends = true;
    } else if (arg == "--two-send-bytes" && hasValue) {
      options.source.generated = std::strtoull(value().c_str(), nullptr, 10);
      options.sends = true;
    } else if (arg == "--two-cluster-script" && hasValue) {
      if (!TwoAgentReadClusterScript(value(), options.clusterScript)) return false;
    } else if (arg == "--two-cluster-repeat" && hasValue) {
      options.clusterRepeat = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--two-acknowledge") {
      options.acknowledge = true;
    } else if (arg == "--two-save" && hasValue) {
      options.savePath = value();
    } else if (arg == "--two-speed" && hasValue) {
      options.speedDirection = TwoAgentSpeedDirection(value());
      if (options.speedDirection == 0) return false;
    } else if (arg == "--two-speed-duration" && hasValue) {
      options.speedDuration = std::strtoll(value().c_str(), nullptr, 10);
    } else if (arg == "--two-speed-connect-timeout" && hasValue) {
      options.speedConnectTimeout = std::strtoll(value().c_str(), nullptr, 10);
    } else if (arg == "--two-speed-packet-size" && hasValue) {
      options.speedPacketSize = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--two-speed-buffer-size" && hasValue) {
      options.speedBufferSize = std::strtoull(value().c_str(), nullptr, 10);
    } else {
      rest.push_back(args[i]);
    }
  }
  args.swap(rest);
  return !options.secretFile.empty();
}

// The first line of the file, without its line end.
std::string TwoAgentReadSecret(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The transfer that holds the share and owns its discovery. Core thread,
// but for the accepted sockets (network thread).
class TwoAgentTransfer : public BaseTransfer,
                         public PipeConnection<Scaleout::ClusterTransferPkt>::ConnectionListener {
 public:
  explicit TwoAgentTransfer(TwoAgentOptions options)
      : BaseTransfer(kSyncFolder, SyncManager::Instance()->GetRunContext()),
        options_(std::move(options)) {}

  bool Open() {
    std::shared_ptr<FolderKey> key = FolderKey::Create(TwoAgentReadSecret(options_.secretFile), 1);
    if (key == nullptr) {
      LogAlways("TwoAgent: %s holds no secret", options_.secretFile.c_str());
      return false;
    }
    PeerID peer = PeerID::GetCurrent();
    if (!options_.peerId.empty()) {
      peer = PeerID::FromString(options_.peerId);
      PeerID::SetCurrent(peer);
    }
    key->SetPeerID(peer);
    // As a new folder of the key: its start state, scheduled tasks and
    // settings listener (without a files controller).
    if (!InitWithKey(key, SyncManager::Instance()->GetDiskIO(), nullptr, 0, nullptr, MCInfo())) {
      return false;
    }
    shareId = folderKey->GetShareId();
    if (options_.speedDirection != 0) return StartSpeedTest();
    ApplyKnownHosts(settings->GetString(TransferSettings::kFolderDefaultsKnownHosts));
    discoverySettings_ = std::make_unique<DiscoverySettings>(settings, nullptr, 3);
    if (!InitDiscovery()) return false;
    LogAlways("TwoAgent: peer %s share %s known hosts %s", peer.ToHex().c_str(),
              folderKey->GetHexID().c_str(),
              std::to_string(knownHosts_->GetHosts().size()).c_str());
    return true;
  }

  // The discovery reads the settings object: it goes first.
  ~TwoAgentTransfer() override {
    for (const auto& link : clusterLinks_) link->SetListener(nullptr);
    clusterLinks_.clear();
    speedTest_.reset();
    folderDiscovery_.reset();
  }

  // The transfer's start and the network's reload make the discovery anew;
  // a speed test has its own.
  bool InitDiscovery() override {
    if (folderDiscovery_ || options_.speedDirection != 0) return true;
    folderDiscovery_ = SyncDiscovery::Create(runContext_, folderKey, this, discoverySettings_.get(),
                                             false, std::nullopt);
    LogAlways("TwoAgent: discovery %s", folderDiscovery_ ? "started" : "could not start");
    return folderDiscovery_ != nullptr;
  }

  void Shutdown() override {
    LogAlways("TwoAgent: shutting down");
    speedTest_.reset();
    DisableDiscovery(false);
    BaseTransfer::Shutdown();
  }

  // ---- The discovery's reports, in place of the transfer's own
  void OnPeerFound(const PeerID& peer, const std::optional<Scaleout::RemoteClusterID>&,
                   const SockAddr& address, TRANSPORT transport, PeerVersion version,
                   const ByteVector&, TunnelConnection* tunnel, SyncPeerType, bool) override {
    LogAlways("TwoAgent: OnPeerFound %s at %A over %s version %08X initiator %s",
              peer.ToHex().c_str(), &address, TransportToString(transport), version.Packed(),
              tunnel != nullptr ? tunnel->GetInitiatorPeer().ToHex().c_str() : "-");
    if (options_.sends && !sending_ && !sent_) Send(peer);
    if (!options_.clusterScript.empty() && tunnel != nullptr) OpenClusterLink(peer, tunnel);
  }

  // ---- The cluster transfer links this agent opens
  void PipeConnectionOnState(PipeConnection<Scaleout::ClusterTransferPkt>* connection,
                             DataPipe::State state, const DataPipeError&) override {
    auto* link = static_cast<Scaleout::ClusterTransferSocket*>(connection);
    if (state != DataPipe::kConnected) {
      LogAlways("TwoAgent: cluster link state %d", static_cast<int32_t>(state));
      return;
    }
    static constexpr std::string_view kRound = "@@ROUND@";
    uint64_t sent = 0;
    for (uint64_t round = 0; round < options_.clusterRepeat; ++round)
      for (const auto& [command, script] : options_.clusterScript) {
        std::string data = script;
        char number[16];
        std::snprintf(number, sizeof(number), "%08llu",
                      static_cast<unsigned long long>(round % 100000000));
        for (size_t at = data.find(kRound); at != std::string::npos;
             at = data.find(kRound, at + kRound.size()))
          data.replace(at, kRound.size(), number, kRound.size());
        Scaleout::ClusterTransferPkt header;
        header.command = command;
        sent += link->SendPacket(std::move(header), reinterpret_cast<const uint8_t*>(data.data()),
                                 data.size());
      }
    LogAlways("TwoAgent: cluster link sent %s", std::to_string(sent).c_str());
  }
  void PipeConnectionOnPacket(PipeConnection<Scaleout::ClusterTransferPkt>*,
                              Scaleout::ClusterTransferPkt&& packet) override {
    LogAlways("TwoAgent: cluster link got request %d", static_cast<int32_t>(packet.command));
  }
  void OnPeerLost(const PeerID& peer) override {
    LogAlways("TwoAgent: OnPeerLost %s", peer.ToHex().c_str());
  }
  void OnConnectionError(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                         SYNC_ERROR code, const std::string& text) override {
    LogAlways("TwoAgent: OnConnectionError %s at %A over %s: %s %s", peer.ToHex().c_str(), &address,
              TransportToString(transport), SyncErrorToName(code), text.c_str());
  }
  void OnBestTunnelError(const PeerID& peer, const SockAddr& address, TRANSPORT transport,
                         SYNC_ERROR code, const std::string& text) override {
    LogAlways("TwoAgent: OnBestTunnelError %s at %A over %s: %s %s", peer.ToHex().c_str(), &address,
              TransportToString(transport), SyncErrorToName(code), text.c_str());
  }
  bool OnTunnelSocketAcceptedNT(const PeerID&, PeerVersion, TunnelledSocket* socket,
                                TunnelCommand command) override {
    if (command != TunnelCommand::kPeerMessageConnection) return false;
    TwoAgentStream* stream =
        TwoAgentStream::MakeAcceptor(socket->GetPool(), options_.savePath, nullptr);
    stream->BindWithNextNT(socket);
    return true;
  }
  void OnTunnelReady(TunnelConnection*) override {}

 private:
  // The test as the console's action sets one up: the key of the secret
  // (without console tokens unless the settings require them), the
  // direction and what the options give, over the agent's settings.
  bool StartSpeedTest() {
    std::shared_ptr<FolderKey> key = FolderKey::Create(TwoAgentReadSecret(options_.secretFile), 1);
    if (key == nullptr) return false;
    key->SetPeerID(PeerID::GetCurrent());
    key->SetAllowLegacyPsk(!settings->GetBool(TransferSettings::kNetTlsRequireMcTokens));
    speedTest_ = std::make_unique<NetSpeedTest>();
    speedTest_->SetRunContext(runContext_);
    speedTest_->SetKey(std::move(key));
    speedTest_->SetDuration(options_.speedDuration);
    speedTest_->SetDirection(options_.speedDirection);
    if (options_.speedPacketSize != 0) speedTest_->SetPacketSize(options_.speedPacketSize);
    if (options_.speedBufferSize != 0) speedTest_->SetBufferSize(options_.speedBufferSize);
    if (options_.speedConnectTimeout != 0) {
      speedTest_->SetConnectTimeout(options_.speedConnectTimeout);
    }
    speedTest_->AddStatusObserver([](const std::string& text, bool ext, bool complete) {
      LogAlways("TwoAgent: speed %s: %s",
                complete ? "complete"
                : ext    ? "ext"
                         : "status",
                text.c_str());
    });
    speedTest_->Start();
    return true;
  }

  void Send(const PeerID& peer) {
    std::weak_ptr<BaseTransfer*> self = selfToken_;
    const TwoAgentStream::Mode mode =
        options_.acknowledge ? TwoAgentStream::Mode::kAcknowledge : TwoAgentStream::Mode::kEcho;
    auto report = [self](bool ok) {
      const std::shared_ptr<BaseTransfer*> held = self.lock();
      if (!held) return;
      auto* transfer = static_cast<TwoAgentTransfer*>(*held);
      transfer->sending_ = false;
      transfer->sent_ = ok;
    };
    TunnelledSocket* socket = folderDiscovery_->ConnectToPeer(
        peer,
        [&](TunnelConnection* tunnel) -> DataPipe* {
          return TwoAgentStream::MakeOpener(tunnel->GetPool(), options_.source, mode,
                                            options_.savePath, report);
        },
        TunnelCommand::kPeerMessageConnection, shareId);
    sending_ = socket != nullptr;
    LogAlways("TwoAgent: opened socket %p to %s", socket, peer.ToHex().c_str());
  }

  void OpenClusterLink(const PeerID& peer, TunnelConnection* tunnel) {
    std::shared_ptr<Scaleout::ClusterTransferSocket> link =
        Scaleout::ClusterTransferSocket::Create(tunnel->GetPool(), this, peer);
    if (link == nullptr) return;
    if (tunnel->ConnectVirtualSocket(link.get(), TunnelCommand::kClusterTransfer, shareId,
                                     TunnelledSocket::Timeout::kNone) == nullptr)
      return;
    LogAlways("TwoAgent: cluster link opened to %s", peer.ToHex().c_str());
    clusterLinks_.push_back(std::move(link));
  }

  std::vector<std::shared_ptr<Scaleout::ClusterTransferSocket>> clusterLinks_;
  TwoAgentOptions options_;
  // Outlives the discovery, which reads it.
  std::unique_ptr<DiscoverySettings> discoverySettings_;
  bool sending_ = false;
  bool sent_ = false;
  std::unique_ptr<NetSpeedTest> speedTest_;
};

}  // namespace

int main(int argc, char** argv) {
  PrepareHostedAgentProcess();

  std::vector<char*> args(argv, argv + argc);
  TwoAgentOptions options;
  if (!TakeTwoAgentOptions(args, options)) {
    PrintToStdout(
        "usage: %s --two-secret-file <file> [--two-peer-id <hex>] [--two-send <file> | "
        "--two-send-bytes <n>] [--two-acknowledge] [--two-save <file>] [--two-speed "
        "<download|upload|both> [--two-speed-duration <s>] [--two-speed-connect-timeout <s>] "
        "[--two-speed-packet-size <n>] [--two-speed-buffer-size <n>]] [--two-cluster-script "
        "<file> [--two-cluster-repeat <n>]] <agent options>\n",
        argv[0]);
    return 2;
  }
  return RunHostedAgent(
      args,
      [&]() -> std::unique_ptr<BaseTransfer> {
        auto transfer = std::make_unique<TwoAgentTransfer>(options);
        if (!transfer->Open()) return nullptr;
        return transfer;
      },
      "TwoAgent: the share could not be opened");
}

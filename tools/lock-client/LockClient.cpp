// A peer of a share that sends a script of "sl" requests to the agent that
// serves the share's locks, for the tests of the lock server in a built
// agent.
//
//   qm-lock-client --lock-secret-file <file> --lock-script <file>
//                  [--lock-server <peer id>] <agent options>
//
// The agent starts as it always does (storage folder, sync.conf, log, the
// network with its listeners). A stand-in transfer then holds the share:
// the folder key of the secret, carrying the agent's own PeerID, its
// discovery and its known hosts (folder_defaults.known_hosts, which sync.conf
// sets). The first peer it finds (the one --lock-server names in Base32 or
// hexadecimal, when given: other peers of the share find it too) gets one
// message connection, on which the script's requests go one at a time:
// each line of the script is a bencoded dictionary in hexadecimal, sent
// once the reply to the one before came (a request the server answers with
// nothing, "user_names", is followed at once). Every reply is logged as
// "LockClient: reply <hex>", then "LockClient: done" after the last one;
// "LockClient: closed" if the connection closes first ("LockClient: closed
// after the script" when it closes later). A connection that
// closes before the script is done (a tunnel the peers replaced on a busy
// machine) is made again ("LockClient: connecting again"), the script going
// on where it was, from the request whose reply did not come ("LockClient:
// sending request N again"); a client that proved write access proves it
// again first.
//
// A script line "prove" proves write access as a writer does: it asks the
// server's challenge ("proof_nonce") and answers it ("prove") with the
// signature of the client's secret; a secret that cannot sign (read-only)
// answers with bytes of the signature's size that no key made. Both replies
// are logged as any other. A line "wait <seconds>" holds the next request
// back for so long, the connection staying open; "burst <n> <hex>" sends
// the request n times at once, waiting for none of the replies; "every
// <seconds> <hex>" sends the request every so many seconds once the script
// is done, as a peer that keeps polling the server does, so that its
// connection outlives the network's time-out of silence (a connection lost
// meanwhile is made again, and the requests go on on it). "empty-lists <n>
// <hex>" sends the request once with its "x" a list of n empty lists, the
// cheapest elements a message can carry, waiting for no reply.
#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../HostedAgent.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerMessageConnectionCallback.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/DiscoverySettings.h"
#include "net/SyncDiscovery.h"
#include "shared-locks/SLNode.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/ThreadTimer.h"
#include "util/string/HexText.h"

namespace {

struct LockClientOptions {
  std::string secretFile;
  std::string scriptFile;
  std::string server;
};

bool TakeLockClientOptions(std::vector<char*>& args, LockClientOptions& options) {
  std::vector<char*> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string arg = args[i];
    if (arg == "--lock-secret-file" && i + 1 < args.size()) {
      options.secretFile = args[++i];
    } else if (arg == "--lock-script" && i + 1 < args.size()) {
      options.scriptFile = args[++i];
    } else if (arg == "--lock-server" && i + 1 < args.size()) {
      options.server = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  args.swap(rest);
  return !options.secretFile.empty() && !options.scriptFile.empty();
}

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The script line that proves write access.
constexpr const char* kProveLine = "prove";
// The script line that holds the next request back: "wait <seconds>".
constexpr const char* kWaitLine = "wait ";
// The script line that sends one request many times: "burst <n> <hex>".
constexpr const char* kBurstLine = "burst ";
// The script line of a request sent again and again once the script is
// done: "every <seconds> <hex>".
constexpr const char* kEveryLine = "every ";
// The script line of a request carrying many empty lists:
// "empty-lists <n> <hex>".
constexpr const char* kEmptyListsLine = "empty-lists ";

// The request of a "burst" or "every" line's hexadecimal text; not a
// dictionary when the text holds none.
BencEntity ParseHexRequest(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(static_cast<char>(HexValue(hex[i]) << 4 | HexValue(hex[i + 1])));
  BencEntity request = BencEntity::Parse(raw.data(), raw.size());
  if (request.IsDict()) request.MakeOwned();
  return request;
}

// The script's requests; a line that is no even run of hex digits (nor
// kProveLine) ends it.
std::vector<std::string> ReadScript(const std::string& path) {
  std::vector<std::string> requests;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.empty()) continue;
    if (line == kProveLine || line.rfind(kWaitLine, 0) == 0 || line.rfind(kBurstLine, 0) == 0 ||
        line.rfind(kEveryLine, 0) == 0 || line.rfind(kEmptyListsLine, 0) == 0) {
      requests.push_back(line);
      continue;
    }
    std::string bytes;
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      const int high = HexValue(line[i]);
      const int low = HexValue(line[i + 1]);
      if (high < 0 || low < 0) return requests;
      bytes.push_back(static_cast<char>(high << 4 | low));
    }
    requests.push_back(std::move(bytes));
  }
  return requests;
}

// The script's side of the message connection. Core thread.
class LockScript final : public PeerMessageConnectionCallback {
 public:
  explicit LockScript(std::vector<std::string> requests) : requests_(std::move(requests)) {}

  // The key that signs the proofs; set before the connection comes up.
  void SetFolderKey(std::shared_ptr<FolderKey> key) { key_ = std::move(key); }

  bool OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) override {
    if (message.AsEntity().GetMapUnchecked().empty()) {
      waitTimer_.reset();
      connection_ = nullptr;
      if (done_) {
        LogAlways("LockClient: closed after the script");
      } else {
        LogAlways("LockClient: closed");
      }
      // The script goes on on a new connection.
      lost_ = !done_ || everyTimer_ != nullptr;
      return true;
    }
    const ByteVector bytes = message.Serialize();
    LogAlways("LockClient: reply %s", UpperHex(bytes.data(), bytes.size()).c_str());
    unanswered_.reset();
    if (message.GetString("c") == "proof_nonce") {
      SendProof(connection, message.GetBytes("nonce"));
      return true;
    }
    SendNext(connection);
    return true;
  }
  void OnPeerMessageConnected(PeerMessageConnection* connection) override {
    LogAlways("LockClient: connected");
    connection_ = connection;
    // A request whose reply the closed connection took with it goes again.
    if (unanswered_.has_value()) {
      next_ = *std::exchange(unanswered_, std::nullopt);
      LogAlways("LockClient: sending request %zu again", next_);
    }
    // A proof holds for the connection it was given on.
    if (proved_) {
      SendProofNonce(connection);
      return;
    }
    SendNext(connection);
  }
  // The connection closed before the script was done; taken back by the
  // caller that connects again.
  bool TakeLost() { return std::exchange(lost_, false); }

 private:
  void SendProof(PeerMessageConnection* connection, const ByteVector& nonce) {
    const ByteVector message = SharedLocksServer::WriteProofMessage(
        key_->GetShareId(), nonce, OwnerKeyFromPeerID(PeerID::GetCurrent()));
    const std::shared_ptr<SyncSecret>& secret = key_->GetSecret();
    ByteVector proof;
    if (secret->HasSigningKey()) {
      proof = secret->Sign(message);
    } else {
      constexpr size_t kSignatureBytes = 64;
      proof.resize(kSignatureBytes);
      if (RAND_bytes(proof.data(), static_cast<int>(proof.size())) != 1) proof.clear();
    }
    BencEntity request(BENC_DICT);
    request.AsDict().InsertString("m", "sl");
    request.AsDict().InsertString("c", "prove");
    request.AsDict().InsertByteVector("proof", proof);
    connection->Send(request.AsDict());
  }

  static void SendProofNonce(PeerMessageConnection* connection) {
    BencEntity request(BENC_DICT);
    request.AsDict().InsertString("m", "sl");
    request.AsDict().InsertString("c", "proof_nonce");
    connection->Send(request.AsDict());
  }

  void SendNext(PeerMessageConnection* connection) {
    while (next_ < requests_.size()) {
      const std::string& bytes = requests_[next_++];
      if (bytes.rfind(kWaitLine, 0) == 0) {
        // The timer goes when the connection closes, so it never outlives it.
        waitTimer_ = std::make_shared<CoarseThreadTimer>(
            [this, connection] {
              waitTimer_.reset();
              SendNext(connection);
            },
            std::strtoll(bytes.c_str() + std::char_traits<char>::length(kWaitLine), nullptr, 10),
            0);
        SyncMessageThread::Instance().GetCoarseTimers().Add(
            std::shared_ptr<CoarseThreadTimer>(waitTimer_));
        return;
      }
      if (bytes.rfind(kBurstLine, 0) == 0) {
        char* end = nullptr;
        const unsigned long long count =
            std::strtoull(bytes.c_str() + std::char_traits<char>::length(kBurstLine), &end, 10);
        const BencEntity request =
            ParseHexRequest(end != nullptr && *end == ' ' ? std::string(end + 1) : std::string());
        if (!request.IsDict()) continue;
        for (unsigned long long i = 0; i < count; ++i) connection->Send(request.AsDict());
        LogAlways("LockClient: sent a burst of %s", std::to_string(count).c_str());
        continue;
      }
      if (bytes.rfind(kEmptyListsLine, 0) == 0) {
        char* end = nullptr;
        const unsigned long long count = std::strtoull(
            bytes.c_str() + std::char_traits<char>::length(kEmptyListsLine), &end, 10);
        BencEntity request =
            ParseHexRequest(end != nullptr && *end == ' ' ? std::string(end + 1) : std::string());
        if (!request.IsDict()) continue;
        BencEntity lists(BENC_LIST);
        for (unsigned long long i = 0; i < count; ++i) lists.AsList().AppendList();
        request.AsDict().Insert("x", std::move(lists));
        connection->Send(request.AsDict());
        LogAlways("LockClient: sent %s empty lists", std::to_string(count).c_str());
        continue;
      }
      if (bytes.rfind(kEveryLine, 0) == 0) {
        char* end = nullptr;
        everySeconds_ =
            std::strtoll(bytes.c_str() + std::char_traits<char>::length(kEveryLine), &end, 10);
        everyRequest_ =
            ParseHexRequest(end != nullptr && *end == ' ' ? std::string(end + 1) : std::string());
        continue;
      }
      if (bytes == kProveLine) {
        proved_ = true;
        SendProofNonce(connection);
        return;
      }
      BencEntity request = BencEntity::Parse(bytes.data(), bytes.size());
      if (!request.IsDict()) {
        LogAlways("LockClient: request %zu is no dictionary", next_);
        continue;
      }
      request.MakeOwned();
      connection->Send(request.AsDict());
      // Timed against its reply by tests that measure how long an answer
      // took.
      LogAlways("LockClient: sent %s", request.AsDict().GetString("c").c_str());
      // Only "user_names" goes unanswered.
      if (request.AsDict().GetString("c") != "user_names") {
        unanswered_ = next_ - 1;
        return;
      }
    }
    if (!done_) {
      done_ = true;
      LogAlways("LockClient: done");
      if (everySeconds_ > 0 && everyRequest_.IsDict()) {
        // Sent on whatever connection is up; its replies are logged as any
        // other, and none is waited for.
        everyTimer_ = std::make_shared<CoarseThreadTimer>(
            [this] {
              if (connection_ == nullptr) return;
              connection_->Send(everyRequest_.AsDict());
              LogAlways("LockClient: sent %s again", everyRequest_.AsDict().GetString("c").c_str());
            },
            everySeconds_, everySeconds_);
        SyncMessageThread::Instance().GetCoarseTimers().Add(
            std::shared_ptr<CoarseThreadTimer>(everyTimer_));
      }
    }
  }

  std::vector<std::string> requests_;
  std::shared_ptr<CoarseThreadTimer> waitTimer_;
  // The "every" line's request and timer.
  BencEntity everyRequest_;
  int64_t everySeconds_ = 0;
  std::shared_ptr<CoarseThreadTimer> everyTimer_;
  // The connection up, if any.
  PeerMessageConnection* connection_ = nullptr;
  std::shared_ptr<FolderKey> key_;
  size_t next_ = 0;
  // The script line sent last whose reply has not come.
  std::optional<size_t> unanswered_;
  bool done_ = false;
  bool proved_ = false;
  bool lost_ = false;
};

// The transfer that holds the share and owns its discovery; its peers are
// registered without a files controller, for the script's connection only.
class LockClientTransfer : public BaseTransfer {
 public:
  explicit LockClientTransfer(LockClientOptions options)
      : BaseTransfer(kSyncFolder, SyncManager::Instance()->GetRunContext()),
        options_(std::move(options)),
        script_(ReadScript(options_.scriptFile)) {}

  bool Open() {
    std::shared_ptr<FolderKey> key = FolderKey::Create(FirstLine(options_.secretFile), 1);
    if (key == nullptr) {
      LogAlways("LockClient: %s holds no secret", options_.secretFile.c_str());
      return false;
    }
    key->SetPeerID(PeerID::GetCurrent());
    script_.SetFolderKey(key);
    if (!InitWithKey(key, SyncManager::Instance()->GetDiskIO(), nullptr, 0, nullptr, MCInfo())) {
      return false;
    }
    shareId = folderKey->GetShareId();
    ApplyKnownHosts(settings->GetString(TransferSettings::kFolderDefaultsKnownHosts));
    discoverySettings_ = std::make_unique<DiscoverySettings>(settings, nullptr, 3);
    if (!InitDiscovery()) return false;
    LogAlways("LockClient: peer %s share %s", PeerID::GetCurrent().ToBase32().c_str(),
              folderKey->GetHexID().c_str());
    return true;
  }

  ~LockClientTransfer() override {
    if (connection_ != nullptr) connection_->Close();
    folderDiscovery_.reset();
  }

  bool InitDiscovery() override {
    if (folderDiscovery_) return true;
    folderDiscovery_ = SyncDiscovery::Create(runContext_, folderKey, this, discoverySettings_.get(),
                                             false, std::nullopt);
    return folderDiscovery_ != nullptr;
  }

  void Shutdown() override {
    if (connection_ != nullptr) connection_->Close();
    DisableDiscovery(false);
    BaseTransfer::Shutdown();
  }

  void OnPeerFound(const PeerID& id, const std::optional<Scaleout::RemoteClusterID>& cluster,
                   const SockAddr& address, TRANSPORT transport, PeerVersion version,
                   const ByteVector& bytes, TunnelConnection*, SyncPeerType type, bool) override {
    bool announce = false;
    std::shared_ptr<SyncPeer> peer =
        AddOrUpdatePeer(id, cluster, address, transport, version, bytes, type, announce);
    peer->SwitchTunnels();
    LogAlways("LockClient: found %s", id.ToBase32().c_str());
    if (connection_ != nullptr) return;
    if (!options_.server.empty() && id.ToBase32() != options_.server &&
        id.ToHex() != options_.server) {
      return;
    }
    server_ = peer;
    ConnectToServer();
  }

  void SecondsTick() override {
    BaseTransfer::SecondsTick();
    if (connection_ == nullptr || !script_.TakeLost()) return;
    LogAlways("LockClient: connecting again");
    connection_.reset();
    ConnectToServer();
  }

 private:
  void ConnectToServer() {
    connection_ = std::make_shared<PeerMessageConnection>(server_, &script_, "lock client");
    if (!connection_->Connect()) {
      LogAlways("LockClient: cannot connect");
      connection_.reset();
    }
  }

  LockClientOptions options_;
  std::unique_ptr<DiscoverySettings> discoverySettings_;
  LockScript script_;
  std::shared_ptr<SyncPeer> server_;
  std::shared_ptr<PeerMessageConnection> connection_;
};

}  // namespace

int main(int argc, char** argv) {
  PrepareHostedAgentProcess();
  std::vector<char*> args(argv, argv + argc);
  LockClientOptions options;
  if (!TakeLockClientOptions(args, options)) {
    PrintToStdout(
        "usage: %s --lock-secret-file <file> --lock-script <file> [--lock-server <peer id>] "
        "<agent options>\n",
        argv[0]);
    return 2;
  }
  return RunHostedAgent(
      args,
      [&]() -> std::unique_ptr<BaseTransfer> {
        auto transfer = std::make_unique<LockClientTransfer>(options);
        if (!transfer->Open()) return nullptr;
        return transfer;
      },
      "LockClient: the share could not be opened");
}

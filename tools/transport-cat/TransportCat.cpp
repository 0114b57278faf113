// qm-transport-cat: one connection over one of the agent's reliable-UDP
// transports, its standard input sent and what arrives written to its
// standard output, like socat between two of our ends. The network starts as
// the agent starts it; the UDP manager of the address's family listens on
// the given port (or a free one), and accepted connections come through the
// relay server's slot, which a server of this program fills: the first one
// is the program's.
//
//   qm-transport-cat (--listen | --connect) ADDRESS:PORT [--transport utp3|utp2|utp]
//                    [--bind ADDRESS:PORT] [--set KEY=VALUE]... [--log FILE] [--log-mask HEX]
//
// Standard error gets "transport-cat: listening on <port>" once the manager
// listens, and at the end "transport-cat: sent <n> sha1 <hex> received <m>
// sha1 <hex>" (or "transport-cat: error <text>"). Once standard input has
// given data and ended, the connection closes after the peer has it all;
// an end of standard input without data leaves the connection to the peer,
// whose end of the stream ends the program. Exit 0 after a clean end, 1
// after an error, 2 for a bad command line.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Settings.h"
#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "crypto/Sha1.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "net/DataPipe.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/UDPSocketManager.h"
#include "net/UTP2SocketWrapper.h"
#include "net/UTP3SocketWrapper.h"
#include "net/UTPSocketWrapper.h"
#include "net/UdpSocket.h"
#include "net/Utp2Engine.h"
#include "net/UtpContext.h"
#include "net/util/NetworkInterfaces.h"
#include "util/posix/PosixUtil.h"

namespace {

constexpr size_t kCatChunk = 64 * 1024;
// Bytes handed to the network thread or queued in the socket pipe above
// what its stack took, before the reader of standard input waits.
constexpr uint64_t kCatWindow = 4ull << 20;

struct CatOptions {
  bool listen = false;
  std::string address;
  std::string bind;
  TRANSPORT transport = TRANSPORT::uTP3;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string logPath;
  uint32_t logMask = 0x80000000u;
};

std::string CatHex(Sha1& hash) {
  unsigned char digest[Sha1::kDigestSize];
  hash.Final(digest, sizeof(digest));
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof(pair), "%02x", byte);
    hex += pair;
  }
  return hex;
}

bool CatWriteAll(int descriptor, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t wrote = write(descriptor, data, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

// The bytes a socket pipe queued beyond what its stack took.
uint64_t CatQueuedBytes(DataPipe* pipe) {
  switch (pipe->GetTransport()) {
    case TRANSPORT::uTP3:
      return static_cast<UTP3SocketWrapper*>(pipe)->GetWriteQueue().Bytes();
    case TRANSPORT::uTP2:
      return static_cast<UTP2SocketWrapper*>(pipe)->GetWriteQueue().Bytes();
    default:
      return static_cast<UTPSocketWrapper*>(pipe)->GetWriteQueue().Bytes();
  }
}

// The top of the connection: received bytes go to standard output (the
// network thread blocks on a slow reader, which holds the peer back), the
// states and the first error are kept for the main thread. Network thread,
// but for the atomics and what is under mutex_.
class CatEnd final : public DataPipe {
 public:
  explicit CatEnd(ConnectionPool* pool) : DataPipe(pool) {}

  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue*) override {
    received_ += received->size();
    receivedHash_.Update(received->data(), received->size());
    if (!CatWriteAll(STDOUT_FILENO, received->data(), received->size())) outputFailed_ = true;
    *received = received->subspan(received->size());
  }
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override {
    // A closed pipe is deleted by the base: everything is noted first.
    if (state >= kConnected && state < kClosed) {
      std::lock_guard lock(mutex_);
      if (state >= kError) {
        if (error_.empty()) error_ = (error.code != SE_NO_ERROR ? error : GetError()).ToString();
        ended_ = true;
      } else {
        connected_ = true;
      }
      changed_.notify_all();
    }
    return DataPipe::DataPipeOnState(reporter, state, error);
  }

  // Main thread.
  // Until connected (true) or ended.
  bool WaitConnected() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return connected_ || ended_; });
    return connected_ && !ended_;
  }
  bool WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return ended_; });
  }
  bool Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::string ErrorText() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  // Network thread after the end.
  uint64_t Received() const { return received_; }
  std::string ReceivedDigest() { return CatHex(receivedHash_); }
  bool OutputFailed() const { return outputFailed_; }

 private:
  uint64_t received_ = 0;
  Sha1 receivedHash_;
  bool outputFailed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool ended_ = false;
  std::string error_;
};

// An accepted connection beyond the program's: held unstarted, so that its
// handshake runs out as the engine has it, and let go at its error.
class CatHeldEnd final : public DataPipe {
 public:
  using DataPipe::DataPipe;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override {
    if (state >= kError && state < kClosed && !IsReleased()) DeletePipePtr();
    return DataPipe::DataPipeOnState(reporter, state, error);
  }
};

// The relay slot's server: the first accepted connection gets the program's
// end, later ones a held end.
class CatServer final : public RelayListenSource {
 public:
  TcpListenSocketPipe* MakeListener(ConnectionPool*, const SockAddr&, bool) override {
    return nullptr;
  }
  void OnIncomingPipe(DataPipe* pipe) override {
    if (end_.load() != nullptr) {
      (new CatHeldEnd(pipe->GetPool()))->BindWithNextNT(pipe);
      return;
    }
    auto* end = new CatEnd(pipe->GetPool());
    end->BindWithNextNT(pipe);
    end->StackInitialized();
    end_.store(end);
    arrived_.notify_all();
  }
  CatEnd* WaitEnd() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return end_.load() != nullptr; });
    return end_.load();
  }

 private:
  std::atomic<CatEnd*> end_{nullptr};
  std::mutex mutex_;
  std::condition_variable arrived_;
};

bool CatParse(int argc, char** argv, CatOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return false;
    ++i;
    if (option == "--listen" || option == "--connect") {
      options.listen = option == "--listen";
      options.address = value;
    } else if (option == "--bind") {
      options.bind = value;
    } else if (option == "--transport") {
      const std::string name = value;
      if (name == "utp3") {
        options.transport = TRANSPORT::uTP3;
      } else if (name == "utp2") {
        options.transport = TRANSPORT::uTP2;
      } else if (name == "utp") {
        options.transport = TRANSPORT::uTP;
      } else {
        return false;
      }
    } else if (option == "--set") {
      const std::string pair = value;
      const size_t equals = pair.find('=');
      if (equals == std::string::npos) return false;
      options.settings.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    } else if (option == "--log") {
      options.logPath = value;
    } else if (option == "--log-mask") {
      options.logMask = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
    } else {
      return false;
    }
  }
  return !options.address.empty();
}

// A port of the family's loopback or any-address that nobody holds now.
uint16_t CatFreePort(const SockAddr& address) {
  UdpSocket probe;
  SockAddr any = address;
  any.SetPort(0);
  if (!probe.Create(any) || probe.Bind(any) != 0) return 0;
  return probe.LocalAddress().GetPort();
}

// Sends standard input through end; false when the connection ended first.
// sent and hash get what was handed over.
bool CatSendInput(CatEnd* end, UDPSocketManager* manager, uint64_t& sent, Sha1& hash) {
  // Shared with the functions posted to the network thread, which may run
  // after this returns.
  struct Progress {
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> queued{0};
    std::atomic<bool> probing{false};
  };
  auto progress = std::make_shared<Progress>();
  std::atomic<uint64_t>& written = progress->written;
  std::atomic<uint64_t>& queued = progress->queued;
  std::atomic<bool>& probing = progress->probing;
  std::vector<uint8_t> buffer(kCatChunk);
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    while (!end->Ended() && (sent - written.load() > kCatWindow || queued.load() > kCatWindow)) {
      if (!probing.exchange(true)) {
        manager->RunInNetworkThread([end, progress] {
          if (end->GetLower() != nullptr) progress->queued.store(CatQueuedBytes(end->GetLower()));
          progress->probing.store(false);
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (end->Ended()) return false;
    auto chunk = std::make_shared<std::vector<uint8_t>>(buffer.begin(), buffer.begin() + got);
    hash.Update(chunk->data(), chunk->size());
    sent += chunk->size();
    manager->RunInNetworkThread([end, chunk, progress] {
      if (end->GetState() < DataPipe::kError) {
        end->Write(std::span<const uint8_t>(chunk->data(), chunk->size()));
        if (end->GetLower() != nullptr) progress->queued.store(CatQueuedBytes(end->GetLower()));
      }
      progress->written += chunk->size();
    });
  }
  // Every posted write ran, and the stack sent what it was given.
  for (;;) {
    bool pending = true;
    manager->WaitThreadTask([end, &pending] {
      pending = end->GetState() < DataPipe::kError && end->GetLower() != nullptr &&
                end->GetLower()->HasPendingWrites();
    });
    if (!pending || end->Ended()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !end->Ended();
}

}  // namespace

int main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  CatOptions options;
  if (!CatParse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: qm-transport-cat (--listen | --connect) ADDRESS:PORT "
                 "[--transport utp3|utp2|utp] [--bind ADDRESS:PORT] [--set KEY=VALUE]... "
                 "[--log FILE] [--log-mask HEX]\n");
    return 2;
  }
  DebugOptions::Create();
  DebugOptions::Get()->StoreLogMask(options.logMask);
  FILE* log = options.logPath.empty() ? stderr : std::fopen(options.logPath.c_str(), "a");
  if (log == nullptr) return 2;
  setvbuf(log, nullptr, _IOLBF, 0);
  LogClass::Instance().SetLineSink([log](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), log);
    std::fputc('\n', log);
  });

  // The settings store is never loaded here, which leaves its keys 0: those
  // the UTP2 stack's rates and controller come from take the defaults an
  // agent without settings.dat starts with, or its sockets would send at a
  // rate of 0 (the smallest window, one packet a pass).
  for (const char* name : {"net.utp2_congestion", "net.utp2_max_rate", "net.utp2_initial_rate",
                           "net.utp2_rtt_correction", "net.utp2_min_rate", "net.utp2_max_loss"}) {
    const SettingId id = Settings::FindKey(name);
    Settings::SetValue(id, Settings::GetDefaultText(id));
  }
  TransferSettings& settings = TransferSettings::Global();
  for (const auto& [key, value] : options.settings) {
    const int64_t index = settings.FindIndex(key);
    if (index < 0 || !settings.SetValueFromText(static_cast<uint64_t>(index), value.c_str())) {
      std::fprintf(stderr, "transport-cat: bad setting %s=%s\n", key.c_str(), value.c_str());
      return 2;
    }
  }
  const SockAddr target = SockAddr::Parse(options.address.c_str());
  SockAddr local = options.listen ? target
                   : options.bind.empty()
                       ? SockAddr::Any(target.GetFamily() == SockAddr::kFamilyIPv6)
                       : SockAddr::Parse(options.bind.c_str());
  if (local.GetPort() == 0) local.SetPort(CatFreePort(local));

  NetworkInterfaces::Configure("", "");
  auto ownedServer = std::make_unique<CatServer>();
  CatServer* server = ownedServer.get();
  Net::SetRelayServer(std::move(ownedServer), 0);
  Net::Start();
  UDPSocketManager* manager = Net::GetUdpManager(local.GetFamily() == SockAddr::kFamilyIPv6);
  if (manager == nullptr || manager->Listen(local) != 0) {
    std::fprintf(stderr, "transport-cat: error cannot listen on port %d\n", local.GetPort());
    return 1;
  }
  std::fprintf(stderr, "transport-cat: listening on %d\n", manager->GetLocalPort());

  CatEnd* end = nullptr;
  if (options.listen) {
    end = server->WaitEnd();
  } else {
    while (!manager->IsUdpEnabled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    DataPipe* pipe =
        manager->CreateSocketPipe(options.transport, target, NetQuota::NoLinks(), true);
    end = new CatEnd(manager);
    end->BindWithNext(pipe);
    end->StackInitialized();
  }

  uint64_t sent = 0;
  Sha1 sentHash;
  bool clean = false;
  if (end->WaitConnected()) {
    const bool open = CatSendInput(end, manager, sent, sentHash);
    if (open && sent > 0) {
      // Our side ends the connection: its socket leaves once the peer has
      // answered the close.
      clean = true;
    } else if (open) {
      end->WaitEnded(std::chrono::hours(24 * 365));
    }
  }
  std::string error = end->ErrorText();
  uint64_t received = 0;
  std::string receivedDigest;
  bool outputFailed = false;
  manager->WaitThreadTask([&] {
    received = end->Received();
    receivedDigest = end->ReceivedDigest();
    outputFailed = end->OutputFailed();
    end->DeletePipePtr();
  });
  if (clean) {
    for (int i = 0; i < 30000; ++i) {
      // The older stacks keep a closed socket sending what it was given and
      // its FIN until the peer acknowledges them: the process must outlive
      // those sockets too, or a window of data never leaves.
      size_t closing = 0;
      manager->WaitThreadTask([&] {
        closing = manager->Utp3ClosingCount() + manager->GetUtpContext()->table.Count() +
                  static_cast<size_t>(Utp2Engine::GetContextOption(manager->GetUtp2Context(),
                                                                   UTP2_SOCKET_COUNT));
      });
      if (closing == 0 && manager->PipeCount() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else if (error.find(SyncErrorToName(SE_CONNECTION_EOF)) != std::string::npos) {
    clean = true;
  }
  std::fprintf(stderr, "transport-cat: sent %llu sha1 %s received %llu sha1 %s\n",
               static_cast<unsigned long long>(sent), CatHex(sentHash).c_str(),
               static_cast<unsigned long long>(received), receivedDigest.c_str());
  if (!clean || outputFailed) {
    std::fprintf(stderr, "transport-cat: error %s\n", outputFailed ? "output" : error.c_str());
  }
  std::fflush(stderr);
  // The network's threads are not taken down: the process ends here.
  _exit(clean && !outputFailed ? 0 : 1);
}

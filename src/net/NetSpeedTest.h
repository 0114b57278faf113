#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/PeerID.h"
#include "net/NetSpeedTestOsStats.h"
#include "net/PipeConnection.h"
#include "net/SyncDiscoveryCallback.h"
#include "torrent/RequestIssuer.h"
#include "util/QuotaTransfer.h"

class CoarseThreadTimer;
class EncryptHandler;
class EncryptHandlerStoragePipe;
class FolderKey;
class NetSpeedTestDiscoverySettings;
class RunContext;
class SyncDiscovery;
class SyncPeer;
class ThreadTimerClock;
class ThreadTimerQueue;

namespace NetSpeedTestNS {

// One item of the test socket's packet ring: a data packet or an
// acknowledgement, by its id (the ring's own state items carry the socket's
// state changes).
struct IncomingPacket {
  uint32_t type = 0;
  uint32_t id = 0;
};

inline constexpr uint32_t kDataPacket = 0;
inline constexpr uint32_t kAckPacket = 1;
// A data packet's header, and the whole of an acknowledgement.
inline constexpr uint32_t kHeaderSize = 5;
// The largest packet size a test takes: the receiving side holds one packet
// in memory, and both sides' sizes come from the console.
inline constexpr uint32_t kMaxPacketSize = 64u << 20;

}  // namespace NetSpeedTestNS

// The throughput test between this agent and one other, on the console's
// request. A discovery for the test's share key finds the other agent (which
// runs its own test for the same key) and builds a tunnel; the connecting
// side opens one virtual socket (TunnelCommand 16) in it; the uploading side
// pushes data packets through it, paced by the peer's request issuer, while
// the downloading side counts the bytes per second from the bandwidth
// quota. Every result line is logged and emitted to the observers.
//
// Directions: 1 download, 2 upload (also runs the local TLS benchmark and
// reports the routes), 3 both (only the side with the greater PeerID
// opens the socket).
//
// Threads: the core thread, but for OnTunnelSocketAcceptedNT (the tunnel
// pool's network thread, which posts the rest), the TLS benchmark's own
// thread and the observers' list (under its own mutex).
class NetSpeedTest final
    : public SyncDiscoveryCallback,
      public PipeConnection<NetSpeedTestNS::IncomingPacket>::ConnectionListener,
      public RequestSource,
      public Quota::Transfer {
 public:
  class Socket;
  using Listener = PipeConnection<NetSpeedTestNS::IncomingPacket>::ConnectionListener;
  // text, ext (a supplementary line), complete (the test's last line).
  using StatusObserver = std::function<void(const std::string&, bool, bool)>;

  static constexpr uint32_t kDownload = 1;
  static constexpr uint32_t kUpload = 2;
  static constexpr uint32_t kBoth = 3;
  static constexpr int64_t kDefaultDuration = 20;
  static constexpr int64_t kDefaultConnectTimeout = 20;
  static constexpr uint32_t kDefaultPacketSize = 1048576;
  static constexpr uint64_t kDefaultBufferSize = 314572800;
  // The connecting side waits this long after the peer is found, so that
  // the other side's tunnels settle before the socket picks the best one.
  static constexpr int64_t kSocketOpeningDelay = 2;
  // A share of 40 bytes of header room in front of each acknowledgement for
  // the pipes below.
  static constexpr size_t kAckHeadroom = 40;

  // Where the test's time comes from: the core thread's coarse timers and
  // monotonic nanoseconds in the agent, a test's own in tests. The bytes
  // received come from the download bucket's count for the test.
  struct Environment {
    ThreadTimerQueue* timers = nullptr;
    const ThreadTimerClock* timerClock = nullptr;
    std::function<int64_t()> nanoseconds;
    std::function<uint64_t(const Quota::Transfer*)> downloadedBytes;
    DataPipeMessageThreadConfig* config = nullptr;
  };
  static Environment CoreEnvironment();

  explicit NetSpeedTest(Environment environment = CoreEnvironment());
  ~NetSpeedTest();
  NetSpeedTest(const NetSpeedTest&) = delete;
  NetSpeedTest& operator=(const NetSpeedTest&) = delete;

  // ---- Configuration, before Start.
  // Reads the packet size (net.speed_test.pkt_size) and the buffer size
  // (net.speed_test.max_bdp) from the context's settings.
  void SetRunContext(std::shared_ptr<RunContext> context);
  // After SetRunContext: the key gets this agent's id when it holds none,
  // and takes the legacy pre-shared key only where the settings do not
  // require console tokens, as a folder's key does.
  void SetKey(std::shared_ptr<FolderKey> key);
  // 0 keeps the default of 20 s.
  void SetDuration(int64_t seconds);
  void SetDirection(uint32_t direction) { direction_ = direction; }
  void SetPacketSize(uint32_t bytes) { packetSize_ = bytes; }
  // Also the peer's request issuer's window bound.
  void SetBufferSize(uint64_t bytes);
  void SetConnectTimeout(int64_t seconds) { connectTimeout_ = seconds; }
  // Observers hear every line from the next one on.
  void AddStatusObserver(StatusObserver observer);

  // Starts the discovery, the overall time-out and (uploading alone) the
  // TLS benchmark. A packet size outside 5 .. 64 MiB, or no key or run
  // context, completes the test with "test failed" at once (logged).
  void Start();
  // Completes with "cancelled"; nothing once finished.
  void Cancel();

  bool IsDownload() const { return direction_ == kDownload || direction_ == kBoth; }
  bool IsUpload() const { return direction_ == kUpload || direction_ == kBoth; }
  bool IsConnecting() const;
  bool IsFinished() const { return finished_; }
  uint32_t GetPacketSize() const { return packetSize_; }
  uint64_t GetBufferSize() const { return bufferSize_; }
  int64_t GetDuration() const { return duration_; }
  uint32_t GetDirection() const { return direction_; }
  static const char* DirectionText(uint32_t direction);

  // ---- The discovery's reports (SyncDiscoveryCallback).
  void OnPeerFound(const PeerID& id, const std::optional<Scaleout::RemoteClusterID>& cluster,
                   const SockAddr& address, TRANSPORT transport, PeerVersion version,
                   const ByteVector& bytes, TunnelConnection* tunnel, SyncPeerType type,
                   bool connectionPort) override;
  void OnPeerLost(const PeerID& id) override;
  void OnConnectionError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                         SYNC_ERROR code, const std::string& text) override;
  void OnBestTunnelError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                         SYNC_ERROR code, const std::string& text) override;
  bool OnTunnelSocketAcceptedNT(const PeerID& id, PeerVersion version, TunnelledSocket* socket,
                                TunnelCommand command) override;
  // Tags the socket end of every new tunnel with the test's bandwidth owner.
  void OnTunnelReady(TunnelConnection* tunnel) override;

  // ---- The test socket's items (core thread).
  void PipeConnectionOnState(PipeConnection<NetSpeedTestNS::IncomingPacket>* connection,
                             DataPipe::State state, const DataPipeError& error) override;
  void PipeConnectionOnPacket(PipeConnection<NetSpeedTestNS::IncomingPacket>* connection,
                              NetSpeedTestNS::IncomingPacket&& packet) override;

  // ---- The peer's request issuer asks for the next data packet.
  IssueResult IssueRequests() override;

  // For tests: the ids sent and not acknowledged, and the next id.
  const std::unordered_set<uint32_t>& OutstandingIds() const { return outstanding_; }
  uint32_t NextId() const { return nextId_; }
  void SetNextId(uint32_t id) { nextId_ = id; }
  // For tests: a socket the test uses as if it had opened it.
  void AdoptSocket(std::shared_ptr<Socket> socket);

  // The local TLS throughput benchmark of the uploading side: a client and a
  // server TLS-PSK handler against each other in memory, on a thread of its
  // own for about a second.
  //
  // Threads: Setup, Stop, TakeResult and destruction on the core thread;
  // the handlers and the storage pipe belong to the thread while it runs.
  class EncryptHandlerTest {
   public:
    static constexpr size_t kBlockSize = 1048576;
    static constexpr size_t kBlocks = 10;
    static constexpr int64_t kRunNanoseconds = 999999999;

    EncryptHandlerTest();
    // The thread must have been joined (Stop).
    ~EncryptHandlerTest();
    EncryptHandlerTest(const EncryptHandlerTest&) = delete;
    EncryptHandlerTest& operator=(const EncryptHandlerTest&) = delete;

    // Builds the handlers over a new secret and starts the thread; false
    // (logged) when no direct TLS-PSK handlers can be had.
    bool Setup(const std::shared_ptr<RunContext>& context);
    // Ends the thread early and joins it.
    void Stop();
    // The bytes per second once the run has measured them (once).
    std::optional<uint64_t> TakeResult();

    // For tests: the next Setup's thread finds the stop request at once.
    void StopAtStartForTests() { stopAtStart_ = true; }
    bool StorageFailed() const;
    bool IsRunning() const { return thread_.joinable(); }

   private:
    void Run();
    bool Handshake();

    uint64_t result_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};
    bool stopAtStart_ = false;
    std::thread thread_;
    std::unique_ptr<EncryptHandler> client_;
    std::unique_ptr<EncryptHandler> server_;
    std::unique_ptr<EncryptHandlerStoragePipe> storage_;
  };

 private:
  void BuildTestSocket();
  void OnSocketAcceptedMT(std::shared_ptr<Socket> socket, TunnelConnection* tunnel,
                          const PeerID& id);
  void StartMeasuring();
  void OnSecondTick();
  void OnConnectTimeout();
  void SendStatus(const std::string& text, bool ext = false);
  void Emit(const std::string& text, bool ext, bool complete);
  void SendAck(uint32_t id);
  void Finish(const std::string& text);
  void ReportRoutes();
  std::string RouteStatistics();
  std::string ErrorText(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                        SYNC_ERROR code, const std::string& text) const;
  std::shared_ptr<CoarseThreadTimer> MakeTimer(std::function<void()> callback, int64_t first,
                                               int64_t period);
  // The test's tunnel while the discovery still lists it among the peer's.
  std::shared_ptr<TunnelConnection> FindTestTunnel() const;

  Environment environment_;
  bool finished_ = false;
  int64_t countdown_ = kDefaultDuration;
  int64_t duration_ = kDefaultDuration;
  int64_t connectTimeout_ = kDefaultConnectTimeout;
  std::shared_ptr<SyncPeer> peer_;
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<RunContext> runContext_;
  uint32_t direction_ = kDownload;
  std::shared_ptr<SyncDiscovery> discovery_;
  std::shared_ptr<CoarseThreadTimer> tick_;
  std::shared_ptr<CoarseThreadTimer> timeout_;
  std::shared_ptr<Socket> socket_;
  TunnelConnection* tunnel_ = nullptr;
  std::unique_ptr<NetSpeedTestDiscoverySettings> discoverySettings_;
  std::mutex observersMutex_;
  std::vector<StatusObserver> observers_;  // under observersMutex_
  std::shared_ptr<CoarseThreadTimer> openTimer_;
  uint64_t previousCount_ = 0;
  int64_t previousTick_ = 0;
  uint64_t totalCount_ = 0;
  uint64_t minRate_ = UINT64_MAX;
  uint64_t maxRate_ = 0;
  // Seconds that ended with the socket connected, for the average.
  int64_t measuredSeconds_ = 0;
  bool rated_ = false;
  uint32_t packetSize_ = kDefaultPacketSize;
  uint64_t bufferSize_ = kDefaultBufferSize;
  std::unordered_set<uint32_t> outstanding_;
  uint32_t nextId_ = 0;
  std::shared_ptr<RequestIssuer> issuer_;
  bool registeredSource_ = false;
  std::unique_ptr<NetSpeedTestNS::OsStats> stats_;
  bool statsCreated_ = false;
  EncryptHandlerTest encryptTest_;
  // Posted work from the network thread finds the test through this.
  std::shared_ptr<NetSpeedTest*> self_ = std::make_shared<NetSpeedTest*>(this);
};

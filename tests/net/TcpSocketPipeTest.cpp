// TCP socket pipes on loopback, with socat and python3 as the peers: data
// both ways, the ends of a connection (closed, reset, refused), host names,
// and the download allowances.
#include "net/TcpSocketPipe.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "crypto/Sha1.h"
#include "net/NetQuota.h"
#include "net/TcpListenSocketPipe.h"
#include "net/util/DnsResolver.h"
#include "net/util/NetworkInterfaces.h"
#include "support/RunProgram.h"
#include "support/RunningMessageThread.h"
#include "support/RunningProgram.h"
#include "support/TcpTestChain.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

SockAddr TcpPipeLoopback(uint16_t port) {
  return SockAddr(0x7F000001u, port);
}

// A pool, its chains' owner config, and the program that plays the peer.
class TcpSocketPipeTest : public ::testing::Test {
 protected:
  TcpSocketPipeTest() { pool_.StartThreads(); }
  ~TcpSocketPipeTest() override { pool_.StopWhenEmpty(); }

  // A started chain of a test top over pipe (an accepted one is connected
  // already, which only the bind onto a running chain allows).
  TcpTestTop* Start(TcpSocketPipe* pipe) {
    auto* top = new TcpTestTop(&pool_, config_);
    if (pipe->GetState() == DataPipe::kInitial) {
      top->BindWithNext(pipe);
    } else {
      top->BindWithNextMT(pipe);
    }
    top->StackInitialized();
    return top;
  }
  // The peer program, given its script; its output goes to the folder.
  void RunPeer(std::vector<std::string> arguments) {
    peer_ = std::make_unique<RunningProgram>(arguments, folder_.Path(), folder_ / "peer.txt");
    ASSERT_TRUE(peer_->Started());
  }
  void RunPython(const std::string& script) { RunPeer({"python3", "-c", script}); }

  TcpTestPool pool_;
  TcpTestConfig config_;
  TempFolder folder_;
  std::unique_ptr<RunningProgram> peer_;
};

TEST_F(TcpSocketPipeTest, SixtyFourMebibytesComeBackFromAnEchoPeerIdentical) {
  const uint16_t port = TcpTestFreePort();
  RunPeer({"socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork", "EXEC:cat"});
  ASSERT_TRUE(TcpTestWaitForListener(port));
  TcpTestTop* top =
      Start(new TcpSocketPipe(&pool_, TcpPipeLoopback(port), NetQuota::NoLinks(), false));
  ASSERT_TRUE(WaitFor([&] { return top->Reached(DataPipe::kConnected); })) << top->ErrorText();

  constexpr uint64_t kTotal = 64ull << 20;
  // Spans of random sizes, with at most 8 MiB on their way at a time.
  constexpr uint64_t kInFlight = 8ull << 20;
  std::mt19937_64 random(56);
  std::uniform_int_distribution<size_t> size(1, 65536);
  Sha1 sent;
  uint64_t total = 0;
  while (total < kTotal) {
    const size_t length = std::min<uint64_t>(size(random), kTotal - total);
    ASSERT_TRUE(WaitFor([&] { return total - top->ReceivedBytes() < kInFlight; }));
    PacketSpan span = top->AllocSendSpan(length, 0);
    ASSERT_NE(span.data, nullptr);
    for (size_t i = 0; i < length; i += 8) {
      const uint64_t word = random();
      std::memcpy(span.data + i, &word, std::min<size_t>(8, length - i));
    }
    sent.Update(span.data, length);
    top->SendMT(std::move(span));
    total += length;
  }
  ASSERT_TRUE(WaitFor([&] { return top->ReceivedBytes() >= kTotal; }, std::chrono::minutes(3)))
      << top->ReceivedBytes() << " " << top->ErrorText();
  EXPECT_EQ(top->TakeDigest(), TcpTestHexDigest(sent));
  EXPECT_EQ(top->ReceivedBytes(), kTotal);
  EXPECT_EQ(top->ErrorText(), "");
  top->DeletePipePtr();
}

// The peer script after a listening socket s on 127.0.0.1, whose port it
// prints first.
std::string TcpPipePythonServer(const std::string& body) {
  return "import socket,struct,sys,time\n"
         "s=socket.socket()\n"
         "s.bind(('127.0.0.1',0))\n"
         "s.listen()\n"
         "print(s.getsockname()[1],flush=True)\n" +
         body;
}

TEST_F(TcpSocketPipeTest, APeerThatClosesEndsThePipeWithEndOfConnection) {
  RunPython(TcpPipePythonServer("c,_=s.accept()\nc.close()\ntime.sleep(60)\n"));
  uint16_t port = 0;
  ASSERT_TRUE(WaitFor([&] { return (port = TcpTestReadPort(folder_ / "peer.txt")) != 0; }));
  TcpTestTop* top =
      Start(new TcpSocketPipe(&pool_, TcpPipeLoopback(port), NetQuota::NoLinks(), false));
  ASSERT_TRUE(WaitFor([&] { return top->Reached(DataPipe::kError); }));
  EXPECT_EQ(top->ErrorText(), "SE_CONNECTION_EOF  error: ");
  EXPECT_EQ(top->States(), (std::vector<DataPipe::State>{DataPipe::kConnected, DataPipe::kError}));
  top->DeletePipePtr();
}

TEST_F(TcpSocketPipeTest, APeerThatResetsMidTransferIsATcpErrorAndNoSignal) {
  // Nothing in this process blocks SIGPIPE: sends must not raise it.
  sigset_t blocked;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  ASSERT_EQ(sigismember(&blocked, SIGPIPE), 0);
  RunPython(
      TcpPipePythonServer("c,_=s.accept()\n"
                          "c.recv(65536)\n"
                          "c.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\n"
                          "c.close()\n"
                          "time.sleep(60)\n"));
  uint16_t port = 0;
  ASSERT_TRUE(WaitFor([&] { return (port = TcpTestReadPort(folder_ / "peer.txt")) != 0; }));
  TcpTestTop* top =
      Start(new TcpSocketPipe(&pool_, TcpPipeLoopback(port), NetQuota::NoLinks(), false));
  ASSERT_TRUE(WaitFor([&] { return top->Reached(DataPipe::kConnected); })) << top->ErrorText();
  // Sends go on until the reset has reached the pipe.
  ASSERT_TRUE(WaitFor([&] {
    if (top->Reached(DataPipe::kError)) return true;
    PacketSpan span = top->AllocSendSpan(65536, 0);
    std::memset(span.data, 1, span.length);
    top->SendMT(std::move(span));
    return false;
  }));
  EXPECT_EQ(top->ErrorText(), "SE_NET_TCP_ERROR  error: Connection reset by peer");
  top->DeletePipePtr();
}

TEST_F(TcpSocketPipeTest, ARefusedConnectIsAnErrorAndNeverConnected) {
  const uint16_t port = TcpTestFreePort();
  TcpTestTop* top =
      Start(new TcpSocketPipe(&pool_, TcpPipeLoopback(port), NetQuota::NoLinks(), false));
  ASSERT_TRUE(WaitFor([&] { return top->Reached(DataPipe::kError); }));
  EXPECT_EQ(top->ErrorText(), "SE_NET_TCP_ERROR  error: Connection refused");
  EXPECT_EQ(top->States(), std::vector<DataPipe::State>{DataPipe::kError});
  top->DeletePipePtr();
}

TEST_F(TcpSocketPipeTest, ReadingPausesWhileTheDownloadAllowancesAreUsedUp) {
  RunPython(TcpPipePythonServer("c,_=s.accept()\nc.sendall(b'x'*1048576)\ntime.sleep(60)\n"));
  uint16_t port = 0;
  ASSERT_TRUE(WaitFor([&] { return (port = TcpTestReadPort(folder_ / "peer.txt")) != 0; }));
  // Buckets that nobody ticks grant nothing.
  Quota::Bucket upload;
  Quota::Bucket download;
  auto* pipe =
      new TcpSocketPipe(&pool_, TcpPipeLoopback(port), Quota::Links{&upload, &download}, false);
  TcpTestTop* top = Start(pipe);
  ASSERT_TRUE(WaitFor([&] { return top->Reached(DataPipe::kConnected); })) << top->ErrorText();
  // Each 50-ms flush resumes reading, and the next readiness finds no
  // allowance and pauses again: the pipe is seen paused, and over several
  // flushes nothing is read.
  auto paused = [&] {
    bool seen = false;
    pool_.WaitThreadTask([&] {
      const Socket& socket = pipe->GetSocket();
      seen = (socket.GetPollState() & Socket::kReadingNotStarted) != 0 &&
             (socket.InterestMask() & POLLIN) == 0;
    });
    return seen;
  };
  ASSERT_TRUE(WaitFor(paused));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(top->ReceivedBytes(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WaitFor(paused));
  ASSERT_EQ(top->ReceivedBytes(), 0u);
  ASSERT_TRUE(WaitFor([&] {
    upload.TickPrecise(1e9f, Quota::Bucket::kNoLimit);
    download.TickPrecise(1e9f, Quota::Bucket::kNoLimit);
    return top->ReceivedBytes() == 1048576;
  }));
  top->DeletePipePtr();
  // The buckets outlive the pipe's registration.
  pool_.StopWhenEmpty();
}

// Every receive on one descriptor fills the buffer it is given.
class TcpPipeEndlessReceive final : public SocketCalls {
 public:
  explicit TcpPipeEndlessReceive(int descriptor) : descriptor_(descriptor) {
    SetSocketCallsForTesting(this);
  }
  ~TcpPipeEndlessReceive() override { SetSocketCallsForTesting(nullptr); }
  ssize_t Receive(int descriptor, void* bytes, size_t length) override {
    if (descriptor != descriptor_) return SocketCalls::Receive(descriptor, bytes, length);
    ++calls;
    std::memset(bytes, 0, length);
    return static_cast<ssize_t>(length);
  }
  std::atomic<int> calls{0};

 private:
  const int descriptor_;
};

TEST_F(TcpSocketPipeTest, OneReadinessReadsNineBuffersAtMost) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  TcpPipeEndlessReceive calls(ends[0]);
  auto* pipe =
      new TcpSocketPipe(&pool_, TcpPipeLoopback(1), NetQuota::NoLinks(), true, TcpSocket(ends[0]));
  TcpTestTop* top = Start(pipe);
  ASSERT_TRUE(WaitFor([&] { return top->Reached(DataPipe::kConnected); }));
  // Before the first readiness nothing was read.
  EXPECT_EQ(calls.calls.load(), 0);
  pool_.WaitThreadTask([&] { pipe->OnPollEvents(); });
  EXPECT_EQ(calls.calls.load(), 9);
  EXPECT_EQ(top->ReceivedBytes(), 9u * TcpSocketPipe::kReadSize);
  top->DeletePipePtr();
  pool_.StopWhenEmpty();
  close(ends[1]);
}

// A connected loopback TCP pair: the sender's end, and the reader's with a
// receive buffer of its own size, so that a reader that takes nothing
// closes its window after a known amount.
struct TcpPipeLoopbackPair {
  int sender = -1;
  int reader = -1;
  TcpPipeLoopbackPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    reader = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int receiveBuffer = 65536;
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    if (connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      sender = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    close(listener);
    const int sendBuffer = 1 << 20;
    if (sender >= 0) setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
  }
  ~TcpPipeLoopbackPair() {
    if (reader >= 0) close(reader);
  }
  TcpPipeLoopbackPair(const TcpPipeLoopbackPair&) = delete;
  TcpPipeLoopbackPair& operator=(const TcpPipeLoopbackPair&) = delete;
};

// The one-way idle rule's measure, on a real TCP pair: bytes the peer's
// kernel acknowledged count as taken, bytes written into the socket but not
// acknowledged do not. A reader that takes nothing lets nothing through,
// however much the pipe writes, once its window is closed; a slow one is
// seen taking at every tick it reads; after it stops the pipe is idle again.
TEST_F(TcpSocketPipeTest, ThePeerTookBytesOnlyWhenItsKernelAcknowledgedThem) {
  TcpPipeLoopbackPair ends;
  ASSERT_GE(ends.sender, 0);
  ASSERT_GE(ends.reader, 0);
  auto* pipe = new TcpSocketPipe(&pool_, TcpPipeLoopback(1), NetQuota::NoLinks(), true,
                                 TcpSocket(ends.sender));
  TcpTestTop* top = Start(pipe);
  // The chain goes whatever the test's end.
  struct Ending {
    TcpTestPool& pool;
    TcpTestTop* top;
    ~Ending() {
      top->DeletePipePtr();
      pool.StopWhenEmpty();
    }
  } ending{pool_, top};
  ASSERT_TRUE(WaitFor([&] { return top->Reached(DataPipe::kConnected); }));
  // The pipe's own thread writes and ticks; it is not one-way, so its own
  // second never asks.
  const std::vector<uint8_t> chunk(16384, 0x5a);
  const auto write = [&](size_t bytes) {
    size_t sent = 0;
    pool_.WaitThreadTask([&] { sent = pipe->SocketWrite(chunk.data(), bytes); });
    return sent;
  };
  const auto took = [&] {
    bool answer = false;
    pool_.WaitThreadTask([&] { answer = pipe->PeerTookBytesSinceTick(); });
    return answer;
  };
  const auto queued = [&] {
    int count = 0;
    EXPECT_EQ(ioctl(ends.sender, TIOCOUTQ, &count), 0);
    return count;
  };
  // Nothing written, nothing taken.
  EXPECT_FALSE(took());

  // The reader takes nothing: more than its buffer holds is written, and
  // the queue of unacknowledged bytes stops moving.
  for (int i = 0; i < 256 && queued() < 262144; ++i) {
    ASSERT_EQ(write(chunk.size()), chunk.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(queued(), 262144);
  ASSERT_TRUE(WaitFor([&] {
    const int before = queued();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return before > 0 && queued() == before;
  }));
  took();
  for (int tick = 0; tick < 3; ++tick) {
    // Into the socket's buffer, which has room: written, never taken.
    EXPECT_EQ(write(4096), 4096u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(took()) << "tick " << tick << ", " << queued() << " bytes queued";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(took()) << "without writes";

  // A slow reader: at each tick it reads until its kernel takes more.
  std::vector<uint8_t> taken(8192);
  for (int tick = 0; tick < 3; ++tick) {
    const int before = queued();
    ASSERT_GT(before, 0);
    EXPECT_TRUE(WaitFor(
        [&] {
          if (recv(ends.reader, taken.data(), taken.size(), MSG_DONTWAIT) <= 0) return false;
          return queued() < before;
        },
        std::chrono::seconds(10)));
    write(4096);
    EXPECT_TRUE(took()) << "tick " << tick;
  }
  // It stops again: idle again, once what it freed has been taken.
  ASSERT_TRUE(WaitFor([&] {
    const int before = queued();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return queued() == before;
  }));
  took();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(took());
}

// Listens on a loopback port and puts a test top over every accepted pipe;
// the accepted pipes are service connections, which no quota thread need
// grant bytes to.
class TcpPipeTestListener final : public TcpListenSocketPipe {
 public:
  TcpPipeTestListener(TcpTestPool* pool, TcpTestConfig& config)
      : TcpListenSocketPipe(pool, TcpPipeLoopback(0), true, false), pool_(pool), config_(config) {}
  void OnAcceptedPipe(TcpSocketPipe* pipe) override {
    auto* top = new TcpTestTop(pool_, config_);
    top->BindWithNextNT(pipe);
    top->StackInitialized();
    accepted.store(top);
  }
  std::atomic<TcpTestTop*> accepted{nullptr};

 private:
  TcpTestPool* pool_;
  TcpTestConfig& config_;
};

TEST_F(TcpSocketPipeTest, AnAcceptedPipeTakesAHundredMebibytesInReadsOfAtMostNineBuffers) {
  // Accepting needs the core thread.
  RunningMessageThread core;
  auto* listener = new TcpPipeTestListener(&pool_, config_);
  ASSERT_LT(listener->GetState(), DataPipe::kError) << listener->GetError().ToString();
  listener->StackInitialized();
  const std::string data = folder_ / "data.bin";
  RunPython(
      "import random,socket\n"
      "data=random.Random(7).randbytes(100<<20)\n"
      "open('" +
      data +
      "','wb').write(data)\n"
      "c=socket.create_connection(('127.0.0.1'," +
      std::to_string(listener->BoundAddress().GetPort()) +
      "))\n"
      "c.sendall(data)\n"
      "c.close()\n");
  ASSERT_TRUE(WaitFor([&] { return listener->accepted.load() != nullptr; }));
  TcpTestTop* top = listener->accepted.load();
  ASSERT_TRUE(
      WaitFor([&] { return top->ReceivedBytes() >= (100u << 20); }, std::chrono::minutes(3)))
      << top->ReceivedBytes();
  EXPECT_EQ(top->ReceivedBytes(), 100u << 20);
  std::string output;
  ASSERT_TRUE(RunProgram({"sha1sum", data}, output));
  EXPECT_EQ(top->TakeDigest(), output.substr(0, 40));
  EXPECT_GT(pool_.MaxBytesPerDispatch(), 0u);
  EXPECT_LE(pool_.MaxBytesPerDispatch(), 9u * TcpSocketPipe::kReadSize);
  top->DeletePipePtr();
  listener->DeletePipePtr();
  pool_.StopWhenEmpty();
}

// A pool, and the core manager's resolver, which the pipes use for names.
class TcpSocketPipeNameTest : public TcpSocketPipeTest {
 protected:
  TcpSocketPipeNameTest() { SyncManager::Create()->GetRunContext()->dnsResolver = resolver_; }
  ~TcpSocketPipeNameTest() override {
    pool_.StopWhenEmpty();
    SyncManager::Destroy();
  }
  std::shared_ptr<DnsResolver> resolver_ = std::make_shared<DnsResolver>();
};

TEST_F(TcpSocketPipeNameTest, LocalhostConnectsOverIPv4) {
  RunPython(TcpPipePythonServer("c,_=s.accept()\nc.recv(1)\n"));
  uint16_t port = 0;
  ASSERT_TRUE(WaitFor([&] { return (port = TcpTestReadPort(folder_ / "peer.txt")) != 0; }));
  TcpTestTop* top = Start(MakeTcpSocketPipe(
      &pool_, ConfigAddress("localhost:" + std::to_string(port)), NetQuota::NoLinks(), false));
  ASSERT_TRUE(WaitFor([&] { return top->Reached(DataPipe::kConnected); })) << top->ErrorText();
  EXPECT_EQ(DataPipeInfo::AddressOrEmpty(top->GetInfo()->GetRemoteAddress()),
            TcpPipeLoopback(port));
  top->DeletePipePtr();
}

TEST_F(TcpSocketPipeNameTest, ANameThatDoesNotResolveFailsTheConnect) {
  TcpTestTop* top = Start(MakeTcpSocketPipe(&pool_, ConfigAddress("nonexistent.invalid:80"),
                                            NetQuota::NoLinks(), false));
  ASSERT_TRUE(WaitFor([&] { return top->Reached(DataPipe::kError); }));
  EXPECT_EQ(top->ErrorText().rfind("SE_NET_TCP_ERROR", 0), 0u) << top->ErrorText();
  top->DeletePipePtr();
}

TEST(TcpSocketPipe, ANameConnectsToItsFirstAddressOfAnAllowedFamily) {
  const SockAddr v4 = SockAddr::Parse("192.0.2.1:80");
  const SockAddr v6 = SockAddr::Parse("[2001:db8::1]:80");
  const std::set<SockAddr> both{v4, v6};
  const struct {
    bool ipv4Disabled;
    int32_t error;
    std::set<SockAddr> results;
    SockAddr expected;
  } kCases[] = {
      {false, 0, both, v4},
      {true, 0, both, v6},
      {true, 0, {v4}, SockAddr::Any(false)},
      {false, EAI_NONAME, {}, SockAddr::Any(false)},
  };
  for (const auto& c : kCases) {
    NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, c.ipv4Disabled);
    EXPECT_EQ(TcpSocketPipe::ResolvedTarget(c.error, c.results), c.expected) << c.ipv4Disabled;
  }
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, false);
}

TEST_F(TcpSocketPipeNameTest, ReleasingThePipeDuringItsResolutionLeavesNothingToRun) {
  // One listener that must see no connection.
  TcpSocket listener(TcpPipeLoopback(0));
  ASSERT_TRUE(listener.Listen(TcpPipeLoopback(0)));
  const std::string name = "localhost:" + std::to_string(listener.GetLocalPort());
  // The resolver's one thread waits until the test lets it go. The flags live
  // on the heap, shared with the threads that read them: those threads may
  // still be leaving their last read when the test's frame is gone.
  auto resolverHeld = std::make_shared<std::atomic<bool>>(true);
  class Hold final : public BaseDnsRequest {
   public:
    explicit Hold(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
    void Run() override {
      WaitFor([this] { return !held_->load(); });
    }
    void Complete() override {}

   private:
    std::shared_ptr<std::atomic<bool>> held_;
  };
  resolver_->Resolve(std::make_shared<Hold>(resolverHeld), DnsResolver::kCompleteOnWorker);
  TcpTestTop* top =
      Start(MakeTcpSocketPipe(&pool_, ConfigAddress(name), NetQuota::NoLinks(), false));
  auto networkHeld = std::make_shared<std::atomic<bool>>(false);
  // A wait that misses lets both threads go and releases the pipe, so that
  // the failure is this test's alone: a pipe left at the pool's teardown
  // ends the whole program, and every test after this one with it.
  const auto release = [&] {
    *resolverHeld = false;
    *networkHeld = false;
    top->DeletePipePtr();
  };
  const auto queuedCount = [&] { return resolver_->GetWorker().GetQueuedCount(); };
  if (!WaitFor([&] { return queuedCount() == 2; })) {
    ADD_FAILURE() << "the resolution was not queued behind the held one: " << queuedCount();
    return release();
  }
  // The network thread is held too, so that the resolution's connect is
  // posted and waits behind it while the pipe is released.
  *networkHeld = true;
  pool_.RunInNetworkThread([networkHeld] { WaitFor([&] { return !networkHeld->load(); }); });
  *resolverHeld = false;
  if (!WaitFor([&] { return pool_.QueuedFunctionCounts().first == 1; })) {
    ADD_FAILURE() << "the connect was not posted behind the held network thread: "
                  << pool_.QueuedFunctionCounts().first;
    return release();
  }
  top->DeletePipePtr();
  *networkHeld = false;
  ASSERT_TRUE(WaitFor([&] { return pool_.PipeCount() == 0; }));
  pollfd entry{listener.GetDescriptor(), POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 500), 0) << "the cancelled connect was made";
}

}  // namespace

/*
 * Runs look-ups through the resolver's worker thread and checks on which thread, and how often,
 * their callbacks arrive. Normally a finished request waits in a completion queue until the owning
 * thread drains it; during a blocking call, or when asked for, the worker runs the callback
 * itself. The fixture makes the test thread that owner, so its tests must keep draining until
 * their callback has run. Cancellation, partly failed batches and the splitting of host and port
 * are covered as well.
 */
#include "net/util/DnsResolver.h"

#include <netdb.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string ThreadName() {
  // Linux limits a thread name to 15 characters and the terminating zero, so 16 bytes hold any
  // name.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// A resolver whose default queue this test thread drains.
class DnsResolverTest : public ::testing::Test {
 protected:
  DnsResolverTest() {
    queue_ = resolver_.RegisterQueue(nullptr);
    resolver_.SetDefaultCompletionQueue(static_cast<int32_t>(queue_));
  }

  // Drains the queue until done holds, for at most ten seconds.
  bool DrainUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Callbacks run inside this call on the test thread, so the flags that done reads can be
      // plain variables rather than atomics.
      resolver_.DrainQueue(queue_);
      std::this_thread::yield();
    }
    return true;
  }

  DnsResolver resolver_;
  uint32_t queue_ = 0;
};

TEST_F(DnsResolverTest, LocalhostGivesLoopbackOnceWithThePort) {
  std::set<SockAddr> results;
  int calls = 0;
  std::string thread;
  auto request = std::make_shared<DnsRequest>("localhost", 3000, [&](DnsRequest& done) {
    results = done.GetResults();
    EXPECT_EQ(done.GetError(), 0);
    thread = ThreadName();
    ++calls;
  });
  resolver_.Resolve(request);
  ASSERT_TRUE(DrainUntil([&] { return calls == 1; }));
  EXPECT_EQ(thread, ThreadName()) << "completed on the draining thread";
  ASSERT_FALSE(results.empty());
  // Ordered IPv4 first, and listed once although once per socket type.
  EXPECT_EQ(results.begin()->ToString(), "127.0.0.1:3000");
  EXPECT_EQ(results.count(SockAddr::Parse("127.0.0.1:3000")), 1u);
  // The hosts file may also list ::1 for localhost, so the number of results is left open and each
  // one is checked instead.
  for (const SockAddr& address : results) EXPECT_TRUE(address.IsLoopback()) << address.ToString();
}

TEST_F(DnsResolverTest, AnAddressLiteralResolvesAsItself) {
  std::set<SockAddr> results;
  bool called = false;
  resolver_.Resolve(std::make_shared<DnsRequest>("192.0.2.1", 80, [&](DnsRequest& done) {
    results = done.GetResults();
    called = true;
  }));
  ASSERT_TRUE(DrainUntil([&] { return called; }));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.begin()->ToString(), "192.0.2.1:80");
}

TEST_F(DnsResolverTest, ACancelledRequestCallsNothingBack) {
  // Written by the test thread and read by the worker, hence atomic.
  std::atomic<bool> release{false};
  // Holds the single worker until the request behind it is cancelled.
  class Gate : public BaseDnsRequest {
   public:
    explicit Gate(std::atomic<bool>* release) : release_(release) {}
    // Spinning here keeps the worker busy, so the request queued behind the gate cannot start
    // before it is cancelled.
    void Run() override {
      while (!release_->load()) std::this_thread::yield();
    }
    void Complete() override {}

   private:
    std::atomic<bool>* release_;
  };
  resolver_.Resolve(std::make_shared<Gate>(&release));
  bool called = false;
  auto request = std::make_shared<DnsRequest>("localhost", 1, [&](DnsRequest&) { called = true; });
  resolver_.Resolve(request);
  // Cancel must come before the release; the other way round the worker could already be looking
  // up localhost.
  request->Cancel();
  release = true;
  bool after = false;
  // This request serves as a marker. The single worker takes requests in order, so once its
  // callback has run the cancelled request has been passed over, and a callback from it would have
  // shown.
  resolver_.Resolve(
      std::make_shared<DnsRequest>("192.0.2.1", 1, [&](DnsRequest&) { after = true; }));
  ASSERT_TRUE(DrainUntil([&] { return after; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(request->GetResults().empty()) << "no look-up was made";
}

TEST_F(DnsResolverTest, ABatchKeepsWhatResolvedAndReportsTheLookUpsOwnCode) {
  bool called = false;
  std::map<std::string, std::set<SockAddr>> results;
  int32_t error = 0;
  resolver_.Resolve(std::make_shared<BatchDnsRequest>(
      std::vector<std::string>{"localhost", "nonexistent.invalid", "192.0.2.7"},
      [&](BatchDnsRequest& done) {
        results = done.GetResults();
        error = done.GetError();
        called = true;
      }));
  ASSERT_TRUE(DrainUntil([&] { return called; }));
  // The name that failed keeps its key with an empty set, so there are three entries and not two.
  // The size is checked before operator[] is used, since that would add a missing key by itself.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results["localhost"].empty());
  EXPECT_TRUE(results["nonexistent.invalid"].empty());
  ASSERT_EQ(results["192.0.2.7"].size(), 1u);
  // A batch takes names without ports, so its addresses carry port 0.
  EXPECT_EQ(results["192.0.2.7"].begin()->ToString(), "192.0.2.7:0");
  // A name that does not exist: the resolver's own answer, not a stale errno.
  EXPECT_TRUE(error == EAI_NONAME || error == EAI_AGAIN || error == EAI_FAIL) << error;
}

TEST_F(DnsResolverTest, DuringABlockingCallTheCallbackRunsOnTheWorker) {
  // The probe reports that the owning thread is blocked, which makes the resolver complete on the
  // worker instead of queueing.
  resolver_.SetBlockingCallProbe([] { return true; });
  // Records the thread its look-up runs on: the "dns" worker.
  class ThreadOfRun : public DnsRequest {
   public:
    using DnsRequest::DnsRequest;
    void Run() override {
      runThread = ThreadName();
      DnsRequest::Run();
    }
    std::string runThread;
  };
  // The callback stores the thread name first and sets this flag last, so a test thread that has
  // seen the flag can read the name without a lock.
  std::atomic<bool> called{false};
  std::string thread;
  auto request = std::make_shared<ThreadOfRun>("192.0.2.1", 1, [&](DnsRequest&) {
    thread = ThreadName();
    called = true;
  });
  resolver_.Resolve(request);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!called && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(called) << "nobody drains the queue here";
  // Run and the callback must share a thread, and the next check shows that it is not the test's
  // own.
  EXPECT_EQ(thread, request->runThread);
  EXPECT_NE(thread, ThreadName());
}

TEST(DnsResolver, ALookUpCompletedOnTheWorkerNeedsNoQueueAndGoesWithIt) {
  // No queue is registered: the core thread is not needed.
  DnsResolver resolver;
  std::atomic<bool> called{false};
  std::string thread;
  auto request = std::make_shared<DnsRequest>("192.0.2.1", 1, [&](DnsRequest& done) {
    thread = ThreadName();
    EXPECT_EQ(done.GetResults().size(), 1u);
    called = true;
  });
  resolver.Resolve(request, DnsResolver::kCompleteOnWorker);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits on the reference count and not on the flag, because the resolver may still hold the
  // request for a moment after the callback returns. A count of 1 leaves only the local pointer.
  while (request.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(request.use_count(), 1) << "the job is gone with its look-up";
  ASSERT_TRUE(called);
  EXPECT_NE(thread, ThreadName()) << "on the resolver's worker";
}

TEST(SplitHostPort, Texts) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"nas1:8080", "nas1", 8080}, {"nas1", "nas1", 0},       {"10.0.0.1:80", "10.0.0.1", 80},
      {"[::1]:443", "::1", 443},   {"nas1:99999", "nas1", 0}, {"", "", 0},
  };
  // Brackets are stripped from an IPv6 host, and a port out of range costs only the port:
  // "nas1:99999" still gives the host nas1, with port 0.
  for (const Case& c : cases) {
    const auto [host, port] = SplitHostPort(c.text);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

}  // namespace

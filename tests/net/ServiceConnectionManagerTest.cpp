#include "net/ServiceConnectionManager.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "../support/WaitFor.h"
#include "net/DataPipe.h"
#include "net/NetworkConfig.h"
#include "util/ExclusiveSpinGuard.h"
#include "util/Memory.h"

namespace {

PacketSpan ServicePacket(size_t length) {
  auto* data = static_cast<uint8_t*>(Memory::Alloc(length));
  return PacketSpan{data, length, Memory::ArenaSpan::FromHeap(data, length)};
}

// Takes what it is written once its flush answers.
class ServiceSink : public TerminalDataPipe {
 public:
  using TerminalDataPipe::TerminalDataPipe;
  bool Flush() override { return flushes.load(); }
  bool Write(PacketSpan&& span) override {
    writes.fetch_add(1);
    span.owner.Release();
    return true;
  }
  std::atomic<bool> flushes{true};
  std::atomic<int> writes{0};
};

TEST(ServiceConnectionManagerTest, AQueuedWriteWakesTheLoopAndIsWrittenInThatPass) {
  ServiceConnectionManager manager("ServiceConnectionManager", 0);
  manager.StartThreads();
  ASSERT_TRUE(WaitFor([&] { return manager.IsLoopRunning(); }));
  char name[16] = {};
  manager.WaitThreadTask([&name] { pthread_getname_np(pthread_self(), name, sizeof name); });
  EXPECT_STREQ(name, "scm");
  auto* sink = new ServiceSink(&manager);
  // The pass waits a second when nothing wakes it: the write must not wait.
  const auto start = std::chrono::steady_clock::now();
  manager.QueueWrite(sink, ServicePacket(100));
  ASSERT_TRUE(WaitFor([&] { return sink->writes.load() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  manager.WaitThreadTask([sink] { sink->Close(); });
  ASSERT_TRUE(WaitFor([&] { return manager.PipeCount() == 0; }));
  EXPECT_TRUE(manager.Stop());
}

TEST(ServiceConnectionManagerTest, APassThatSeesTheStopWritesNothingOfWhatIsQueued) {
  // Driven by hand: a manager whose thread is not running is stopped.
  ServiceConnectionManager manager("ServiceConnectionManager", 0);
  ASSERT_TRUE(manager.IsStopped());
  auto* sink = new ServiceSink(&manager);
  manager.QueueWrite(sink, ServicePacket(100));
  manager.AddStagedWrite(sink, ServicePacket(100));
  manager.RunServicePass(0);
  EXPECT_EQ(sink->writes.load(), 0);
  EXPECT_TRUE(manager.GetStaging().HasItems(sink));
  // Its leftovers are cleared by hand.
  DataPipe::DropQueuedSends(&manager, sink);
  sink->Close();
  manager.RunPostedFunctions();
  EXPECT_EQ(manager.PipeCount(), 0);
}

TEST(ServiceConnectionManagerTest, ResumeWaitsForAnExclusiveHolderOfTheNetworkConfiguration) {
  ServiceConnectionManager manager("ServiceConnectionManager", 0);
  manager.Pause();
  SharedSpinFlags& gate = NetworkConfiguration::Instance().Gate();
  gate.EnterShared();
  auto exclusive = std::make_unique<ExclusiveSpinGuard>(&gate);
  std::thread resumer([&manager] { manager.Resume(); });
  // Not resumed while the replacement holds the gate.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(manager.IsRunning());
    std::this_thread::yield();
  }
  exclusive.reset();
  gate.LeaveShared();
  EXPECT_TRUE(WaitFor([&] { return manager.IsRunning(); }));
  resumer.join();
}

}  // namespace

#include "net/SocketDataPipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../support/WaitFor.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeMessageThread.h"
#include "net/VirtualSocketDataPipe.h"
#include "util/TimeBase.h"

namespace {

std::vector<std::string> deleted;

// A socket end without a descriptor that notes its deletion.
class End : public SocketDataPipe {
 public:
  using SocketDataPipe::SocketDataPipe;
  ~End() override { deleted.push_back("end"); }
  void OnPollEvents() override {}
  void SetPollEntry(pollfd* entry) override { entry_ = entry; }
  void ClearPollEntry() override { entry_ = nullptr; }
  pollfd* entry_ = nullptr;
};

// A middle or top pipe that notes its deletion and what its lower pipe was
// then.
class Layer : public DataPipe {
 public:
  Layer(ConnectionPool* pool, std::string name) : DataPipe(pool), name_(std::move(name)) {}
  ~Layer() override { deleted.push_back(name_ + (GetUpper() != nullptr ? "+upper" : "")); }

 private:
  std::string name_;
};

class Virtual : public VirtualSocketDataPipe {
 public:
  using VirtualSocketDataPipe::VirtualSocketDataPipe;
  ~Virtual() override { deleted.push_back("virtual"); }
};

// Runs the posted deletion at once, on the calling thread.
class RunAtOnceConfig : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& function) override {
    function();
    return true;
  }
};
RunAtOnceConfig socketPipeRunAtOnce;

int64_t NowSecond() {
  return static_cast<int64_t>(GetMonotonicMicroseconds() / 1000000);
}

TEST(SocketDataPipeTest, AChainClosedFromTheTopDeletesThePipesAboveTheSocketEndFirst) {
  ConnectionPool pool("InProcPool", 0, false, NowSecond());
  pool.StartNetworkThread();
  deleted.clear();
  auto* end = new End(&pool, SockAddr(), TRANSPORT::TCP, false);
  auto* middle = new Layer(&pool, "middle");
  auto* top = new Layer(&pool, "top");
  top->BindWithNext(middle);
  middle->BindWithNext(end);
  top->StackInitialized();
  ASSERT_TRUE(WaitFor([&] {
    bool started = false;
    pool.WaitThreadTask([&] { started = end->entry_ != nullptr && pool.PollPipes().count(end); });
    return started;
  }));
  top->DeletePipePtr();
  ASSERT_TRUE(WaitFor([&] { return pool.PipeCount() == 0; }));
  // Each pipe is gone before the one above it hears of it; the end is last
  // and has left the poll and its sets.
  EXPECT_EQ(deleted, (std::vector<std::string>{"middle+upper", "top", "end"}));
  pool.WaitThreadTask([&] { EXPECT_TRUE(pool.PollPipes().empty()); });
  EXPECT_TRUE(pool.Stop());
}

TEST(SocketDataPipeTest, AVirtualSocketAskedToCloseTwiceDeletesItselfOnce) {
  ConnectionPool pool("InProcPool", 0, false, NowSecond());
  deleted.clear();
  auto* socket = new Virtual(&pool, SockAddr(), TRANSPORT::PROXY, false);
  auto* top = new Layer(&pool, "top");
  top->BindWithNext(socket);
  socket->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  socket->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  EXPECT_TRUE(deleted.empty());  // in a later pass
  top->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  pool.RunPostedFunctions();
  EXPECT_EQ(deleted, (std::vector<std::string>{"virtual", "top"}));
}

TEST(SocketDataPipeTest, BuffersAreCutFromTheArenasOneMebibyteBlockAtATime) {
  ConnectionPool pool("InProcPool", 0, false, NowSecond());
  Memory::ArenaAllocator allocator;
  Memory::Arena& arena = pool.ReceiveArena();
  {
    Memory::ArenaSpan first = allocator.AllocateFromArena(arena, 600000);
    Memory::ArenaSpan second = allocator.AllocateFromArena(arena, 600000);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first.block(), second.block());
    ASSERT_EQ(arena.Blocks().size(), 2u);
    for (const Memory::ArenaBlock* block : arena.Blocks()) EXPECT_EQ(block->capacity(), 1048576u);
    Memory::ArenaBlock* current = allocator.CurrentBlock();
    Memory::ArenaSpan big = allocator.AllocateFromArena(arena, 2000000);
    EXPECT_EQ(big.block()->capacity(), 2000000u);
    EXPECT_EQ(allocator.CurrentBlock(), current);
    allocator.Reset();
  }
  arena.FreeUnreferenced();

  auto* sender = new DataPipeMessageThread(&pool, socketPipeRunAtOnce);
  PacketSpan span = sender->AllocSendSpan(100, 44);
  ASSERT_NE(span.data, nullptr);
  EXPECT_EQ(span.length, 100u);
  EXPECT_EQ(span.data - span.owner.data(), 44);
  EXPECT_EQ(pool.SendAllocator().CurrentBlock()->capacity(), 16384u);
  span = PacketSpan();
  sender->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  pool.RunPostedFunctions();
  EXPECT_EQ(pool.PipeCount(), 0);
}

TEST(SocketDataPipeTest, AConnectedPipeStagesItsWritesForThePipeBelow) {
  ConnectionPool pool("InProcPool", 0, false, NowSecond());
  auto* end = new End(&pool, SockAddr(), TRANSPORT::TCP, false);
  auto* sender = new DataPipeMessageThread(&pool, socketPipeRunAtOnce);
  sender->BindWithNext(end);
  sender->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  sender->StageWrite(sender->AllocSendSpan(10, 0));
  EXPECT_TRUE(pool.GetStaging().HasItems(end));
  // Closing drops what was staged for the end.
  sender->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  EXPECT_FALSE(pool.GetStaging().HasItems(end));
  pool.RunPostedFunctions();
  EXPECT_EQ(pool.PipeCount(), 0);
}

TEST(SocketDataPipeTest, SendingOnAPipeInErrorReleasesThePacketAndQueuesNothing) {
  ConnectionPool pool("InProcPool", 0, false, NowSecond());
  auto* end = new End(&pool, SockAddr(), TRANSPORT::TCP, false);
  auto* sender = new DataPipeMessageThread(&pool, socketPipeRunAtOnce);
  sender->BindWithNext(end);
  sender->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_NET_STREAM_ERROR));
  PacketSpan span = sender->AllocSendSpan(10, 0);
  Memory::ArenaBlock* block = span.owner.block();
  const int64_t before = block->References();
  sender->SendMT(std::move(span));
  EXPECT_EQ(block->References(), before - 1);
  EXPECT_EQ(pool.GetWriteQueue().RingCount(), 0u);
  // A network-thread pipe's staged write stays with the caller in error too.
  PacketSpan staged = sender->AllocSendSpan(10, 0);
  sender->StageWrite(std::move(staged));
  EXPECT_NE(staged.data, nullptr);
  EXPECT_FALSE(pool.GetStaging().HasItems(end));
  staged = PacketSpan();
  sender->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  pool.RunPostedFunctions();
  EXPECT_EQ(pool.PipeCount(), 0);
}

}  // namespace

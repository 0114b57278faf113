#include "net/InProcPool.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/QuotaTicker.h"
#include "../support/WaitFor.h"
#include "core/RunContext.h"
#include "logging/LogCategory.h"
#include "net/ConnectionFactory.h"
#include "net/InProcPipe.h"
#include "net/NetQuota.h"
#include "net/TunnelCheckConnection.h"

namespace {

constexpr uint32_t kInProcLogMask = LogCategory::kNetwork | LogCategory::kDetail29;

PeerID InProcPeer(uint8_t last) {
  uint8_t bytes[20] = {0x20};
  bytes[18] = 0x12;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// The top of a chain: keeps what it receives and the states it is told.
class Top : public DataPipe {
 public:
  using DataPipe::DataPipe;
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue*) override {
    std::lock_guard<std::mutex> hold(lock);
    bytes.insert(bytes.end(), received->begin(), received->end());
    count.store(bytes.size());
    *received = std::span<uint8_t>();
  }
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override {
    if (state == kConnected) connectedAt.store(++order);
    if (state == kError) errorText = error.ToString();
    lastState.store(state);
    return DataPipe::DataPipeOnState(reporter, state, error);
  }

  static inline std::atomic<int> order{0};
  std::mutex lock;
  std::vector<uint8_t> bytes;
  std::atomic<size_t> count{0};
  std::atomic<int> connectedAt{0};
  std::atomic<int> lastState{kInitial};
  std::string errorText;
};

// Two peers listening in one in-process pool, a connection between them and
// a Top above each end; the incoming end is taken from the tunnel check.
class InProcTest : public ::testing::Test {
 protected:
  InProcTest() {
    ConnectionFactory::SetNetworkStarted(true);
    pool_ = ConnectionFactory::GetInProcPool();
    TunnelCheckConnection::SetIncomingHandlerForTests(
        [this](std::shared_ptr<RunContext>, DataPipe* pipe, bool direct, const PeerID& listener) {
          incoming_ = static_cast<InProcPipe*>(pipe);
          direct_ = direct;
          listener_ = listener;
        });
  }
  ~InProcTest() override {
    for (Top* top : {outTop_, inTop_}) {
      if (top != nullptr) top->DeletePipePtr();
    }
    EXPECT_TRUE(WaitFor([&] { return pool_->PipeCount() == 0; }));
    TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
    ConnectionFactory::DestroyInProcPool();
    ConnectionFactory::SetNetworkStarted(false);
  }

  void Connect(bool startIncomingFirst = true) {
    pool_->Listen(a_);
    const SockAddr target = pool_->Listen(b_).address;
    outgoing_ = pool_->Connect(std::make_shared<RunContext>(), a_, target);
    ASSERT_NE(outgoing_, nullptr);
    ASSERT_NE(incoming_, nullptr);
    outTop_ = new Top(pool_);
    inTop_ = new Top(pool_);
    outTop_->BindWithNext(outgoing_);
    inTop_->BindWithNext(incoming_);
    if (startIncomingFirst) {
      inTop_->StackInitialized();
      outTop_->StackInitialized();
    } else {
      outTop_->StackInitialized();
      inTop_->StackInitialized();
    }
    ASSERT_TRUE(WaitFor([&] { return outTop_->connectedAt.load() != 0; }));
  }

  InProcPool* pool_ = nullptr;
  PeerID a_ = InProcPeer(1);
  PeerID b_ = InProcPeer(2);
  InProcPipe* outgoing_ = nullptr;
  InProcPipe* incoming_ = nullptr;
  bool direct_ = false;
  PeerID listener_;
  Top* outTop_ = nullptr;
  Top* inTop_ = nullptr;
};

TEST_F(InProcTest, ListeningTwiceGivesOneAddressWhosePortIsTheShortId) {
  const InProcPool::Listener first = pool_->Listen(a_);
  const InProcPool::Listener second = pool_->Listen(a_);
  EXPECT_EQ(first.address.GetFamily(), SockAddr::kFamilyInProcess);
  EXPECT_EQ(first.address.GetPort(), 0x1201);
  EXPECT_EQ(first.address, second.address);
  ASSERT_NE(pool_->Find(a_), nullptr);
  pool_->StopListening(a_);
  EXPECT_EQ(pool_->Find(a_), nullptr);
  // Without a listener of its own a peer connects nowhere.
  EXPECT_EQ(pool_->Connect(std::make_shared<RunContext>(), a_, pool_->Listen(b_).address),
            nullptr);
}

TEST_F(InProcTest, TheIncomingEndIsConnectedFirstWhicheverStartsFirst) {
  for (bool incomingFirst : {true, false}) {
    SCOPED_TRACE(incomingFirst ? "incoming started first" : "outgoing started first");
    Connect(incomingFirst);
    EXPECT_TRUE(direct_);
    EXPECT_EQ(listener_, b_);
    ASSERT_TRUE(WaitFor([&] { return inTop_->connectedAt.load() != 0; }));
    EXPECT_LT(inTop_->connectedAt.load(), outTop_->connectedAt.load());
    outTop_->DeletePipePtr();
    inTop_->DeletePipePtr();
    outTop_ = inTop_ = nullptr;
    incoming_ = nullptr;
    ASSERT_TRUE(WaitFor([&] { return pool_->PipeCount() == 0; }));
  }
}

TEST_F(InProcTest, TenMebibytesInRandomSizesArriveInOrder) {
  QuotaTicker ticker;
  Connect();
  std::mt19937 random(55);
  std::vector<uint8_t> sent;
  std::vector<size_t> sizes;
  while (sent.size() < 10u << 20) {
    const size_t size = std::uniform_int_distribution<size_t>(0, 70000)(random);
    sizes.push_back(size);
    for (size_t i = 0; i < size; ++i) sent.push_back(static_cast<uint8_t>(random()));
  }
  // Written by the pipe above the outgoing end, on the pool's thread, in
  // posts of a hundred writes.
  size_t offset = 0;
  for (size_t first = 0; first < sizes.size(); first += 100) {
    const size_t last = std::min(sizes.size(), first + 100);
    pool_->RunInNetworkThread([this, &sent, &sizes, first, last, offset] {
      size_t at = offset;
      for (size_t i = first; i < last; ++i) {
        EXPECT_TRUE(outTop_->GetLower()->Write(std::span<const uint8_t>(&sent[at], sizes[i])));
        at += sizes[i];
      }
    });
    for (size_t i = first; i < last; ++i) offset += sizes[i];
  }
  ASSERT_TRUE(WaitFor([&] { return inTop_->count.load() >= sent.size(); }));
  std::lock_guard<std::mutex> hold(inTop_->lock);
  EXPECT_TRUE(inTop_->bytes == sent);
}

TEST_F(InProcTest, ALetGoEndGivesItsPeerEndOfConnectionAndThePeersNextSendFindsNoDestination) {
  Connect();
  LogCapture log(kInProcLogMask);
  outTop_->DeletePipePtr();
  outTop_ = nullptr;
  ASSERT_TRUE(WaitFor([&] { return inTop_->lastState.load() == DataPipe::kError; }));
  EXPECT_EQ(inTop_->errorText, "SE_CONNECTION_EOF  error: ");
  pool_->RunInNetworkThread([this] {
    const uint8_t byte = 1;
    inTop_->GetLower()->Write(std::span<const uint8_t>(&byte, 1));
  });
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains(
        "]: raised error SE_NET_STREAM_ERROR InProcPipe error: destination pipe not found");
  }));
  EXPECT_TRUE(log.Contains("InProcPipe["));
}

TEST_F(InProcTest, OneStepSpendsItsBudgetAcrossEntries) {
  Connect();
  pool_->WaitThreadTask([this] {
    PipeWriteQueue& queue = outgoing_->GetWriteQueue();
    for (size_t length : {60u, 80u}) {
      queue.Append(std::vector<uint8_t>(length, 7).data(), length);
      queue.Commit();
    }
    EXPECT_EQ(outgoing_->MoveQueued(100), 0u);
    EXPECT_EQ(inTop_->count.load(), 100u);  // 60, then 40 of the 80
    EXPECT_EQ(queue.Front()->length, 40u);
    EXPECT_EQ(outgoing_->MoveQueued(150), 110u);
    EXPECT_EQ(inTop_->count.load(), 140u);
  });
}

// The CPU time the thread with this id has used, in clock ticks.
long ThreadCpuTicks(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

TEST_F(InProcTest, AnEmptyQuotaCostsThePoolThreadAlmostNoTime) {
  // No tick has granted the new ends anything: every send step finds 0.
  Connect();
  pid_t tid = 0;
  pool_->WaitThreadTask([&tid] { tid = static_cast<pid_t>(gettid()); });
  const long before = ThreadCpuTicks(tid);
  pool_->RunInNetworkThread([this] {
    const std::vector<uint8_t> bytes(1000, 1);
    outTop_->GetLower()->Write(std::span<const uint8_t>(bytes));
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long spentMs = (ThreadCpuTicks(tid) - before) * 1000 / sysconf(_SC_CLK_TCK);
  EXPECT_LT(spentMs, 50);
  EXPECT_EQ(inTop_->count.load(), 0u);
}

}  // namespace

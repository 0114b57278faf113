#include "net/SocketDataPipeBase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "core/SyncError.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "net/util/NetworkInterfaces.h"
#include "net/util/SockAddr.h"
#include "util/FormatArgs.h"
#include "util/QuotaBucket.h"

namespace {

constexpr uint32_t kSocketBaseLogMask = LogCategory::kNetwork | LogCategory::kDetail29;
constexpr int64_t kSocketBaseStart = 1000;

// A stack socket that takes up to `room` bytes per write (all when unset)
// and records what it was handed.
class StackPipe : public SocketDataPipeBase<StackPipe> {
 public:
  StackPipe(ConnectionPool* pool, const SockAddr& remote, const Quota::Links& links, WriteRule rule,
            bool incoming = false, std::vector<std::string>* log = nullptr)
      : SocketDataPipeBase(pool, remote, TRANSPORT::uTP3, links, false, incoming, rule),
        log_(log) {}
  ~StackPipe() override { CloseSocket(); }

  bool HasSocket() const { return open_; }
  size_t SocketWrite(const uint8_t* data, size_t length) {
    const size_t taken = std::min(length, room_);
    room_ -= taken;
    if (taken != 0) {
      writes_.emplace_back(data, data + taken);
      sources_.push_back(data);
    }
    return taken;
  }
  void CloseSocket() {
    if (open_) {
      closes_++;
      if (log_ != nullptr) log_->push_back("stack closed");
    }
    open_ = false;
  }

  void OnPollEvents() override {}
  void SetPollEntry(pollfd*) override {}
  void ClearPollEntry() override {}

  bool open_ = true;
  size_t room_ = std::numeric_limits<size_t>::max();
  int closes_ = 0;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<const uint8_t*> sources_;
  std::vector<std::string>* log_;
};

// The pipe above a socket end: notes the states reported to it.
class SocketBaseUpper : public DataPipe {
 public:
  SocketBaseUpper(ConnectionPool* pool, std::vector<std::string>* log)
      : DataPipe(pool), log_(log) {}
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override {
    if (state > GetState()) {
      log_->push_back("up " + std::to_string(state) + " " + SyncErrorToName(error.code));
    }
    return DataPipe::DataPipeOnState(reporter, state, error);
  }

 private:
  std::vector<std::string>* log_;
};

// Borrowed bytes as a span the pipe takes over.
PacketSpan SocketBaseBorrowed(const uint8_t* data, size_t length) {
  return PacketSpan{const_cast<uint8_t*>(data), length, Memory::ArenaSpan::Borrow(data)};
}

// The state one case of the table starts from: a pool driven by hand on the
// test's thread, a download bucket on a clock the case moves, and the pipes
// it made, closed and deleted at the end.
class SocketBaseContext {
 public:
  // The remote family is enabled whatever the settings of earlier tests left.
  SocketBaseContext()
      : ipv4Disabled_(NetworkInterfaces::IsProtocolDisabled(SockAddr::kFamilyIPv4)),
        pool_("tcp", 0, false, kSocketBaseStart) {
    NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, false);
  }
  ~SocketBaseContext() {
    for (StackPipe* pipe : pipes_) {
      if (pipe->GetState() < DataPipe::kClosing) pipe->Close();
    }
    for (int i = 0; i < 4 && pool_.PipeCount() != 0; ++i) pool_.RunPostedFunctions();
    NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, ipv4Disabled_);
  }

  // A documentation address: remote, on no local network.
  const SockAddr remote_ = SockAddr::Parse("192.0.2.7:4000");

  StackPipe* Make(StackPipe::WriteRule rule, const Quota::Links& links = Quota::Links{},
                  bool incoming = false) {
    pipes_.push_back(new StackPipe(&pool_, remote_, links, rule, incoming));
    return pipes_.back();
  }
  // Precise ticks of the download bucket: a tick 10 ms after the last at a
  // rate of 100 bytes per 10 ms guarantees 100 bytes and hands on as extra
  // what the connection left unused of the last tick's grant.
  void TickDownload(float bytesPerSecond) {
    now_ += 10000000;
    download_.TickPrecise(bytesPerSecond, Quota::Bucket::kNoLimit);
  }
  Quota::Links DownloadOnly() { return Quota::Links{nullptr, &download_}; }

  const bool ipv4Disabled_;
  int64_t now_ = 5000000000;
  Quota::Bucket download_{[this] { return now_; }};
  ConnectionPool pool_;
  std::vector<StackPipe*> pipes_;
};

// An allocator that has no memory to give.
class SocketBaseNoMemory : public Memory::ArenaMemAlloc {
 public:
  void Free(void*, size_t) override {}
  void* Alloc(size_t) override { return nullptr; }
};
SocketBaseNoMemory socketBaseNoMemory;

struct SocketBaseCase {
  const char* name;
  void (*run)(SocketBaseContext& context);
};

const SocketBaseCase kSocketBaseCases[] = {
    {"ATcpWritePast131072QueuedBytesWritesOutAtOnceAndAnswers1",
     [](SocketBaseContext& context) {
       StackPipe* pipe = context.Make(StackPipe::WriteRule::kQueueFirst);
       const std::vector<uint8_t> bytes(100000, 7);
       EXPECT_FALSE(pipe->Write(std::span<const uint8_t>(bytes)));
       EXPECT_TRUE(pipe->IsFlushRegistered());
       EXPECT_TRUE(pipe->writes_.empty()) << "queued, not written";
       EXPECT_EQ(pipe->QueuedBytes(), 100000u);
       EXPECT_TRUE(pipe->Write(std::span<const uint8_t>(bytes)));
       ASSERT_EQ(pipe->writes_.size(), 1u) << "both copies in one block, one write";
       EXPECT_EQ(pipe->writes_[0].size(), 200000u);
       EXPECT_FALSE(pipe->IsDataQueued());
       EXPECT_EQ(pipe->QueuedBytes(), 0u);
       EXPECT_FALSE(pipe->HasPendingWrites());
     }},
    {"A331stEntrySpillsToTheOverflowAndTheNextWriteOutLogsOneSlowHit",
     [](SocketBaseContext& context) {
       LogCapture capture(kSocketBaseLogMask);
       StackPipe* pipe = context.Make(StackPipe::WriteRule::kStackFirst);
       pipe->room_ = 0;
       static const uint8_t kByte[331] = {};
       for (size_t i = 0; i < 331; ++i) {
         EXPECT_FALSE(pipe->Write(SocketBaseBorrowed(&kByte[i], 1)));
       }
       EXPECT_EQ(pipe->GetWriteQueue().RingCount(), 330u);
       EXPECT_EQ(pipe->GetWriteQueue().OverflowCount(), 1u);
       EXPECT_EQ(pipe->SlowHits(), 1u);
       EXPECT_TRUE(pipe->IsFlushRegistered()) << "registered once, by the first write";
       pipe->room_ = 100;
       EXPECT_FALSE(pipe->Flush()) << "the stack took 100 of 331";
       EXPECT_EQ(capture.Count(), 0u);
       pipe->room_ = std::numeric_limits<size_t>::max();
       // The pass's deferred action writes out the rest.
       context.pool_.RunDeferredAction();
       EXPECT_FALSE(pipe->IsFlushRegistered());
       EXPECT_FALSE(pipe->HasPendingWrites());
       ASSERT_EQ(pipe->writes_.size(), 331u);
       EXPECT_EQ(pipe->sources_.back(), &kByte[330]) << "the overflow goes last";
       std::string expected;
       FormatString(expected, "Socket=%p writeData is slow, hit count=%d",
                    pipe->QuotedConnectionAddress(), 1);
       EXPECT_EQ(capture.Lines(), std::vector<std::string>{expected});
       EXPECT_EQ(pipe->SlowHits(), 0u);
       pipe->Write(SocketBaseBorrowed(kByte, 1));
       EXPECT_TRUE(pipe->Flush());
       EXPECT_EQ(capture.Count(), 1u) << "no new slow hit, no new line";
     }},
    {"HundredByteCopiesCollectInOneBlockAndLeaveAsOneEntry",
     [](SocketBaseContext& context) {
       StackPipe* pipe = context.Make(StackPipe::WriteRule::kStackFirst);
       pipe->room_ = 0;
       const std::vector<uint8_t> bytes(100, 3);
       for (int i = 0; i < 50; ++i) EXPECT_FALSE(pipe->Write(std::span<const uint8_t>(bytes)));
       EXPECT_EQ(pipe->GetWriteQueue().RingCount(), 0u) << "one open block, no entry yet";
       EXPECT_EQ(pipe->GetWriteQueue().GetArena().Blocks().size(), 2u);
       pipe->room_ = std::numeric_limits<size_t>::max();
       EXPECT_TRUE(pipe->Flush());
       ASSERT_EQ(pipe->writes_.size(), 1u);
       EXPECT_EQ(pipe->writes_[0].size(), 5000u);
       // A write of no bytes while data is queued appends and raises nothing.
       pipe->room_ = 0;
       EXPECT_FALSE(pipe->Write(std::span<const uint8_t>(bytes)));
       EXPECT_FALSE(pipe->Write(std::span<const uint8_t>()));
       EXPECT_EQ(pipe->GetState(), DataPipe::kInitial);
     }},
    {"A40000ByteCopyAddsA128KiBBlock",
     [](SocketBaseContext& context) {
       StackPipe* pipe = context.Make(StackPipe::WriteRule::kStackFirst);
       pipe->room_ = 0;
       const std::vector<uint8_t> bytes(40000, 5);
       EXPECT_FALSE(pipe->Write(std::span<const uint8_t>(bytes)));
       const auto& blocks = pipe->GetWriteQueue().GetArena().Blocks();
       ASSERT_EQ(blocks.size(), 3u);
       EXPECT_EQ(blocks[0]->capacity(), 32768u);
       EXPECT_EQ(blocks[1]->capacity(), 32768u);
       // Twice what is queued, not a mebibyte: thousands of connections
       // may each queue such a burst.
       EXPECT_EQ(blocks[2]->capacity(), 131072u);
     }},
    {"ACopyThatGetsNoBlockRaisesOutOfMemoryAndLosesItsBytes",
     [](SocketBaseContext& context) {
       StackPipe* pipe = context.Make(StackPipe::WriteRule::kStackFirst);
       pipe->room_ = 0;
       const std::vector<uint8_t> bytes(40000, 5);
       Memory::SetArenaMemAlloc(socketBaseNoMemory);
       EXPECT_FALSE(pipe->Write(std::span<const uint8_t>(bytes)));
       Memory::SetArenaMemAlloc(Memory::DefaultArenaMemAlloc());
       EXPECT_EQ(pipe->GetState(), DataPipe::kError);
       EXPECT_EQ(pipe->GetError().code, SE_NOT_ENOUGH_MEMORY);
       EXPECT_FALSE(pipe->HasPendingWrites());
     }},
    {"AllowancesOf100And50Take150Of400TheSecondFirst",
     [](SocketBaseContext& context) {
       StackPipe* pipe = context.Make(StackPipe::WriteRule::kStackFirst, context.DownloadOnly());
       context.TickDownload(5000);   // 50 guaranteed
       context.TickDownload(10000);  // 100 guaranteed, the 50 unused as extra
       const Quota::Connection& quota = pipe->GetQuota();
       ASSERT_EQ(quota.Available(Quota::Direction::kDownload), 150u);
       std::vector<uint8_t> bytes(400, 1);
       // The second allowance goes first: 120 leave 30 of the first.
       EXPECT_EQ(pipe->DeliverFromStack(std::span<uint8_t>(bytes).first(120)), 120u);
       EXPECT_EQ(quota.Available(Quota::Direction::kDownload), 30u);
       EXPECT_EQ(pipe->DeliverFromStack(std::span<uint8_t>(bytes)), 30u);
       EXPECT_EQ(quota.Available(Quota::Direction::kDownload), 0u);
       EXPECT_EQ(quota.Total(Quota::Direction::kDownload), 150u);
       EXPECT_EQ(pipe->DeliverFromStack(std::span<uint8_t>(bytes)), 0u) << "both at 0";
       EXPECT_TRUE(pipe->ReadSinceTick());
       // Without a download entry everything is taken; before the start of
       // an accepted pipe, nothing.
       StackPipe* unlimited = context.Make(StackPipe::WriteRule::kStackFirst);
       EXPECT_EQ(unlimited->DeliverFromStack(std::span<uint8_t>(bytes)), 400u);
       StackPipe* accepted = context.Make(StackPipe::WriteRule::kStackFirst, Quota::Links{}, true);
       EXPECT_EQ(accepted->DeliverFromStack(std::span<uint8_t>(bytes)), 0u);
       EXPECT_FALSE(accepted->ReadSinceTick());
     }},
    {"AnArenaOf10BlocksWith2InUseFrees0013310OnItsTicks",
     [](SocketBaseContext& context) {
       StackPipe* pipe = context.Make(StackPipe::WriteRule::kStackFirst);
       Memory::Arena& arena = pipe->GetWriteQueue().GetArena();
       for (int i = 0; i < 8; ++i) ASSERT_NE(arena.AddBlock(32768), nullptr);
       ASSERT_EQ(arena.Blocks().size(), 10u);
       Memory::ArenaBlock* inUse[] = {arena.Blocks()[0], arena.Blocks()[5]};
       for (Memory::ArenaBlock* block : inUse) block->AddReferences(1);
       std::vector<size_t> freed;
       for (int64_t second = 1; second <= 7; ++second) {
         const size_t before = arena.Blocks().size();
         pipe->OnSecondTick(kSocketBaseStart + second);
         freed.push_back(before - arena.Blocks().size());
       }
       EXPECT_EQ(freed, (std::vector<size_t>{0, 0, 1, 3, 3, 1, 0}));
       EXPECT_EQ(arena.Blocks().size(), 2u);
       for (Memory::ArenaBlock* block : inUse) block->DropReferences(1);
       // Every block was in use on the last tick: the steps start again.
       pipe->OnSecondTick(kSocketBaseStart + 8);
       EXPECT_EQ(arena.Blocks().size(), 2u);
     }},
    {"ATickWithOnlyReadsKeepsTheActivityTime",
     [](SocketBaseContext& context) {
       StackPipe* pipe = context.Make(StackPipe::WriteRule::kStackFirst);
       pipe->SetReadSinceTick();
       pipe->OnSecondTick(kSocketBaseStart + 5);
       EXPECT_EQ(pipe->GetActivityTime(), kSocketBaseStart);
       EXPECT_TRUE(pipe->ReadSinceTick()) << "kept until a tick sees both";
       const uint8_t byte = 1;
       EXPECT_TRUE(pipe->Write(std::span<const uint8_t>(&byte, 1)));
       EXPECT_TRUE(pipe->WroteSinceTick());
       pipe->OnSecondTick(kSocketBaseStart + 6);
       EXPECT_EQ(pipe->GetActivityTime(), kSocketBaseStart + 6);
       EXPECT_FALSE(pipe->ReadSinceTick());
       EXPECT_FALSE(pipe->WroteSinceTick());
       // Without its stack socket the tick does nothing.
       pipe->SetReadSinceTick();
       EXPECT_TRUE(pipe->Write(std::span<const uint8_t>(&byte, 1)));
       pipe->open_ = false;
       pipe->OnSecondTick(kSocketBaseStart + 7);
       EXPECT_EQ(pipe->GetActivityTime(), kSocketBaseStart + 6);
     }},
};

void PrintTo(const SocketBaseCase& c, std::ostream* out) {
  *out << c.name;
}

using SocketBaseLog = std::vector<std::string>;

TEST(SocketDataPipeBaseStateTest, AnAcceptedPipeRecordsStatesUntilItStartsAndThenReportsThem) {
  SocketBaseContext context;
  SocketBaseLog log;
  auto* accepted = new StackPipe(&context.pool_, context.remote_, Quota::Links{},
                                 StackPipe::WriteRule::kStackFirst, true, &log);
  auto* upper = new SocketBaseUpper(&context.pool_, &log);
  upper->BindWithNext(accepted);
  // The stack connected and failed before the chain above was complete.
  accepted->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  accepted->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_NET_UTP3_ERROR));
  EXPECT_EQ(accepted->GetState(), DataPipe::kError);
  EXPECT_TRUE(log.empty()) << "nothing passed up, the stack socket still open";
  EXPECT_TRUE(accepted->IsStartPending());
  upper->StartNT();
  EXPECT_FALSE(accepted->IsStartPending());
  // The connected report finds error stored; the repeated one closes the
  // stack socket.
  EXPECT_EQ(log, (SocketBaseLog{"stack closed"}));
  EXPECT_TRUE(context.pool_.PollPipes().count(accepted));
  upper->Close();
  for (int i = 0; i < 3; ++i) context.pool_.RunPostedFunctions();
  EXPECT_EQ(context.pool_.PipeCount(), 0);
}

TEST(SocketDataPipeBaseStateTest, ErrorAndClosingCloseTheStackSocketBeforeAnythingMovesOn) {
  SocketBaseContext context;
  SocketBaseLog log;
  auto* pipe = new StackPipe(&context.pool_, context.remote_, Quota::Links{},
                             StackPipe::WriteRule::kStackFirst, false, &log);
  auto* upper = new SocketBaseUpper(&context.pool_, &log);
  upper->BindWithNext(pipe);
  upper->StartNT();
  pipe->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  pipe->DataPipeRaiseError(DataPipeError(SE_NET_UTP3_ERROR));
  EXPECT_EQ(log, (SocketBaseLog{"up 1 SE_NO_ERROR", "stack closed", "up 3 SE_NET_UTP3_ERROR"}));
  // Writes find no stack socket: dropped, the queue cleared.
  const uint8_t bytes[10] = {};
  EXPECT_FALSE(pipe->Write(std::span<const uint8_t>(bytes)));
  EXPECT_FALSE(pipe->HasPendingWrites());
  EXPECT_TRUE(pipe->Flush());

  auto* second = new StackPipe(&context.pool_, context.remote_, Quota::Links{},
                               StackPipe::WriteRule::kStackFirst, false, &log);
  log.clear();
  second->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  EXPECT_EQ(log, (SocketBaseLog{"stack closed"}));
  EXPECT_EQ(second->GetState(), DataPipe::kClosing);
  upper->Close();
  for (int i = 0; i < 3; ++i) context.pool_.RunPostedFunctions();
  EXPECT_EQ(context.pool_.PipeCount(), 0);
}

TEST(SocketDataPipeBaseStateTest, AStartedPipeJoinsTheQuotaSetUnlessItsFamilyIsDisabled) {
  SocketBaseContext context;
  Quota::Bucket upload;
  Quota::Bucket download;
  const Quota::Links links{&upload, &download};
  const SockAddr& remote = context.remote_;
  auto* pipe = new StackPipe(&context.pool_, remote, links, StackPipe::WriteRule::kStackFirst);
  pipe->StartNT();
  EXPECT_EQ(pipe->GetState(), DataPipe::kInitial) << "an outgoing pipe waits for its stack";
  EXPECT_TRUE(context.pool_.StreamPipes().count(pipe));
  // Only the upload bucket: not flushed every 50 ms.
  auto* uploadOnly = new StackPipe(&context.pool_, remote, Quota::Links{&upload, nullptr},
                                   StackPipe::WriteRule::kStackFirst);
  uploadOnly->StartNT();
  EXPECT_FALSE(context.pool_.StreamPipes().count(uploadOnly));

  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, true);
  auto* denied = new StackPipe(&context.pool_, remote, links, StackPipe::WriteRule::kStackFirst);
  denied->StartNT();
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, false);
  EXPECT_EQ(denied->GetState(), DataPipe::kError);
  EXPECT_EQ(denied->GetError().code, SE_OPERATION_DENIED);
  EXPECT_FALSE(context.pool_.StreamPipes().count(denied));
  for (StackPipe* started : {pipe, uploadOnly, denied}) started->Close();
  for (int i = 0; i < 3; ++i) context.pool_.RunPostedFunctions();
  EXPECT_EQ(context.pool_.PipeCount(), 0);
}

TEST(SocketDataPipeBaseStateTest, TheSecondPipeToQueueInAPassWritesOutTheFirstAtOnce) {
  SocketBaseContext context;
  StackPipe* first = context.Make(StackPipe::WriteRule::kStackFirst);
  StackPipe* second = context.Make(StackPipe::WriteRule::kStackFirst);
  first->room_ = second->room_ = 0;
  const uint8_t bytes[10] = {};
  EXPECT_FALSE(first->Write(std::span<const uint8_t>(bytes)));
  EXPECT_FALSE(first->Write(std::span<const uint8_t>(bytes)));
  EXPECT_TRUE(first->writes_.empty()) << "queued behind the first, not handed to the stack";
  first->room_ = second->room_ = std::numeric_limits<size_t>::max();
  second->room_ = 0;
  EXPECT_FALSE(second->Write(std::span<const uint8_t>(bytes)));
  EXPECT_EQ(first->writes_.size(), 1u) << "written out when the second took the slot";
  EXPECT_FALSE(first->IsFlushRegistered());
  EXPECT_TRUE(second->IsFlushRegistered());
  second->room_ = std::numeric_limits<size_t>::max();
  context.pool_.RunDeferredAction();
  EXPECT_FALSE(second->HasPendingWrites());
  // A pipe destroyed with its write-out registered takes it out of the slot.
  auto* gone = new StackPipe(&context.pool_, context.remote_, Quota::Links{},
                             StackPipe::WriteRule::kStackFirst);
  gone->room_ = 0;
  EXPECT_FALSE(gone->Write(std::span<const uint8_t>(bytes)));
  EXPECT_TRUE(gone->IsFlushRegistered());
  gone->Close();
  context.pool_.RunPostedFunctions();
  context.pool_.RunDeferredAction();
}

class SocketDataPipeBaseTableTest : public ::testing::TestWithParam<SocketBaseCase> {};

TEST_P(SocketDataPipeBaseTableTest, Case) {
  SocketBaseContext context;
  GetParam().run(context);
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketDataPipeBaseTableTest, ::testing::ValuesIn(kSocketBaseCases),
                         [](const ::testing::TestParamInfo<SocketBaseCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

#include "net/DataPipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/WaitFor.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"

namespace {

constexpr uint32_t kDataPipeLogMask = LogCategory::kNetwork | LogCategory::kDetail29;

using Log = std::vector<std::string>;

// A pipe that logs the states reported to it and its deletion.
template <typename Base>
class Recording : public Base {
 public:
  Recording(ConnectionPool* pool, Log* log, std::string name)
      : Base(pool), log_(log), name_(std::move(name)) {}
  ~Recording() override { log_->push_back("delete " + name_); }
  DataPipeError& StoredError() { return this->MutableError(); }
  // As a connection's core thread posts work on its own pipe.
  void PostOwnWork() {
    this->RunInNetworkThread([this] { log_->push_back(name_ + " posted work ran"); });
  }

  DataPipe::State DataPipeOnState(DataPipe* reporter, DataPipe::State state,
                                  const DataPipeError& error) override {
    if (state > this->GetState()) {
      log_->push_back(name_ + " " + std::to_string(state) + " " + SyncErrorToName(error.code));
    }
    return Base::DataPipeOnState(reporter, state, error);
  }

 private:
  Log* log_;
  std::string name_;
};
using Pipe = Recording<DataPipe>;
using Bottom = Recording<TerminalDataPipe>;

// A pool driven by hand on the test's thread: posted functions run when a
// test calls Pass.
class DataPipeTest : public ::testing::Test {
 protected:
  DataPipeTest() : pool_("InProcPool", 0, false, 100) {}

  void Pass() { pool_.RunPostedFunctions(); }
  // Closes a chain from its top and runs the passes its closing needs.
  void CloseChain(DataPipe* top) {
    top->Close();
    for (int i = 0; i < 4 && pool_.PipeCount() != 0; ++i) Pass();
  }

  ConnectionPool pool_;
  Log log_;
};

TEST_F(DataPipeTest, AChainClosedFromTheTopDeletesEachPipeBeforeTellingTheOneAbove) {
  auto* top = new Pipe(&pool_, &log_, "top");
  auto* middle = new Pipe(&pool_, &log_, "middle");
  auto* bottom = new Bottom(&pool_, &log_, "bottom");
  top->BindWithNext(middle);
  middle->BindWithNext(bottom);
  EXPECT_EQ(top->GetBottomPipe(), bottom);
  EXPECT_EQ(pool_.PipeCount(), 3);

  top->Close();
  EXPECT_EQ(bottom->GetState(), DataPipe::kClosing);
  EXPECT_TRUE(log_.empty());  // the closed report comes in a later pass
  Pass();
  EXPECT_EQ(log_, (Log{"bottom 5 SE_NO_ERROR", "delete bottom", "middle 5 SE_NO_ERROR",
                       "delete middle", "top 5 SE_NO_ERROR", "delete top"}));
  EXPECT_EQ(pool_.PipeCount(), 0);
}

TEST_F(DataPipeTest, ErrorsClimbWithThePipesFirstErrorAndAreReportedOnce) {
  LogCapture capture(kDataPipeLogMask);
  auto* top = new Pipe(&pool_, &log_, "top");
  auto* bottom = new Bottom(&pool_, &log_, "bottom");
  top->BindWithNext(bottom);

  bottom->DataPipeRaiseError(DataPipeError::WithText(SE_NET_TIMEOUT, "Bottom", "first"));
  bottom->DataPipeRaiseError(DataPipeError::WithText(SE_CONNECTION_EOF, "Bottom", "second"));
  EXPECT_EQ(log_, (Log{"bottom 3 SE_NET_TIMEOUT", "top 3 SE_NET_TIMEOUT"}));
  // The raising pipe keeps the last error; the one above its first.
  EXPECT_EQ(bottom->GetError().code, SE_CONNECTION_EOF);
  EXPECT_EQ(top->GetError().code, SE_NET_TIMEOUT);
  EXPECT_EQ(top->GetError().message, "first");
  EXPECT_TRUE(capture.Contains("]: raised error SE_NET_TIMEOUT Bottom error: first"));
  // The class is named as it reads in the source.
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("::Recording<TerminalDataPipe>["), std::string::npos) << lines[0];

  // A lower state changes nothing; a state below error is not passed on.
  top->SetState(nullptr, DataPipe::kConnected, DataPipeError());
  EXPECT_EQ(top->GetState(), DataPipe::kError);
  CloseChain(top);
}

TEST_F(DataPipeTest, AnErrorReportedToAConnectedPipeKeepsTheErrorItHadAlready) {
  auto* top = new Pipe(&pool_, &log_, "top");
  auto* middle = new Pipe(&pool_, &log_, "middle");
  auto* bottom = new Bottom(&pool_, &log_, "bottom");
  top->BindWithNext(middle);
  middle->BindWithNext(bottom);
  bottom->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  EXPECT_EQ(top->GetState(), DataPipe::kConnected);
  // A connected pipe that holds an error already passes that one on.
  middle->StoredError() = DataPipeError(SE_NET_PROTOCOL_DISABLED);
  middle->DataPipeOnState(bottom, DataPipe::kError, DataPipeError(SE_NET_TIMEOUT));
  EXPECT_EQ(middle->GetError().code, SE_NET_PROTOCOL_DISABLED);
  EXPECT_EQ(top->GetError().code, SE_NET_PROTOCOL_DISABLED);
  CloseChain(top);
}

TEST_F(DataPipeTest, BindingOnTheNetworkThreadSynchronisesStates) {
  // A connected end bound below an initial pipe makes it report connected.
  auto* upper = new Pipe(&pool_, &log_, "upper");
  auto* end = new Bottom(&pool_, &log_, "end");
  end->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  log_.clear();
  upper->BindWithNextNT(end);
  EXPECT_EQ(log_, Log{"upper 1 SE_NO_ERROR"});
  EXPECT_EQ(upper->GetState(), DataPipe::kConnected);

  // An initial pipe bound below a closing one is driven to closing.
  auto* closing = new Pipe(&pool_, &log_, "closing");
  auto* fresh = new Bottom(&pool_, &log_, "fresh");
  closing->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  closing->BindWithNextNT(fresh);
  EXPECT_EQ(fresh->GetState(), DataPipe::kClosing);
  CloseChain(upper);
  for (int i = 0; i < 3 && pool_.PipeCount() != 0; ++i) Pass();
  EXPECT_EQ(pool_.PipeCount(), 0);
}

TEST_F(DataPipeTest, BindingCopiesDirectionTransportAndInfoUpward) {
  auto* top = new Pipe(&pool_, &log_, "top");
  auto* middle = new Pipe(&pool_, &log_, "middle");
  auto* end = new TerminalDataPipe(&pool_, SockAddr(0x7F000001, 4000), TRANSPORT::TCP, true);
  top->BindWithNext(middle);
  middle->BindWithNext(end);
  EXPECT_FALSE(middle->IsOutgoing());
  EXPECT_EQ(middle->GetTransport(), TRANSPORT::TCP);
  EXPECT_EQ(top->GetTransport(), TRANSPORT::TCP);
  EXPECT_STREQ(top->GetTransportName(), "TCP");
  ASSERT_NE(top->GetInfo(), nullptr);
  EXPECT_EQ(top->GetInfo(), end->GetInfo());
  EXPECT_FALSE(end->GetInfo()->GetLocalAddress().has_value());
  EXPECT_EQ(end->GetInfo()->GetRemoteAddress()->GetPort(), 4000);
  CloseChain(top);
}

TEST_F(DataPipeTest, UnbindingRaisesProtocolDisabled) {
  auto* pipe = new Pipe(&pool_, &log_, "pipe");
  pipe->BindWithNextNT(nullptr);
  EXPECT_EQ(pipe->GetState(), DataPipe::kError);
  EXPECT_EQ(pipe->GetError().code, SE_NET_PROTOCOL_DISABLED);
  EXPECT_TRUE(pipe->HasOwnActivityRecord());
  EXPECT_EQ(pipe->GetActivityTime(), 100);
  CloseChain(pipe);
}

TEST_F(DataPipeTest, ReceivedBytesFillThePendingBufferAndTheRestClimbs) {
  // An upper pipe that reads a 4-byte header into its own buffer, then
  // takes two bytes at a time from what is offered.
  class Reader : public DataPipe {
   public:
    using DataPipe::DataPipe;
    void ExpectHeader(DataPipe* lower) {
      lower->NextWrite() =
          SocketPipe::WriteContinue::Calling<Reader, &Reader::OnHeader>(std::span(header), this);
    }
    void OnHeader(SocketPipe::WriteContinue*) { ++headers; }
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                             SocketPipe::WriteContinue*) override {
      const size_t count = std::min<size_t>(taking, received->size());
      taken.insert(taken.end(), received->begin(), received->begin() + count);
      *received = received->subspan(count);
    }
    uint8_t header[4] = {};
    int headers = 0;
    size_t taking = 2;
    std::vector<uint8_t> taken;
  };
  auto* reader = new Reader(&pool_);
  auto* end = new Bottom(&pool_, &log_, "end");
  reader->BindWithNext(end);
  reader->ExpectHeader(end);
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(end->DeliverReceived(bytes));
  EXPECT_EQ(reader->headers, 1);
  EXPECT_EQ(std::vector<uint8_t>(reader->header, reader->header + 4),
            (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(reader->taken, (std::vector<uint8_t>{5, 6, 7}));

  // An upper pipe that takes nothing and leaves no buffer stops the walk.
  reader->taking = 0;
  EXPECT_FALSE(end->DeliverReceived(bytes));
  CloseChain(reader);

  // At the top of a chain the bytes are dropped.
  auto* alone = new Bottom(&pool_, &log_, "alone");
  std::span<uint8_t> offered(bytes);
  alone->DataPipe::DataPipeOnDataStart(nullptr, &offered, &alone->NextWrite());
  EXPECT_TRUE(offered.empty());
  EXPECT_TRUE(alone->DeliverReceived(bytes));
  CloseChain(alone);
}

TEST_F(DataPipeTest, ResetNextWriteKeepsWhatWasAlreadyReceived) {
  LogCapture capture(kDataPipeLogMask);
  auto* end = new Bottom(&pool_, &log_, "end");
  uint8_t previous[40] = {};
  uint8_t next[40] = {};
  end->NextWrite() = SocketPipe::WriteContinue(std::span(previous), nullptr, nullptr);
  std::vector<uint8_t> ten(10, 9);
  end->DeliverReceived(ten);
  end->ResetNextWrite(std::span(previous),
                      SocketPipe::WriteContinue(std::span(next), nullptr, nullptr));
  EXPECT_EQ(end->NextWrite().destination.size(), 30u);
  EXPECT_EQ(end->NextWrite().destination.data(), next + 10);
  EXPECT_TRUE(
      capture.Contains("reset _nextWrite to 30 bytes, already read=10, original next was 40"));
  CloseChain(end);
}

TEST(DataPipeInfoTest, RatesAreMeasuredOncePerSecondAndAveragedUpToTheFirstZero) {
  DataPipeInfo info;
  EXPECT_EQ(info.GetAverageDownloadRate(), DataPipeInfo::kUnknown);
  uint64_t now = 10000000;
  info.UpdateRatesAt(0, 0, 1, now);
  struct Step {
    uint64_t after;
    uint64_t download;
    uint64_t upload;
    uint64_t flag;
    uint64_t averageDownload;
    uint64_t averageUpload;
    uint64_t peak;
  };
  const Step steps[] = {
      {2000000, 1000, 400, 1, 500, 200, 500},
      {2000000, 2000, 800, 1, 500, 200, 500},
      {2000000, 4000, 1200, 1, 666, 200, 1000},
      {500000, 9000, 9000, 7, 666, 200, 1000},  // within a second: only the flag
      {2000000, 4000, 1200, 1, 0, 0, 1000},     // nothing moved: the averages drop to 0
      {2000000, 100, 100, 1, 0, 0, 1000},       // a counter that went back
  };
  for (const Step& step : steps) {
    now += step.after;
    info.UpdateRatesAt(step.download, step.upload, step.flag, now);
    EXPECT_EQ(info.GetAverageDownloadRate(), step.averageDownload) << step.download;
    EXPECT_EQ(info.GetAverageUploadRate(), step.averageUpload) << step.download;
    EXPECT_EQ(info.GetPeakDownloadRate(), step.peak) << step.download;
    EXPECT_EQ(info.GetRateFlag(), step.flag) << step.download;
  }
}

TEST(DataPipeInfoTest, AddressesAreKeptOnceAndNeverTheAnyAddress) {
  DataPipeInfo info(SockAddr(0, 5000), SockAddr(0x7F000001, 6000));
  EXPECT_FALSE(info.GetLocalAddress().has_value());
  EXPECT_EQ(DataPipeInfo::AddressOrEmpty(info.GetLocalAddress()).GetFamily(),
            SockAddr::kFamilyNone);
  info.SetAddresses(SockAddr(0x0A000001, 7000), SockAddr(0x0A000002, 8000));
  EXPECT_EQ(info.GetLocalAddress()->GetPort(), 7000);
  EXPECT_EQ(info.GetRemoteAddress()->GetPort(), 6000);
}

TEST(DataPipeReleaseTest, AReleasedChainWithNothingQueuedClosesOnTheNetworkThread) {
  ConnectionPool pool("InProcPool", 0, false, 100);
  pool.StartNetworkThread();
  Log log;
  auto* top = new Pipe(&pool, &log, "top");
  auto* bottom = new Bottom(&pool, &log, "bottom");
  top->BindWithNext(bottom);
  top->StackInitialized();
  std::shared_ptr<DataPipe> owner(top, DataPipe::Delete);
  pool.WaitThreadTask([] {});
  EXPECT_TRUE(bottom->IsStarted());
  owner.reset();
  EXPECT_TRUE(WaitFor([&] { return pool.IsEmpty(); }));
  EXPECT_TRUE(pool.Stop());
  EXPECT_EQ(log.back(), "delete top");
}

TEST(DataPipeReleaseTest, CoreThreadBindingAndErrorsArePostedToTheNetworkThread) {
  ConnectionPool pool("InProcPool", 0, false, 100);
  pool.StartNetworkThread();
  Log log;
  auto* end = new Bottom(&pool, &log, "end");
  end->StackInitialized();
  pool.WaitThreadTask(
      [&] { end->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError()); });
  // A pipe bound onto the running end learns that it is connected.
  auto* upper = new Pipe(&pool, &log, "upper");
  upper->BindWithNextMT(end);
  upper->DataPipeRaiseErrorMT(DataPipeError(SE_CONNECTION_EOF));
  pool.WaitThreadTask([] {});
  pool.WaitThreadTask([&] {
    EXPECT_EQ(upper->GetState(), DataPipe::kError);
    EXPECT_EQ(upper->GetError().code, SE_CONNECTION_EOF);
  });
  std::shared_ptr<DataPipe> owner(upper, DataPipe::Delete);
  owner.reset();
  EXPECT_TRUE(WaitFor([&] { return pool.IsEmpty(); }));
  EXPECT_TRUE(pool.Stop());
  EXPECT_EQ(log, (Log{"end 1 SE_NO_ERROR", "upper 1 SE_NO_ERROR", "upper 3 SE_CONNECTION_EOF",
                      "end 5 SE_NO_ERROR", "delete end", "upper 5 SE_NO_ERROR", "delete upper"}));
}

// A connection's core thread posts work on its pipe (its read hold, say)
// while the pipe's release is on its way: what comes due after the release
// deleted the pipe must not run on it, what came before still runs.
TEST_F(DataPipeTest, WorkPostedOnAPipeRunsOnlyWhileThePipeLives) {
  auto* top = new Pipe(&pool_, &log_, "top");
  auto* bottom = new Bottom(&pool_, &log_, "bottom");
  top->BindWithNext(bottom);
  top->StackInitialized();
  Pass();
  ASSERT_TRUE(bottom->IsStarted());
  std::shared_ptr<DataPipe> owner(top, DataPipe::Delete);

  top->PostOwnWork();
  owner.reset();
  Pass();
  // Closing, not deleted yet: the closed report comes in the next pass.
  ASSERT_EQ(pool_.PipeCount(), 2);
  EXPECT_EQ(log_, (Log{"top posted work ran"}));
  top->PostOwnWork();
  bottom->PostOwnWork();
  for (int i = 0; i < 4 && pool_.PipeCount() != 0; ++i) Pass();
  EXPECT_EQ(pool_.PipeCount(), 0);
  EXPECT_EQ(log_, (Log{"top posted work ran", "bottom 5 SE_NO_ERROR", "delete bottom",
                       "top 5 SE_NO_ERROR", "delete top"}));
}

}  // namespace

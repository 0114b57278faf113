#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"

namespace {

using Log = std::vector<std::string>;

// The bottom of a chain whose output can be held back; it logs its closing.
class HoldingEnd : public TerminalDataPipe {
 public:
  HoldingEnd(ConnectionPool* pool, Log* log, std::string name)
      : TerminalDataPipe(pool), log_(log), name_(std::move(name)) {}
  bool HasPendingWrites() const override { return pending; }
  void SetState(DataPipe* caller, State state, const DataPipeError& error) override {
    if (state == kClosing && GetState() < kClosing) log_->push_back(name_ + " closing");
    TerminalDataPipe::SetState(caller, state, error);
  }
  bool pending = true;

 private:
  Log* log_;
  std::string name_;
};

// A released chain of two pipes on a pool driven by hand.
class PipeClosingTest : public ::testing::Test {
 protected:
  PipeClosingTest() : pool_("InProcPool", 0, false, 100) {}
  ~PipeClosingTest() override {
    for (int i = 0; i < 3; ++i) pool_.RunPostedFunctions();
  }

  HoldingEnd* Release(const std::string& name, bool graceful = true) {
    auto* top = new DataPipe(&pool_);
    auto* end = new HoldingEnd(&pool_, &log_, name);
    top->BindWithNext(end);
    top->SetGracefulClosing(graceful);
    top->DeletePipePtr();
    pool_.RunPostedFunctions();
    return end;
  }
  // One second's check; true when the chain of end has been closed.
  bool Check(HoldingEnd* end) {
    const size_t before = log_.size();
    pool_.ProcessClosingPipes();
    return log_.size() != before && log_.back().find("closing") != std::string::npos &&
           end != nullptr;
  }
  int ChecksUntilClosed(HoldingEnd* end, int drainAt = 0) {
    for (int check = 1; check <= 100; ++check) {
      if (check == drainAt) end->pending = false;
      if (Check(end)) return check;
    }
    return -1;
  }

  ConnectionPool pool_;
  Log log_;
};

TEST_F(PipeClosingTest, AChainWithNothingPendingClosesAtItsRelease) {
  HoldingEnd* end = new HoldingEnd(&pool_, &log_, "end");
  end->pending = false;
  auto* top = new DataPipe(&pool_);
  top->BindWithNext(end);
  top->DeletePipePtr();
  pool_.RunPostedFunctions();
  EXPECT_EQ(log_, Log{"end closing"});
  EXPECT_TRUE(pool_.ClosingList().empty());
}

TEST_F(PipeClosingTest, WithoutGracefulClosingAChainClosesAtOnce) {
  Release("end", false);
  EXPECT_EQ(log_, Log{"end closing"});
  EXPECT_TRUE(pool_.ClosingList().empty());
}

TEST_F(PipeClosingTest, AChainWaitsUntilItsOutputDrainsOrItsChecksRunOut) {
  struct Case {
    int64_t timeout;
    int drainAt;  // 0: never
    int closedAt;
  };
  const Case cases[] = {
      {30, 3, 3},              // drained within three seconds
      {20, 0, 20},             // stuck: the default time-out in checks
      {1, 0, 1},   {0, 0, 1},  // no time-out at all: closed at the first check
      {-5, 0, 1},
  };
  for (const Case& c : cases) {
    pool_.SetDefaultNetworkTimeout(c.timeout);
    log_.clear();
    HoldingEnd* end = Release("end");
    ASSERT_TRUE(log_.empty()) << c.timeout;
    ASSERT_EQ(pool_.ClosingList().size(), 1u);
    EXPECT_EQ(ChecksUntilClosed(end, c.drainAt), c.closedAt) << c.timeout << " " << c.drainAt;
    EXPECT_TRUE(pool_.ClosingList().empty());
    pool_.RunPostedFunctions();
  }
  EXPECT_EQ(pool_.PipeCount(), 0);
}

TEST_F(PipeClosingTest, AChainWhoseBottomFailedClosesAtTheNextCheck) {
  HoldingEnd* end = Release("end");
  end->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF));
  EXPECT_EQ(ChecksUntilClosed(end), 1);
}

TEST_F(PipeClosingTest, PauseClosesEveryWaitingChainTheLastFirst) {
  Release("first");
  Release("second");
  ASSERT_EQ(pool_.ClosingList().size(), 2u);
  pool_.Pause();
  EXPECT_TRUE(log_.empty());  // the network side pauses in its next pass
  pool_.RunPostedFunctions();
  EXPECT_EQ(log_, (Log{"second closing", "first closing"}));
  EXPECT_TRUE(pool_.ClosingList().empty());
  // A chain released while paused is closed at once.
  Release("third");
  EXPECT_EQ(log_.back(), "third closing");
  pool_.Resume();
}

}  // namespace

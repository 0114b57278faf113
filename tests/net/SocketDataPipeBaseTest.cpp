#include "net/SocketDataPipeBase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "net/util/SockAddr.h"

namespace {

constexpr uint32_t kSocketBaseLogMask = LogCategory::kNetwork | LogCategory::kDetail29;
constexpr int64_t kSocketBaseStart = 1000;

// A stack socket that takes up to `room` bytes per write (all when unset)
// and records what it was handed.
class StackPipe : public SocketDataPipeBase<StackPipe> {
 public:
  StackPipe(ConnectionPool* pool, const SockAddr& remote, const Quota::Links& links, WriteRule rule,
            bool incoming = false)
      : SocketDataPipeBase(pool, remote, TRANSPORT::uTP3, links, false, incoming, rule) {}
  ~StackPipe() override { CloseSocket(); }

  bool HasSocket() const { return open_; }
  size_t SocketWrite(const uint8_t* data, size_t length) {
    const size_t taken = std::min(length, room_);
    room_ -= taken;
    if (taken != 0) writes_.emplace_back(data, data + taken);
    return taken;
  }
  void CloseSocket() {
    if (open_) closes_++;
    open_ = false;
  }

  void OnPollEvents() override {}
  void SetPollEntry(pollfd*) override {}
  void ClearPollEntry() override {}

  bool open_ = true;
  size_t room_ = std::numeric_limits<size_t>::max();
  int closes_ = 0;
  std::vector<std::vector<uint8_t>> writes_;
};

// A pool driven by hand on the test's thread; the pipes are closed and
// deleted at the end.
class SocketDataPipeBaseTest : public ::testing::Test {
 protected:
  SocketDataPipeBaseTest() : pool_("tcp", 0, false, kSocketBaseStart) {}
  ~SocketDataPipeBaseTest() override {
    for (StackPipe* pipe : pipes_) {
      if (pipe->GetState() < DataPipe::kClosing) pipe->Close();
    }
    for (int i = 0; i < 4 && pool_.PipeCount() != 0; ++i) pool_.RunPostedFunctions();
  }

  StackPipe* Make(StackPipe::WriteRule rule, const Quota::Links& links = Quota::Links{}) {
    pipes_.push_back(new StackPipe(&pool_, SockAddr(), links, rule));
    return pipes_.back();
  }

  ConnectionPool pool_;
  std::vector<StackPipe*> pipes_;
};

TEST_F(SocketDataPipeBaseTest, WritesQueueAndGoOutAsTheirRulesSay) {
  // A TCP write past 131072 queued bytes writes out at once and answers 1.
  StackPipe* tcp = Make(StackPipe::WriteRule::kQueueFirst);
  std::vector<uint8_t> bytes(100000, 7);
  EXPECT_FALSE(tcp->Write(std::span<const uint8_t>(bytes)));
  EXPECT_TRUE(tcp->IsFlushRegistered());
  EXPECT_TRUE(tcp->writes_.empty());
  EXPECT_TRUE(tcp->Write(std::span<const uint8_t>(bytes)));
  EXPECT_EQ(tcp->writes_.size(), 1u) << "both copies sit in one 1 MiB block";
  EXPECT_EQ(tcp->writes_[0].size(), 200000u);
  EXPECT_FALSE(tcp->IsDataQueued());
  EXPECT_EQ(tcp->QueuedBytes(), 0u);
}

}  // namespace

#include "core/ConcurrentMergeController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/InProcPeerTunnel.h"
#include "../support/LogCapture.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerMessageConnectionCallback.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/FormatArgs.h"

namespace {

// Hears what its connections deliver: the queued first messages (as
// bencoded text, with the connection's label).
class ConcurrentMergeListener : public PeerMessageConnectionCallback {
 public:
  bool OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) override {
    const ByteVector bytes = Bencoding::Serialize(message.AsEntity());
    delivered.push_back(connection->GetLabel() + " " +
                        std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
  }
  std::vector<std::string> delivered;
};

class ConcurrentMergeControllerTest : public ::testing::Test {
 protected:
  ConcurrentMergeControllerTest() { TransferSettings::RegisterDefaults(*settings_); }

  std::shared_ptr<PeerMessageConnection> Connection(const std::string& label) {
    return std::make_shared<PeerMessageConnection>(nullptr, &listener_, label);
  }
  static BencEntity Message(const char* name) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", name);
    return message;
  }
  void SetMaxConcurrent(const char* value) {
    ASSERT_TRUE(settings_->SetValueFromText(TransferSettings::kMergeMaxConcurrent, value));
  }

  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
  ConcurrentMergeListener listener_;
};

TEST_F(ConcurrentMergeControllerTest, TheSixthMergeWaitsAndTheOldestQueuedOneStartsWhenOneEnds) {
  ConcurrentMergeController merges(settings_);
  std::vector<std::shared_ptr<PeerMessageConnection>> active;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(merges.CanStartMerge()) << i;
    active.push_back(Connection("active" + std::to_string(i)));
    merges.AddActive(active.back());
  }
  EXPECT_FALSE(merges.CanStartMerge());
  const auto sixth = Connection("sixth");
  const auto seventh = Connection("seventh");
  merges.Enqueue(Message("get_root").AsDict(), sixth);
  merges.Enqueue(Message("get_root").AsDict(), seventh);
  EXPECT_EQ(merges.GetQueueCount(), 2u);
  EXPECT_FALSE(merges.IsIdle());

  // The admission runs again for the delivered message: only the older
  // queued merge hears its first message.
  merges.FinishMerge(active[2]);
  EXPECT_EQ(merges.GetActiveCount(), 4u);
  EXPECT_EQ(listener_.delivered, std::vector<std::string>{"sixth d1:m8:get_roote"});
  EXPECT_EQ(merges.GetQueueCount(), 1u);

  // Finishing a merge the controller does not hold changes no count.
  merges.FinishMerge(Connection("stranger"));
  EXPECT_EQ(merges.GetActiveCount(), 4u);
  ASSERT_EQ(listener_.delivered.size(), 2u);
  EXPECT_EQ(listener_.delivered[1], "seventh d1:m8:get_roote");
  EXPECT_EQ(merges.GetQueueCount(), 0u);
}

TEST_F(ConcurrentMergeControllerTest, TheLimitIsReadUnsigned) {
  const struct {
    const char* value;
    bool admits;
  } cases[] = {{"0", false}, {"1", true}, {"-1", true}};
  for (const auto& c : cases) {
    SetMaxConcurrent(c.value);
    ConcurrentMergeController merges(settings_);
    EXPECT_EQ(merges.CanStartMerge(), c.admits) << c.value;
  }
}

TEST_F(ConcurrentMergeControllerTest, AnExclusiveMergeAdmitsNoOtherAndStartsNoQueuedOne) {
  ConcurrentMergeController merges(settings_);
  const auto first = Connection("first");
  const auto second = Connection("second");
  merges.AddActive(first);
  merges.AddActive(second);
  ASSERT_TRUE(merges.TryTakeExclusive(first));
  EXPECT_TRUE(merges.TryTakeExclusive(first));
  EXPECT_FALSE(merges.TryTakeExclusive(second));
  EXPECT_FALSE(merges.CanStartMerge());
  merges.Enqueue(Message("get_root").AsDict(), Connection("queued"));

  // Another merge ending while one is exclusive starts nothing.
  merges.FinishMerge(second);
  EXPECT_TRUE(listener_.delivered.empty());
  EXPECT_TRUE(merges.IsExclusive(first.get()));

  merges.FinishMerge(first);
  EXPECT_FALSE(merges.IsExclusive(first.get()));
  EXPECT_EQ(listener_.delivered, std::vector<std::string>{"queued d1:m8:get_roote"});
  EXPECT_TRUE(merges.TryTakeExclusive(second));
}

TEST_F(ConcurrentMergeControllerTest, AQueuedMessageIsKeptAsItsOwnCopy) {
  ConcurrentMergeController merges(settings_);
  SetMaxConcurrent("0");
  const auto queued = Connection("queued");
  {
    // A message whose strings view a packet buffer that goes away.
    std::string packet = "d4:hash4:abcd1:m8:get_roote";
    BencEntity message = BencEntity::Parse(packet.data(), packet.size());
    ASSERT_TRUE(message.IsDict());
    merges.Enqueue(message.AsDict(), queued);
    packet.assign(packet.size(), 'x');
  }
  SetMaxConcurrent("5");
  merges.StartNextQueued();
  EXPECT_EQ(listener_.delivered, std::vector<std::string>{"queued d4:hash4:abcd1:m8:get_roote"});
}

TEST_F(ConcurrentMergeControllerTest, ClosedConnectionsLeaveAtTheNextCheck) {
  LogCapture log(LogCategory::kMergeController);
  SetMaxConcurrent("1");
  ConcurrentMergeController merges(settings_);
  const auto active = Connection("active");
  const auto waiting = Connection("waiting");
  const auto closing = Connection("closing");
  merges.AddActive(active);
  merges.Enqueue(Message("get_root").AsDict(), closing);
  merges.Enqueue(Message("get_root").AsDict(), waiting);
  merges.CheckExpiredRequests();
  EXPECT_EQ(merges.GetQueueCount(), 2u);

  // The remote closes the first queued one: it leaves, and nothing starts
  // while the active merge runs.
  closing->CloseAndNotify();
  listener_.delivered.clear();
  merges.CheckExpiredRequests();
  EXPECT_EQ(merges.GetQueueCount(), 1u);
  EXPECT_TRUE(listener_.delivered.empty());
  std::string line;
  FormatString(line, "CheckExpiredRequests - request[%p] is closed",
               static_cast<const void*>(closing.get()));
  EXPECT_TRUE(log.Contains(line));

  // The active one closes: its leaving admits the waiting one.
  active->CloseAndNotify();
  listener_.delivered.clear();
  merges.CheckExpiredRequests();
  EXPECT_EQ(merges.GetActiveCount(), 0u);
  EXPECT_EQ(listener_.delivered, std::vector<std::string>{"waiting d1:m8:get_roote"});
}

TEST_F(ConcurrentMergeControllerTest, ClearClosesEveryConnectionAndForgetsTheExclusiveOne) {
  ConcurrentMergeController merges(settings_);
  const auto active = Connection("active");
  const auto queued = Connection("queued");
  merges.AddActive(active);
  merges.Enqueue(Message("get_root").AsDict(), queued);
  ASSERT_TRUE(merges.TryTakeExclusive(active));
  merges.HoldMessage(Message("files"));
  BencEntity info(BENC_DICT);
  merges.GetDebugInfo(info.AsDict());
  EXPECT_EQ(info.AsDict().GetInt("active_size", -1), 1);
  EXPECT_EQ(info.AsDict().GetInt("queue_size", -1), 1);
  std::string address;
  FormatString(address, "%p", static_cast<const void*>(active.get()));
  EXPECT_EQ(info.AsDict().GetString("exclusive_merge_connection"), address);

  merges.Clear();
  EXPECT_TRUE(merges.IsIdle());
  EXPECT_FALSE(merges.IsHolding());
  EXPECT_EQ(active->GetCallback(), nullptr);
  EXPECT_EQ(queued->GetCallback(), nullptr);
  EXPECT_FALSE(merges.SendHeldMessage());
  // A closed connection delivers nothing afterwards.
  EXPECT_TRUE(listener_.delivered.empty());
}

PeerID ConcurrentMergePeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x4D};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// The exclusive merge's held response reaches the peer only when released.
class ConcurrentMergeHeldTest : public ::testing::Test, protected InProcPeerTunnel {
 protected:
  ConcurrentMergeHeldTest() : InProcPeerTunnel(ConcurrentMergePeerId(1), ConcurrentMergePeerId(2)) {
    TransferSettings::RegisterDefaults(*settings_);
    peer_ =
        std::make_shared<SyncPeer>(nullptr, remote_, &transfer_, SyncPeer::kStoredPeer, nullptr);
  }
  ~ConcurrentMergeHeldTest() override {
    if (farEnd_ != nullptr) farEnd_->Close();
    peer_->Detach();
  }

  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
  InProcTunnelTransfer transfer_{this};
  std::shared_ptr<SyncPeer> peer_;
  ConcurrentMergeListener far_;
  std::shared_ptr<PeerMessageConnection> farEnd_;
};

TEST_F(ConcurrentMergeHeldTest, TheHeldMessageIsSentOnceWhenReleased) {
  ConcurrentMergeController merges(settings_);
  ConcurrentMergeListener near;
  auto connection = std::make_shared<PeerMessageConnection>(peer_, &near, "merge");
  bool up = false;
  ASSERT_TRUE(connection->Connect([&](PeerMessageConnection*) { up = true; }));
  ASSERT_TRUE(Until([&] { return up && incomingSocket_ != nullptr; }));
  farEnd_ = std::make_shared<PeerMessageConnection>(nullptr, &far_, "far end");
  farEnd_->AttachIncoming(std::move(incomingSocket_));
  merges.AddActive(connection);

  // Nothing is sent while no message is held.
  EXPECT_FALSE(merges.SendHeldMessage());
  ASSERT_TRUE(merges.TryTakeExclusive(connection));
  BencEntity response(BENC_DICT);
  response.AsDict().InsertString("m", "files");
  merges.HoldMessage(std::move(response));
  EXPECT_TRUE(merges.IsHolding());
  EXPECT_TRUE(merges.SendHeldMessage());
  EXPECT_FALSE(merges.SendHeldMessage());
  ASSERT_TRUE(Until([&] { return !far_.delivered.empty(); }));
  EXPECT_EQ(far_.delivered, std::vector<std::string>{"far end d1:m5:filese"});
  merges.FinishMerge(connection);
  connection->Close();
}

}  // namespace

#include "torrent/RequestIssuer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"

namespace {

constexpr uint64_t kMiB = 0x100000;

// A source that answers what its function says and counts the asks.
class ScriptedRequestSource : public RequestSource {
 public:
  explicit ScriptedRequestSource(std::function<IssueResult()> answer)
      : answer_(std::move(answer)) {}
  IssueResult IssueRequests() override {
    ++asks;
    return answer_();
  }
  int asks = 0;

 private:
  std::function<IssueResult()> answer_;
};

RequestSource::IssueResult Queued(uint64_t bytes, uint8_t flags = 0) {
  return {flags, bytes};
}

// Fills whatever room the issuer's window has, as bytes already sent.
ScriptedRequestSource RoomFiller(const std::shared_ptr<RequestIssuer>& issuer) {
  return ScriptedRequestSource([issuer] {
    return RequestSource::IssueResult{RequestSource::kSent,
                                      issuer->GetWindow() - issuer->GetTotalBytes()};
  });
}

TEST(RequestIssuerTest, ASourceThatKeepsIssuingFillsTheWindowByItself) {
  auto issuer = std::make_shared<RequestIssuer>();
  ScriptedRequestSource source([] { return Queued(262144); });
  issuer->AddSource(&source);
  EXPECT_EQ(source.asks, 4);
  EXPECT_TRUE(issuer->LimitReached());
  EXPECT_EQ(issuer->QueuedBytes(), kMiB);
  EXPECT_EQ(issuer->FindSource(&source)->queued, kMiB);

  // Already active: no pump.
  issuer->AddSource(&source);
  EXPECT_EQ(source.asks, 4);
  // A cancelled read frees room and the source is asked again at once.
  issuer->OnQueuedBytesDone(&source, 262144);
  EXPECT_EQ(source.asks, 5);
  // Sending turns queued bytes into bytes in flight; the total stays.
  issuer->OnQueuedBytesSent(&source, 262144, 262144);
  EXPECT_EQ(issuer->QueuedBytes(), 3 * 262144u);
  EXPECT_EQ(issuer->InFlightBytes(), 262144u);
  EXPECT_EQ(issuer->GetTotalBytes(), kMiB);
  EXPECT_EQ(source.asks, 5);
}

TEST(RequestIssuerTest, TheRotationMovesOnOnlyWhenASourceIsDone) {
  auto issuer = std::make_shared<RequestIssuer>();
  int firstBudget = 2;
  ScriptedRequestSource first([&] {
    return --firstBudget > 0 ? Queued(1000) : Queued(1000, RequestSource::kDone);
  });
  ScriptedRequestSource empty([] { return Queued(0, RequestSource::kDone); });
  issuer->AddSource(&first);
  EXPECT_EQ(first.asks, 2);
  EXPECT_EQ(issuer->ActiveSourceCount(), 0u);
  EXPECT_TRUE(issuer->FindSource(&first)->inactive);
  issuer->AddSource(&empty);
  EXPECT_EQ(empty.asks, 1);
  EXPECT_FALSE(issuer->LimitReached());

  // Added again, a done source is back in the rotation and asked.
  issuer->AddSource(&empty);
  EXPECT_EQ(empty.asks, 2);

  // Removing a source takes its queued bytes off and pumps the others.
  ScriptedRequestSource big([] { return Queued(kMiB - 3000); });
  ScriptedRequestSource waiting([] { return Queued(500, RequestSource::kDone); });
  issuer->RemoveSource(&first);
  EXPECT_EQ(issuer->QueuedBytes(), 0u);
  issuer->AddSource(&big);
  issuer->AddSource(&waiting);
  EXPECT_TRUE(issuer->LimitReached());
  const int waitingAsks = waiting.asks;
  issuer->RemoveSource(&big);
  EXPECT_EQ(issuer->FindSource(&big), nullptr);
  // What is left is what the waiting source issued when asked.
  EXPECT_EQ(waiting.asks, waitingAsks + 1);
  EXPECT_EQ(issuer->QueuedBytes(), 500u);
  // Unknown sources change nothing.
  issuer->RemoveSource(&big);
  issuer->OnQueuedBytesDone(&big, 100);
  EXPECT_EQ(issuer->QueuedBytes(), 500u);
}

TEST(RequestIssuerTest, AWindowDrainedFullGrowsByAMebibyteUpToItsMaximum) {
  auto issuer = std::make_shared<RequestIssuer>();
  issuer->SetMaxWindow(3 * kMiB);
  ScriptedRequestSource source = RoomFiller(issuer);
  issuer->AddSource(&source);
  ASSERT_EQ(issuer->InFlightBytes(), kMiB);
  ASSERT_TRUE(issuer->LimitReached());

  // The whole window written out: 2 MiB, and the source fills it again.
  issuer->OnBytesReleased(kMiB);
  EXPECT_EQ(issuer->GetWindow(), 2 * kMiB);
  EXPECT_EQ(issuer->InFlightBytes(), 2 * kMiB);
  issuer->OnBytesReleased(2 * kMiB);
  EXPECT_EQ(issuer->GetWindow(), 3 * kMiB);
  issuer->OnBytesReleased(3 * kMiB);
  EXPECT_EQ(issuer->GetWindow(), 3 * kMiB);
}

TEST(RequestIssuerTest, ReleasesThatLeaveAMebibyteInFlightDoNotGrowTheWindow) {
  auto issuer = std::make_shared<RequestIssuer>();
  ScriptedRequestSource burst([] {
    return RequestSource::IssueResult{RequestSource::kSent | RequestSource::kDone,
                                      kMiB + kMiB / 2};
  });
  issuer->AddSource(&burst);
  issuer->OnBytesReleased(kMiB / 2);
  EXPECT_EQ(issuer->InFlightBytes(), kMiB);
  EXPECT_EQ(issuer->GetWindow(), kMiB);
  issuer->OnBytesReleased(1);
  EXPECT_EQ(issuer->GetWindow(), 2 * kMiB);
}

TEST(RequestIssuerTest, AWindowAtItsMaximumIsReportedSlowOnce) {
  std::shared_ptr<SyncPeer> peer =
      SyncPeer::Create(nullptr, PeerID::NewRandom(), nullptr, SyncPeer::kStoredPeer, nullptr);
  auto issuer = std::make_shared<RequestIssuer>(peer.get());
  ScriptedRequestSource source = RoomFiller(issuer);
  issuer->AddSource(&source);
  LogCapture log(0x1);
  issuer->OnBytesReleased(kMiB);
  ASSERT_EQ(issuer->GetWindow(), 2 * kMiB);
  // Lowered below the window by the owner: no growth, one slow line.
  issuer->SetMaxWindow(kMiB);
  for (int i = 0; i < 3; ++i) issuer->OnBytesReleased(2 * kMiB);
  EXPECT_EQ(issuer->GetWindow(), 2 * kMiB);
  EXPECT_EQ(log.CountContaining("SLOW: RequestIssuer reached max request limit"), 1u);
  EXPECT_EQ(log.CountContaining(peer->LogPrefix() + "SLOW"), 1u);
}

// Releases from network threads while the core thread is busy are drained
// once, for their sum, when it comes round.
TEST(RequestIssuerTest, ReleasesFromOtherThreadsAreDrainedOnceForTheirSum) {
  RunningMessageThread core;
  auto issuer = std::make_shared<RequestIssuer>();
  ScriptedRequestSource source = RoomFiller(issuer);
  ASSERT_TRUE(core.RunAndWait([&] { issuer->AddSource(&source); }));
  ASSERT_EQ(source.asks, 1);
  ASSERT_TRUE(core.RunAndWait([&] {
    // The drain cannot run before this function returns.
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
      senders.emplace_back([&] { issuer->OnBytesReleasedAnyThread(100); });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(issuer->ReleasedBytesPending(), 300u);
    EXPECT_EQ(issuer->InFlightBytes(), kMiB);
  }));
  ASSERT_TRUE(core.RunAndWait([] {}));
  EXPECT_EQ(issuer->ReleasedBytesPending(), 0u);
  // One drain, one pump, one ask; the drained window had grown to 2 MiB.
  EXPECT_EQ(source.asks, 2);
  EXPECT_EQ(issuer->InFlightBytes(), 2 * kMiB);
}

}  // namespace

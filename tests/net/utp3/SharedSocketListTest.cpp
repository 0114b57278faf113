#include "net/utp3/SharedSocketList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/LogCapture.h"

namespace {

struct SocketListFakeSocket {
  bool listening = false;
  bool IsListening() const { return listening; }
};

using SocketListUnderTest = Utp3::SharedSocketList<SocketListFakeSocket>;

TEST(SharedSocketListTest, GraceSleepsFollowTheRamp) {
  EXPECT_EQ(Utp3::SharedSocketListSleepUs(0), 1658);
  // Step 15 takes t(49) = 9500.
  EXPECT_EQ(Utp3::SharedSocketListSleepUs(15), 1000 + 9500 * 49500 / 10000);
  EXPECT_EQ(Utp3::SharedSocketListSleepUs(30), 99267);
  EXPECT_EQ(Utp3::SharedSocketListSleepUs(1000), 99267);
}

TEST(SharedSocketListTest, ListeningSocketsStandFirstAndRemovalKeepsTheRest) {
  SocketListUnderTest list;
  auto a = std::make_shared<SocketListFakeSocket>();
  auto listener = std::make_shared<SocketListFakeSocket>(SocketListFakeSocket{true});
  auto b = std::make_shared<SocketListFakeSocket>();
  list.Add(a);
  list.Add(listener);
  list.Add(b);
  ASSERT_EQ(list.Master().size(), 3u);
  EXPECT_EQ(list.Master()[0], listener);
  SocketListFakeSocket stranger;
  list.Remove(&stranger);
  EXPECT_EQ(list.Master().size(), 3u);
  EXPECT_EQ(list.GraveyardSize(), 0u);
  list.Remove(a.get());
  EXPECT_EQ(list.Master().size(), 2u);
  EXPECT_EQ(list.GraveyardSize(), 1u);
}

TEST(SharedSocketListTest, ALoneListeningSocketIsPublished) {
  SocketListUnderTest list;
  list.Add(std::make_shared<SocketListFakeSocket>(SocketListFakeSocket{true}));
  EXPECT_TRUE(list.NeedsPublish());
  list.Publish(nullptr);
  EXPECT_EQ(list.Version(), 1u);
  EXPECT_TRUE(list.HasNoActiveSocket());
}

TEST(SharedSocketListTest, PublishWithoutReadersFreesTheRemovedAtOnce) {
  SocketListUnderTest list;
  auto socket = std::make_shared<SocketListFakeSocket>();
  std::weak_ptr<SocketListFakeSocket> watch = socket;
  list.Add(std::move(socket));
  list.Publish(nullptr);
  EXPECT_EQ(list.Version(), 1u);
  list.Remove(watch.lock().get());
  EXPECT_TRUE(list.NeedsPublish());
  list.Publish(nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(list.NeedsPublish());
}

TEST(SharedSocketListTest, RemovedSocketLivesUntilEveryReaderRefreshed) {
  SocketListUnderTest list;
  SocketListUnderTest::User* user = list.Register();
  ASSERT_NE(user, nullptr);
  // Registered before any publication: behind until its first refresh.
  EXPECT_FALSE(list.AllCaughtUp(list.Version()));
  auto socket = std::make_shared<SocketListFakeSocket>();
  std::weak_ptr<SocketListFakeSocket> watch = socket;
  list.Add(std::move(socket));
  std::atomic<bool> stop{false};
  std::atomic<int> refreshes{0};
  std::thread reader([&] {
    while (!stop) {
      list.Refresh(*user, list.Version());
      ++refreshes;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int wakes = 0;
  list.Publish([&] { ++wakes; });
  EXPECT_GE(wakes, 1);
  EXPECT_TRUE(list.AllCaughtUp(list.Version()) || list.Version() == 1);
  list.Remove(watch.lock().get());
  list.Add(std::make_shared<SocketListFakeSocket>());
  list.Publish(nullptr);
  // Publish returned after the grace period: the reader has moved on.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(user->seen.load(), list.Version());
  stop = true;
  reader.join();
  EXPECT_GT(refreshes.load(), 0);
}

TEST(SharedSocketListTest, RefreshWaitsForASocketThatIsNotListeningOrStop) {
  SocketListUnderTest list;
  SocketListUnderTest::User* user = list.Register();
  ASSERT_NE(user, nullptr);
  std::atomic<bool> refreshed{false};
  std::thread reader([&] {
    list.Refresh(*user, list.Version());
    refreshed = true;
  });
  list.Add(std::make_shared<SocketListFakeSocket>(SocketListFakeSocket{true}));
  list.Publish(nullptr);
  EXPECT_FALSE(refreshed);
  EXPECT_TRUE(list.HasNoActiveSocket());
  list.Add(std::make_shared<SocketListFakeSocket>());
  list.Publish(nullptr);
  reader.join();
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(user->sockets.size(), 2u);

  SocketListUnderTest empty;
  SocketListUnderTest::User* waiting = empty.Register();
  std::thread stopped([&] { empty.Refresh(*waiting, empty.Version()); });
  empty.Stop();
  stopped.join();
  EXPECT_TRUE(waiting->sockets.empty());
}

TEST(SharedSocketListTest, TwentyUsersAtMost) {
  LogCapture log(0xFFFFFFFFu);
  SocketListUnderTest list;
  for (size_t i = 0; i < SocketListUnderTest::kUsers; ++i) EXPECT_NE(list.Register(), nullptr);
  EXPECT_EQ(list.Register(), nullptr);
  EXPECT_TRUE(log.Contains("Too many users for this SharedSocketList instance"));
}

}  // namespace

#include "core/SyncManager.h"

#include <gtest/gtest.h>

#include "api/ListenerList.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"

namespace {

class ShutdownListener final : public SyncCoreListener {
 public:
  void OnShutdown() override {
    seenManager = SyncManager::Instance();
    ++calls;
  }
  SyncManager* seenManager = nullptr;
  int calls = 0;
};

TEST(SyncManager, CreateRegistersTheManagerAndDestroyTellsTheListenersAndEmptiesTheList) {
  ASSERT_EQ(SyncManager::Instance(), nullptr);
  SyncManager* manager = SyncManager::Create();
  EXPECT_EQ(SyncManager::Instance(), manager);
  ASSERT_NE(manager->GetRunContext(), nullptr);
  EXPECT_NE(manager->GetRunContext()->settings, nullptr);
  EXPECT_TRUE(ListenerList::Core().Contains(manager));
  EXPECT_EQ(ListenerList::Core().GetEntries().front().GetName(), "SyncManager");

  ShutdownListener listener;
  ASSERT_TRUE(ListenerList::Entry(&listener, "ShutdownListener").Register());
  SyncManager::Destroy();
  EXPECT_EQ(listener.calls, 1);
  // The listeners hear of the shutdown while the manager still exists.
  EXPECT_EQ(listener.seenManager, manager);
  EXPECT_EQ(SyncManager::Instance(), nullptr);
  EXPECT_TRUE(ListenerList::Core().GetEntries().empty());
  SyncManager::Destroy();
}

TEST(SyncManagerDeathTest, ASecondCreateIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SyncManager::Create();
        SyncManager::Create();
      },
      "");
}

}  // namespace

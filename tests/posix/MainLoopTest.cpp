#include "posix/MainLoop.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/MainLoopCommand.h"
#include "core/SyncManager.h"
#include "util/ExitStatus.h"

namespace {

// The queue lives for the whole process, as in the agent: one test drives it.
TEST(MainLoop, AQuitFromAnotherThreadEndsTheLoopOnceDestroysTheCoreAndGivesItsCode) {
  EXPECT_FALSE(PostMainLoopMessage(kMsgCommand, kCmdQuit, nullptr)) << "no queue yet";
  CreateMainLoopQueue();
  SyncManager::Create();
  std::thread quitter([] {
    PostQuitCommand(7, "", 0);
    // Found with the shutting-down flag set: no second end of the loop.
    PostMainLoopCommand(kCmdQuit, nullptr);
    PostMainLoopMessage(kMsgQuitRequest, 0, nullptr);
  });
  EXPECT_EQ(RunMainLoop(), 7);
  quitter.join();
  EXPECT_EQ(SyncManager::Instance(), nullptr);
  EXPECT_FALSE(IsShuttingDown());
  SetExitStatus(0, "", 0);
}

}  // namespace

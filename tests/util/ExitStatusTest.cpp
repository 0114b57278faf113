#include "util/ExitStatus.h"

#include <gtest/gtest.h>

#include <string>

#include "util/posix/ExitThroughShell.h"

namespace {

class ExitStatusTest : public testing::Test {
 protected:
  void TearDown() override {
    SetExitStatus(0, "", 0);
    SetQuitCommandPoster(nullptr);
  }
};

TEST_F(ExitStatusTest, KeepsTheValuesOfTheLastQuit) {
  EXPECT_EQ(GetExitCode(), 0);
  EXPECT_EQ(GetExitReason(), "");
  EXPECT_EQ(GetExitFlag(), 0);
  SetExitStatus(3, "disk is full", 7);
  EXPECT_EQ(GetExitCode(), 3);
  EXPECT_EQ(GetExitReason(), "disk is full");
  EXPECT_EQ(GetExitFlag(), 7);
  SetExitStatus(4, GetExitReason(), 1);
  EXPECT_EQ(GetExitCode(), 4);
  EXPECT_EQ(GetExitReason(), "disk is full");
  EXPECT_EQ(GetExitFlag(), 1);
}

int postedQuits = 0;
int codeSeenByPoster = -1;

TEST_F(ExitStatusTest, QuitRequestStoresTheStatusBeforePostingTheQuit) {
  PostQuitCommand(2, "before the poster", 0);  // no main loop yet: stored only
  EXPECT_EQ(GetExitReason(), "before the poster");

  postedQuits = 0;
  SetQuitCommandPoster([] {
    ++postedQuits;
    codeSeenByPoster = GetExitCode();
  });
  PostQuitCommand(9, "stop", 1);
  EXPECT_EQ(postedQuits, 1);
  EXPECT_EQ(codeSeenByPoster, 9);
}

// The main loop of this test ends as soon as the quit is posted: it reports
// the status and leaves through the shell, as the agent's shutdown does.
void EndMainLoop() {
  ExitThroughShell(ReportExitStatus("2449", "4.1.1.2449"));
}

struct QuitCase {
  int code;
  const char* reason;
  int exitCode;
  const char* standardError;  // a pattern for all of it
};

const QuitCase kQuitCases[] = {
    {3, "Cannot open the storage folder", 3,
     "^\\*\\*\\*\\* ERROR \\*\\*\\*\\*\n\\*\\*\\*\\* Cannot open the storage "
     "folder\n2449\n4.1.1.2449\n$"},
    {0, "", 0, "^$"},
    {5, "", 5, "^$"},
    {-1, "bad", 255, "^\\*\\*\\*\\* ERROR \\*\\*\\*\\*\n\\*\\*\\*\\* bad\n2449\n4.1.1.2449\n$"},
};

TEST(ExitStatusDeathTest, QuitWithAReasonWritesTheErrorBlockAndEndsWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const QuitCase& quit : kQuitCases) {
    SCOPED_TRACE(quit.reason);
    EXPECT_EXIT(
        {
          SetQuitCommandPoster(EndMainLoop);
          PostQuitCommand(quit.code, quit.reason, 0);
        },
        testing::ExitedWithCode(quit.exitCode), quit.standardError);
  }
}

}  // namespace

#include "util/posix/ThreadName.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace {

std::string NameOfCallingThread() {
  char name[kMaxThreadNameLength + 1] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(ThreadName, NamesTheCallingThreadWithUpToFifteenCharacters) {
  std::string shortName;
  std::string longestName;
  std::thread thread([&] {
    SetThreadName("mt");
    shortName = NameOfCallingThread();
    SetThreadName("ackStatsThread1");
    longestName = NameOfCallingThread();
  });
  thread.join();
  EXPECT_EQ(shortName, "mt");
  EXPECT_EQ(longestName, "ackStatsThread1");
}

TEST(ThreadNameDeathTest, LongerNameStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(SetThreadName("ackStatsThread16"), "");
}

}  // namespace

#include "fs/FileChangeStamp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

FileChangeStamp Stamp(timespec mtime, timespec ctime) {
  FileChangeStamp stamp;
  stamp.size = 10;
  stamp.id = {2049, 77};
  stamp.mtime = mtime;
  stamp.ctime = ctime;
  return stamp;
}

// Any field tells a change, an identity only where both stamps have one.
TEST(FileChangeStampTest, AnyFieldTellsAChange) {
  const FileChangeStamp base = Stamp({100, 5}, {200, 7});
  FileChangeStamp other = base;
  EXPECT_TRUE(other.IsSameAs(base));
  std::vector<FileChangeStamp> changed(5, base);
  changed[0].size = 11;
  changed[1].id.id_low = 78;
  changed[2].mtime.tv_nsec = 6;
  changed[3].ctime.tv_nsec = 8;
  changed[4].ctime.tv_sec = 201;
  for (const FileChangeStamp& stamp : changed) {
    EXPECT_FALSE(stamp.IsSameAs(base)) << stamp.ToString();
  }
  other.id = SyncFileId();
  EXPECT_TRUE(other.IsSameAs(base));
  EXPECT_EQ(base.ToString(), "s:10 m:100.000000005 c:200.000000007 id:2049:77");
}

// A change from start to end can look like the last one only where both
// times are whole seconds and the last change lies in a second of that span:
// the inode change time where there is one, else the modification time.
TEST(FileChangeStampTest, WholeSecondsHideAChangeInTheSecondOfTheLastOne) {
  const struct {
    const char* name;
    FileChangeStamp stamp;
    timespec start, end;
    bool hides;
    time_t nextSecond;
  } cases[] = {
      {"nanoseconds, changed in the start's second",
       Stamp({50, 0}, {100, 501}),
       {100, 400},
       {100, 900},
       false,
       101},
      {"whole seconds, an earlier second", Stamp({50, 0}, {99, 0}), {100, 1}, {100, 2}, false, 100},
      {"whole seconds, the start's second",
       Stamp({50, 0}, {100, 0}),
       {100, 900},
       {100, 950},
       true,
       101},
      {"whole seconds, the end's second",
       Stamp({50, 0}, {101, 0}),
       {100, 900},
       {101, 5},
       true,
       102},
      {"whole seconds, later than the end: another clock",
       Stamp({50, 0}, {105, 0}),
       {100, 1},
       {101, 0},
       false,
       106},
      {"no inode change time: the modification time",
       Stamp({100, 0}, {-1, 0}),
       {100, 3},
       {100, 4},
       true,
       101},
      {"a future modification time with an earlier change time",
       Stamp({900, 0}, {99, 0}),
       {100, 0},
       {100, 1},
       false,
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.stamp.MayHideChangesBetween(c.start, c.end), c.hides);
    const timespec next = c.stamp.GetSecondAfterLastChange();
    EXPECT_EQ(next.tv_sec, c.nextSecond);
    EXPECT_EQ(next.tv_nsec, 0);
  }
}

}  // namespace

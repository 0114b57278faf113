#include "fs/DiskStampIndex.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

FileChangeStamp LocalStamp() {
  FileChangeStamp stamp;
  stamp.size = 1000000;
  stamp.id = {65024, 4711};
  stamp.mtime = {1700000000, 0};
  stamp.ctime = {1700000005, 123456789};
  return stamp;
}

// A recorded stamp answers kSame for itself and kChanged for any field that
// moved, among them the identity a rename onto the file brings and the
// change time a rewrite leaves when its times are set back.
TEST(DiskStampIndexTest, AnyFieldOfTheRecordedStampTellsAChange) {
  const struct {
    const char* name;
    std::function<void(FileChangeStamp&)> change;
  } cases[] = {
      {"another inode: renamed onto", [](FileChangeStamp& s) { s.id.id_low = 4712; }},
      {"another device", [](FileChangeStamp& s) { s.id.id_high = 2049; }},
      {"size", [](FileChangeStamp& s) { s.size += 1; }},
      {"modification nanoseconds", [](FileChangeStamp& s) { s.mtime.tv_nsec = 1; }},
      {"modification second", [](FileChangeStamp& s) { s.mtime.tv_sec += 1; }},
      {"change time nanoseconds", [](FileChangeStamp& s) { s.ctime.tv_nsec += 1; }},
      {"change time second", [](FileChangeStamp& s) { s.ctime.tv_sec += 1; }},
  };
  DiskStampIndex index;
  index.Record(7, LocalStamp());
  EXPECT_EQ(index.Check(7, LocalStamp()), DiskStampIndex::Verdict::kSame);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FileChangeStamp other = LocalStamp();
    test.change(other);
    EXPECT_EQ(index.Check(7, other), DiskStampIndex::Verdict::kChanged);
  }
  EXPECT_EQ(index.Check(8, LocalStamp()), DiskStampIndex::Verdict::kUnknown)
      << "another entry's stamp says nothing of this one";
}

// Storages without an identity or an inode change time give stamps that
// cannot tell a replaced file: they are neither kept nor compared.
TEST(DiskStampIndexTest, StampsThatTellNothingAreNotKept) {
  FileChangeStamp noId = LocalStamp();
  noId.id = SyncFileId();
  FileChangeStamp noCtime = LocalStamp();
  noCtime.ctime = {-1, 0};
  DiskStampIndex index;
  index.Record(1, LocalStamp());
  index.Record(1, noId);
  EXPECT_EQ(index.Size(), 0u) << "an untelling stamp forgets the old one";
  EXPECT_EQ(index.Check(1, LocalStamp()), DiskStampIndex::Verdict::kUnknown);
  index.Record(2, LocalStamp());
  EXPECT_EQ(index.Check(2, noCtime), DiskStampIndex::Verdict::kUnknown);
  index.Record(2, noCtime);
  EXPECT_EQ(index.Size(), 0u);
}

TEST(DiskStampIndexTest, ARecordIsReplacedOrForgotten) {
  DiskStampIndex index;
  FileChangeStamp renamed = LocalStamp();
  renamed.id.id_low = 9;
  index.Record(3, LocalStamp());
  index.Record(3, renamed);
  EXPECT_EQ(index.Size(), 1u);
  EXPECT_EQ(index.Check(3, renamed), DiskStampIndex::Verdict::kSame);
  EXPECT_EQ(index.Check(3, LocalStamp()), DiskStampIndex::Verdict::kChanged);
  index.Forget(3);
  index.Forget(4);
  EXPECT_EQ(index.Size(), 0u);
  EXPECT_EQ(index.Check(3, renamed), DiskStampIndex::Verdict::kUnknown);
  // After a move of the agent's own the next stamp is taken as it comes.
  index.TakeNext(3);
  EXPECT_EQ(index.Check(3, renamed), DiskStampIndex::Verdict::kToTake);
  EXPECT_EQ(index.Check(3, LocalStamp()), DiskStampIndex::Verdict::kToTake);
  index.Record(3, LocalStamp());
  EXPECT_EQ(index.Check(3, LocalStamp()), DiskStampIndex::Verdict::kSame);
}

}  // namespace

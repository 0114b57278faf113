#include "fs/DiskStampIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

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

// A whole save keeps a recorded stamp bound to the entry's version; taken
// back beside that version it answers as before the stop, beside any other
// (the entry's row older or newer than the saved stamps) it vouches for no
// stamp. Nothing is kept where nothing or "take the next" is recorded.
TEST(DiskStampIndexTest, ASavedStampIsTakenBackOnlyBesideItsVersion) {
  const uint64_t version = DiskStampIndex::VersionDigest(
      reinterpret_cast<const uint8_t*>("01234567890123456789"), 20, 1000000, 1700000000);
  const uint64_t otherHash = DiskStampIndex::VersionDigest(
      reinterpret_cast<const uint8_t*>("01234567890123456788"), 20, 1000000, 1700000000);
  const uint64_t otherTime = DiskStampIndex::VersionDigest(
      reinterpret_cast<const uint8_t*>("01234567890123456789"), 20, 1000000, 1700000001);
  EXPECT_NE(version, otherHash);
  EXPECT_NE(version, otherTime);
  DiskStampIndex before;
  before.Record(7, LocalStamp());
  before.TakeNext(8);
  EXPECT_FALSE(before.ToSave(8, version).has_value()) << "take the next stamp";
  EXPECT_FALSE(before.ToSave(9, version).has_value()) << "nothing recorded";
  const std::optional<uint64_t> saved = before.ToSave(7, version);
  ASSERT_TRUE(saved.has_value());

  FileChangeStamp moved = LocalStamp();
  moved.ctime.tv_nsec += 1;
  DiskStampIndex after;
  after.Restore(7, *saved, version);
  EXPECT_EQ(after.Check(7, LocalStamp()), DiskStampIndex::Verdict::kSame);
  EXPECT_EQ(after.Check(7, moved), DiskStampIndex::Verdict::kChanged);
  EXPECT_EQ(after.ToSave(7, version), saved) << "kept again by the next save";
  for (const uint64_t other : {otherHash, otherTime}) {
    DiskStampIndex stale;
    stale.Restore(7, *saved, other);
    EXPECT_EQ(stale.Check(7, LocalStamp()), DiskStampIndex::Verdict::kChanged);
  }
  // A saved value that unbinds to the mark of "take the next stamp" is
  // still a stamp's digest.
  DiskStampIndex zero;
  zero.Restore(7, version, version);
  EXPECT_EQ(zero.Check(7, LocalStamp()), DiskStampIndex::Verdict::kChanged);
}

// Where times are whole seconds, a stamp taken in the second of the file's
// last change may hide a later change in that second: it serves this run
// but is not saved. Finer times, or a stamp taken after that second, are.
TEST(DiskStampIndexTest, AWholeSecondStampTakenInItsChangeSecondIsNotSaved) {
  FileChangeStamp whole = LocalStamp();
  whole.ctime.tv_nsec = 0;
  const struct {
    const char* name;
    FileChangeStamp stamp;
    timespec recordedAt;
    bool saved;
  } cases[] = {
      {"whole seconds, in the change's second", whole, {1700000005, 900000000}, false},
      {"whole seconds, a clock behind the change", whole, {1700000004, 0}, false},
      {"whole seconds, the second after", whole, {1700000006, 0}, true},
      {"nanoseconds, in the change's second", LocalStamp(), {1700000005, 900000000}, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    DiskStampIndex index;
    index.Record(1, test.stamp, test.recordedAt);
    EXPECT_EQ(index.Check(1, test.stamp), DiskStampIndex::Verdict::kSame);
    EXPECT_EQ(index.ToSave(1, 5).has_value(), test.saved);
  }
}

}  // namespace

// One mutex file's record: its identifier, its saved form and the checks of
// its file on a local disk.
#include "fs/MutexRecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/MutexTestBridge.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

// Eight different bytes, so a value stored in the wrong byte order cannot match by chance.
constexpr uint64_t kInstance = 0x1122334455667788;

// n bytes counting up from first.
ByteVector Counting(size_t n, uint8_t first = 0xA0) {
  ByteVector bytes;
  for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
  return bytes;
}

// Low byte first: 7 gives 07 and seven zero bytes. A negative version converts to its two's
// complement, so -2 gives FE and seven FF bytes.
ByteVector LittleEndian(uint64_t value) {
  ByteVector bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

// The first vector is taken by value, so the caller's prefix can be used again for other versions.
ByteVector Concat(ByteVector a, const ByteVector& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Text(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string SavedForm(const MutexRecord& record) {
  BencStreamWriter writer;
  record.Serialize(writer);
  const ByteVector bytes = writer.TakeBuffer();
  return Text(bytes);
}

TEST(MutexRecordIdentifierTest, IdentifiersFromShareIdInstanceAndClusterVersion) {
  const ByteVector v = LittleEndian(kInstance);
  const ByteVector c = LittleEndian(7);
  struct Case {
    const char* name;
    size_t shareLength;
    uint64_t instance;
    std::optional<int64_t> cver;
    ByteVector jmutex;
    ByteVector pmutex;
  };
  // The identifier is share, instance, version, with a limit of 64 bytes: 32 + 8 + 8 is 48. Adding
  // 8 bytes to a 60-byte share would give 68, so they are left off, and a 70-byte share does not
  // fit by itself. The derived record drops the last 8 bytes whatever they are: 48 becomes 40, 16
  // becomes 8, 60 becomes 52.
  const Case cases[] = {
      {"32-byte share, V and C", 32, kInstance, 7, Concat(Concat(Counting(32), v), c),
       Concat(Counting(32), v)},
      {"16-byte share alone", 16, 0, std::nullopt, Counting(16), Counting(8)},
      {"60-byte share leaves no room for V, nor C", 60, kInstance, 7, Counting(60), Counting(52)},
      {"70-byte share is left out", 70, kInstance, 7, Concat(v, c), v},
      {"no share, V and C", 0, kInstance, 7, Concat(v, c), v},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jmutex = MutexRecord::CreateJmutex("/f/.sync/ID", Counting(c.shareLength),
                                                  c.instance, c.cver, false, false);
    const auto pmutex = MutexRecord::DerivePmutex(*jmutex, ".1A2B", nullptr);
    const MutexRecord::State j = jmutex->GetState();
    const MutexRecord::State p = pmutex->GetState();
    EXPECT_EQ(j.Id(), c.jmutex);
    // hasCver tells that a version was given, even where the 60-byte share left no room for its
    // bytes.
    EXPECT_EQ(j.hasCver, c.cver.has_value());
    EXPECT_EQ(p.Id(), c.pmutex);
    EXPECT_FALSE(p.hasCver);
    // The suffix is appended to the path as it stands, with no separator added.
    EXPECT_EQ(pmutex->GetPath(), "/f/.sync/ID.1A2B");
    EXPECT_TRUE(j.IsUsable());
    EXPECT_TRUE(p.IsUsable());
  }
}

// Identifiers whose last 8 bytes would be cut, overwritten or read as a
// version while they are all there is, longer ones than 64 bytes, and empty
// ones are refused: every file operation fails and no file appears.
TEST(MutexRecordIdentifierTest, UnusableIdentifiersAreRefused) {
  TempFolder folder;
  auto bridge = std::make_shared<MutexTestBridge>();
  BencEntity tooLong(BENC_DICT);
  // One byte over the 64-byte limit.
  tooLong.AsDict().InsertByteVector("id", Counting(65));
  BencEntity eightWithVersion(BENC_DICT);
  // With a version present the last 8 bytes are the version, so nothing would be left to identify
  // the share.
  eightWithVersion.AsDict().InsertByteVector("id", Counting(8));
  eightWithVersion.AsDict().InsertInt64("cver", 3);
  const std::string path = folder / "ID";

  struct Case {
    const char* name;
    std::unique_ptr<MutexRecord> record;
  };
  // The 70-byte share is left out, so the identifier is just the 8 instance bytes. Deriving from
  // it cuts those 8 and leaves none.
  const auto instanceOnly =
      MutexRecord::CreateJmutex(path, Counting(70), kInstance, std::nullopt, false, false);
  Case cases[] = {
      {"pmutex of an 8-byte jmutex is empty",
       MutexRecord::DerivePmutex(*instanceOnly, ".1", nullptr)},
      {"70-byte share without V or C is empty",
       MutexRecord::CreateJmutex(path, Counting(70), 0, std::nullopt, false, false)},
      {"version alone", MutexRecord::CreateJmutex(path, Counting(70), 0, 5, false, false)},
      {"saved 8 bytes with a version", MutexRecord::LoadJmutex(path, eightWithVersion, false)},
      {"saved 65 bytes", MutexRecord::LoadJmutex(path, tooLong, false)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutexRecord& record = *c.record;
    // Each file operation takes this lock as an argument, so one lock covers the whole sequence
    // below.
    MutexRecordLock lock(record);
    EXPECT_EQ(record.CheckFile(*bridge, lock, true).sync_error, SE_SYNC_ID_CORRUPTED);
    EXPECT_EQ(record.WriteFile(*bridge, lock).sync_error, SE_SYNC_ID_CORRUPTED);
    EXPECT_EQ(record.EnsureFile(*bridge, lock).sync_error, SE_SYNC_ID_CORRUPTED);
    EXPECT_TRUE(ListNames(folder.Path()).empty());
    // A foreign file is not taken for ours either.
    ASSERT_TRUE(WriteFileText(record.GetPath(), "someone else"));
    EXPECT_EQ(record.ReadAndVerify(*bridge, lock, false).sync_error, SE_SYNC_ID_CORRUPTED);
    EXPECT_EQ(ReadFileText(record.GetPath()), "someone else");
    // The next case expects an empty folder. The path comes from the record because the derived
    // one has a suffix.
    ASSERT_EQ(unlink(record.GetPath().c_str()), 0);
  }
  // An identifier of exactly 8 bytes without a version is sound.
  MutexRecordLock lock(*instanceOnly);
  EXPECT_FALSE(instanceOnly->WriteFile(*bridge, lock).IsError());
}

TEST(MutexRecordSavedFormTest, KeysInFixedOrderAndOnlyWhatTheRecordHas) {
  const ByteVector share = Counting(32);
  auto jmutex = MutexRecord::CreateJmutex("/f/.sync/ID", share, 0, -2, true, false);
  // The id is 40 bytes, the 32 of the share and 8 for version -2; an instance of 0 adds nothing.
  // The keys follow the record's own order, not the sorted order usual in bencoding, so the text
  // is compared as a whole.
  EXPECT_EQ(SavedForm(*jmutex),
            "d2:wri0e3:ovri1e2:id40:" + Text(share) + Text(LittleEndian(-2)) + "4:cveri-2ee");
  const auto pmutex = MutexRecord::DerivePmutex(*jmutex, ".00FF", nullptr);
  // No id or cver is saved for a derived record, since its identifier can be computed again from
  // the jmutex. The overwrite flag is carried over from there.
  EXPECT_EQ(SavedForm(*pmutex), "d2:wri0e3:ovri1ee");

  // Read back: an absent flag is false, an empty id keeps the record's.
  BencEntity saved(BENC_DICT);
  saved.AsDict().InsertInt("wr", 1);
  saved.AsDict().InsertString("id", "");
  const auto loaded = MutexRecord::DerivePmutex(*jmutex, ".00FF", &saved);
  const MutexRecord::State state = loaded->GetState();
  EXPECT_TRUE(state.wr);
  // False although the jmutex has the flag set: once a saved form is given, its flags decide, not
  // the inherited ones.
  EXPECT_FALSE(state.ovr);
  EXPECT_EQ(state.Id(), share);
  EXPECT_FALSE(state.hasCver);
}

// A record over a fresh folder, with the file's bytes at hand.
class MutexRecordFileTest : public testing::Test {
 protected:
  std::unique_ptr<MutexRecord> Make(std::optional<int64_t> cver) {
    return MutexRecord::CreateJmutex(path_, share_, kInstance, cver, false, false);
  }
  std::string Content() const { return ReadFileText(path_); }

  // These helpers hold the record's lock for a single call, so a test can read the state or change
  // the file between calls.
  ErrorInfo Check(MutexRecord& record, bool recreate) {
    MutexRecordLock lock(record);
    return record.CheckFile(*bridge_, lock, recreate);
  }
  ErrorInfo Verify(MutexRecord& record, bool recreate) {
    MutexRecordLock lock(record);
    return record.ReadAndVerify(*bridge_, lock, recreate);
  }
  ErrorInfo Remove(MutexRecord& record) {
    MutexRecordLock lock(record);
    return record.RemoveFile(*bridge_, lock);
  }

  LogCapture log_{0x80000002u};
  TempFolder folder_;
  // Built from folder_, so it has to be declared after it.
  std::string path_ = folder_ / "ID";
  ByteVector share_ = Counting(32);
  std::shared_ptr<MutexTestBridge> bridge_ = std::make_shared<MutexTestBridge>();
};

TEST_F(MutexRecordFileTest, FileMustBeginWithTheIdentifier) {
  auto record = Make(std::nullopt);
  // The first check of a new record finds no file, writes one and sets wr, which marks the file as
  // written by this agent.
  ASSERT_FALSE(Check(*record, false).IsError());
  const std::string id = Text(record->GetState().Id());
  ASSERT_EQ(Content(), id);
  EXPECT_TRUE(record->GetState().wr);
  struct Case {
    const char* name;
    std::string content;
    bool matches;
  };
  // The file is compared as a prefix: extra bytes after the identifier are accepted, but a missing
  // or different byte is a mismatch.
  const Case cases[] = {
      {"the identifier and more", id + "tail", true},
      {"one byte short", id.substr(0, id.size() - 1), false},
      {"last byte differs", id.substr(0, id.size() - 1) + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileText(path_, c.content));
    log_.Clear();
    const ErrorInfo result = Check(*record, false);
    EXPECT_EQ(result.sync_error, c.matches ? SE_NO_ERROR : SE_SYNC_ID_CORRUPTED);
    // A mismatch is reported without writing, so another owner's file survives the check.
    EXPECT_EQ(Content(), c.content);
    EXPECT_EQ(log_.Contains("MUTEX[" + path_ + "]: share id mismatch, "), !c.matches);
  }
}

// A kill between a write's truncation and its bytes leaves the file empty;
// the record is written again, by the check of a record this agent wrote
// and by the first check of a new one, instead of failing every check after.
TEST_F(MutexRecordFileTest, AnEmptyFileIsAWriteCutShortAndIsWrittenAgain) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "this agent's record" : "a new record");
    auto record = Make(std::nullopt);
    // The first case checks once to write the file and then empties it; the second meets an empty
    // file before it has written anything.
    if (written) {
      ASSERT_FALSE(Check(*record, false).IsError());
    }
    ASSERT_TRUE(WriteFileText(path_, ""));
    log_.Clear();
    EXPECT_FALSE(Check(*record, false).IsError());
    EXPECT_EQ(Content(), Text(record->GetState().Id()));
    EXPECT_TRUE(record->GetState().wr);
    EXPECT_TRUE(log_.Contains("MUTEX[" + path_ +
                              "]: mutex file is empty (a write cut short), writing it again"));
    EXPECT_FALSE(log_.Contains("share id mismatch"));
  }
}

TEST_F(MutexRecordFileTest, MismatchLineShowsBothIdentifiers) {
  // With no instance and no version the identifier is the share bytes alone, which keeps the
  // expected hex in the log line short.
  auto record = MutexRecord::CreateJmutex(path_, HexBytes("0102030405060708090A"), 0, std::nullopt,
                                          false, false);
  ASSERT_FALSE(Check(*record, false).IsError());
  ASSERT_TRUE(WriteFileText(path_, "\xAA\xBB"));
  EXPECT_EQ(Check(*record, false).sync_error, SE_SYNC_ID_CORRUPTED);
  EXPECT_TRUE(
      log_.Contains("MUTEX[" + path_ + "]: share id mismatch, 0102030405060708090A != AABB"));
}

TEST_F(MutexRecordFileTest, MissingFileIsDeletedUnlessRecreated) {
  auto record = Make(std::nullopt);
  ASSERT_FALSE(Check(*record, false).IsError());
  ASSERT_EQ(unlink(path_.c_str()), 0);
  // Without recreate, a file that has gone is an error carrying the system's ENOENT; the same call
  // with recreate set writes it again.
  const ErrorInfo missing = Verify(*record, false);
  EXPECT_EQ(missing.sync_error, SE_SYNC_ID_DELETED);
  EXPECT_EQ(missing.system_error, ENOENT);
  EXPECT_TRUE(log_.Contains("MUTEX[" + path_ + "]: mutex file not found"));
  EXPECT_FALSE(Verify(*record, true).IsError());
  EXPECT_EQ(Content(), Text(record->GetState().Id()));
}

// Versions above 2^32 show that the lines carry the whole 64-bit values.
TEST_F(MutexRecordFileTest, OlderClusterVersionGivesWayNewerOneWins) {
  // 4294967303 in decimal. Cut to 32 bits it would be logged as 7, and the comparisons would still
  // come out right, so the log lines are what prove the full width.
  constexpr int64_t kOwn = 0x100000007;
  auto record = Make(kOwn);
  ASSERT_FALSE(Check(*record, false).IsError());
  const ByteVector prefix = Concat(share_, LittleEndian(kInstance));

  ASSERT_TRUE(WriteFileText(path_, Text(Concat(prefix, LittleEndian(0x100000005)))));
  // Share and instance match and the file's version is lower, so the check succeeds and replaces
  // it with this record's version.
  EXPECT_FALSE(Check(*record, false).IsError());
  EXPECT_EQ(Content(), Text(Concat(prefix, LittleEndian(kOwn))));
  EXPECT_TRUE(log_.Contains("MUTEX[" + path_ + "]: upgrading cluster version to 4294967303"));

  const std::string newer = Text(Concat(prefix, LittleEndian(0x100000009)));
  ASSERT_TRUE(WriteFileText(path_, newer));
  // A newer version means another agent has moved on, so the record must not write its older one
  // over it.
  EXPECT_EQ(Check(*record, false).sync_error, SE_CLUSTER_VERSION_IS_OLD);
  EXPECT_EQ(Content(), newer);
  EXPECT_TRUE(log_.Contains("MUTEX[" + path_ +
                            "]: cluster version 4294967305 is newer than my 4294967303"));

  // A new version of our own is written into the identifier's last bytes.
  {
    // The scope releases the lock before Check takes it again. The file still holds 0x100000009
    // from the step above, which is now older than 0x10000000A, so the check upgrades it.
    MutexRecordLock lock(*record);
    lock.State().SetClusterVersion(0x10000000A);
  }
  EXPECT_FALSE(Check(*record, false).IsError());
  EXPECT_EQ(Content(), Text(Concat(prefix, LittleEndian(0x10000000A))));
}

TEST_F(MutexRecordFileTest, EnsureChecksAForeignFileUnlessOverwriting) {
  for (const bool ovr : {false, true}) {
    SCOPED_TRACE(ovr ? "overwrite" : "check first");
    ASSERT_TRUE(WriteFileText(path_, "foreign"));
    auto record = MutexRecord::CreateJmutex(path_, share_, 0, std::nullopt, ovr, false);
    const ErrorInfo result = Check(*record, false);
    // A record that has not written its file yet reports foreign content as wrong folder
    // ownership, not as the corrupted identifier a written record reports.
    EXPECT_EQ(result.sync_error, ovr ? SE_NO_ERROR : SE_FS_INVALID_FOLDER_OWNERSHIP);
    EXPECT_EQ(Content(), ovr ? Text(share_) : "foreign");
    const MutexRecord::State state = record->GetState();
    EXPECT_EQ(state.wr, ovr);
    // The overwrite flag is used up by the successful write, so later checks compare the file
    // again.
    EXPECT_FALSE(state.ovr);
  }
}

TEST_F(MutexRecordFileTest, FailedOpensAndVanishedFiles) {
  auto record = Make(std::nullopt);
  ASSERT_FALSE(Check(*record, false).IsError());

  bridge_->faults.open = EMFILE;
  EXPECT_EQ(Check(*record, false).sync_error, SE_TOO_MANY_OPEN_FILES);
  bridge_->cloud = true;
  // The open still fails with EMFILE; only the cloud setting has changed, and with it the error
  // reported.
  EXPECT_EQ(Check(*record, false).sync_error, SE_SYNC_ID_ACCESS_DENIED);
  bridge_->cloud = false;
  bridge_->faults.open = 0;

  // Gone between the look at the folder and the open, which does not create.
  bridge_->faults.beforeOpen = [](const std::string& path) { unlink(path.c_str()); };
  const ErrorInfo vanished = Check(*record, false);
  EXPECT_EQ(vanished.sync_error, SE_SYNC_ID_ACCESS_DENIED);
  EXPECT_EQ(vanished.system_error, ENOENT);
  // Clears the hook too; left in place, it would delete the file again before the next open.
  bridge_->faults = {};

  bridge_->faults.read = EIO;
  // The hook removed the file, so it is put back to let the check get as far as the failing read.
  ASSERT_TRUE(WriteFileText(path_, Text(record->GetState().Id())));
  EXPECT_EQ(Check(*record, false).sync_error, SE_SYNC_ID_ACCESS_DENIED);
  EXPECT_TRUE(log_.Contains("MUTEX[" + path_ + "]: unable to read from mutex file, error "));
  bridge_->faults = {};

  // A write that fails leaves the record unwritten, its overwrite flag kept.
  auto fresh = MutexRecord::CreateJmutex(folder_ / "ID.2", share_, 0, std::nullopt, true, false);
  bridge_->faults.write = ENOSPC;
  const ErrorInfo full = Check(*fresh, false);
  EXPECT_EQ(full.sync_error, SE_SYNC_ID_ACCESS_DENIED);
  EXPECT_EQ(full.system_error, ENOSPC);
  // The flags change only after a successful write, so the request to overwrite is not lost with
  // the failed attempt.
  EXPECT_FALSE(fresh->GetState().wr);
  EXPECT_TRUE(fresh->GetState().ovr);
}

TEST_F(MutexRecordFileTest, RemoveDeletesOnlyWhatThisAgentWrote) {
  const std::string foreign = "foreign";
  struct Case {
    const char* name;
    std::optional<int64_t> cver;
    bool write;
    // What is at the path when the record is removed ("" for its own).
    std::string content;
    SYNC_ERROR expected;
    bool staysOnDisk;
  };
  // Without wr the file is not this agent's and is left alone without an error. With wr but no
  // version it is deleted without a look at its content. With a version it is read first: a
  // foreign identifier is left with success, and version 9 against our 7 is left with an error.
  const Case cases[] = {
      {"never written", std::nullopt, false, foreign, SE_NO_ERROR, true},
      {"written, no version: deleted unread", std::nullopt, true, foreign, SE_NO_ERROR, false},
      {"written, own file", 7, true, "", SE_NO_ERROR, false},
      {"another agent's identifier", 7, true, foreign, SE_NO_ERROR, true},
      {"newer version", 7, true,
       Text(Concat(Concat(share_, LittleEndian(kInstance)), LittleEndian(9))),
       SE_CLUSTER_VERSION_IS_OLD, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = Make(c.cver);
    if (c.write) {
      ASSERT_FALSE(Check(*record, false).IsError());
    }
    if (!c.content.empty()) {
      ASSERT_TRUE(WriteFileText(path_, c.content));
    }
    EXPECT_EQ(Remove(*record).sync_error, c.expected);
    EXPECT_EQ(access(path_.c_str(), F_OK) == 0, c.staysOnDisk);
    // Clears what the case left behind; the result is ignored because the file may be gone
    // already.
    unlink(path_.c_str());
  }

  auto record = Make(std::nullopt);
  ASSERT_FALSE(Check(*record, false).IsError());
  bridge_->faults.remove = EBUSY;
  const ErrorInfo failed = Remove(*record);
  EXPECT_EQ(failed.sync_error, SE_SYNC_ID_DELETED);
  EXPECT_EQ(failed.system_error, EBUSY);
  // After a failed delete the record still counts the file as its own, so a later removal does not
  // skip it as never written.
  EXPECT_TRUE(record->GetState().wr);
}

}  // namespace

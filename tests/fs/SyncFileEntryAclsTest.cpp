/*
 * Checks how an entry of the sync tree takes permissions, times and hashes from a file, and how it
 * applies and compares ACLs. Entries hold only ids of ACLs, and the ACLs themselves live in the
 * storage of the share context, so both have to be used together. Real files in a temporary folder
 * supply the local information. A recording ACL shows which call was made with what path, and can
 * be told to fail. The rule that ties file size, piece count and piece size together is tested
 * here too, as it decides whether a stored hash is taken.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "fs/FileInfoImpl.h"
#include "fs/FullFileIndexer.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/TestTreeAllocator.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/tree/SyncTreeRoot.h"
#include "fs/util/Handle.h"
#include "support/FakeFSMetaImpl.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

using Entry = SyncFileEntry;

// A storage that cannot set file times (an object storage).
class NoTimesBridge final : public FSBridgeImpl {
 public:
  // Returns the path unchanged, so nothing is resolved on the disk.
  std::string GetCanonicalPath(const std::string& path, bool) const override { return path; }
  bool SupportsSetFileTimes() const override { return false; }
};

// A POSIX ACL whose applications are recorded (type or handle path) and
// fail when told to.
struct ApplyLog {
  std::vector<std::string> calls;
  int failWith = 0;
};
// Reports kind 0 and borrows the dictionary form of FSAclPosix, so the storage, the log text and
// the application treat it as a POSIX ACL. Only the last step, touching the file, is replaced.
class RecordingAcl final : public FSAclBaseCRTP<RecordingAcl> {
 public:
  RecordingAcl(uint32_t perm, std::shared_ptr<ApplyLog> log) : perm_(perm), log_(std::move(log)) {}
  int32_t GetType() const override { return 0; }
  // Mode 0 means POSIX ACLs are off, and the ACL must then be skipped.
  bool CanApply(uint32_t mode) const override { return mode != 0; }
  bool IsValid(const ShareContext&) const override { return true; }
  void ToDict(BencEntity& dict) const override { FSAclPosix(perm_).ToDict(dict); }
  bool Equals(const FSAclBase& other, uint32_t) const override {
    return GetDict().Equals(other.GetDict());
  }
  bool ApplyToPath(const std::string& path, uint32_t type, uint32_t) const override {
    log_->calls.push_back(path + " type " + std::to_string(type));
    return Result();
  }
  bool ApplyToHandle(const SyncHandle& handle, uint32_t) const override {
    log_->calls.push_back("handle " + handle.GetPath());
    return Result();
  }

 private:
  // Leaves the reason in errno, as a system call would, since the caller takes the system error
  // from there. With failWith at 0 the call succeeds.
  bool Result() const {
    errno = log_->failWith;
    return log_->failWith == 0;
  }

  uint32_t perm_;
  std::shared_ptr<ApplyLog> log_;
};

// Local information with the metadata record an object storage keeps.
struct ObjectInfo : FileInfoImpl {
  explicit ObjectInfo(const std::string& path) : FileInfoImpl(path, 0) {}
  const FSMeta& GetFSMeta() const override { return meta; }
  FSMeta meta;
};

class EntryAclsTest : public ::testing::Test {
 protected:
  // Sets just the two storages that entries need here. A bridge or a POSIX ACL mode is added by
  // the tests that depend on it.
  EntryAclsTest() {
    share_.acls = std::make_shared<FSAclStorage>();
    share_.errors = std::make_shared<ErrorStorage>(nullptr);
  }

  // The mode is set with chmod after writing, because the umask affects the mode a new file gets.
  // The information is read last, so that it carries the final mode.
  SyncFileInfo InfoOf(const std::string& name, const std::string& bytes, mode_t mode) {
    const std::string path = folder_.Write(name, bytes);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return SyncFileInfo::CreateLocal(path);
  }

  TempFolder folder_;
  ShareContext share_;
};

TEST_F(EntryAclsTest, PermissionsFromTheFile) {
  const SyncFileInfo plain = InfoOf("plain", "x", 0644);
  const SyncFileInfo executable = InfoOf("exec", "x", 0755);
  const SyncFileInfo folder = SyncFileInfo::CreateLocal(folder_.Path());
  struct Case {
    uint32_t type;
    const SyncFileInfo* info;
    uint32_t perm;
  };
  // The values are decimal: 493 is 0755 and 420 is 0644. A symlink gets 420 even when the
  // information says executable, while an empty file follows the executable bit as a normal file
  // does.
  const Case cases[] = {
      {Entry::kTypeFolder, &folder, 493},      {Entry::kTypeFile, &executable, 493},
      {Entry::kTypeFile, &plain, 420},         {Entry::kTypeEmpty, &executable, 493},
      {Entry::kTypeSymlink, &executable, 420},
  };
  for (const Case& c : cases) {
    Entry entry;
    entry.SetType(c.type);
    const FileEntryFSError result = entry.ApplyFileInfo(*c.info, share_, false);
    EXPECT_FALSE(result.IsError());
    EXPECT_EQ(entry.GetPerm(), c.perm) << c.type << " " << c.info->GetPath();
    EXPECT_EQ(entry.GetMTime(), c.info->GetMTime());
    EXPECT_EQ(entry.GetWriteTimes(), 2u);
    EXPECT_TRUE(entry.IsModified());
  }

  Entry stream;
  stream.SetType(Entry::kTypeStream);
  stream.SetPerm(7);
  // Clears the flags set by the preparation above, so that IsModified afterwards speaks of
  // ApplyFileInfo alone.
  stream.SetFlagByte(0, 0);
  stream.ApplyFileInfo(executable, share_, true);
  EXPECT_EQ(stream.GetPerm(), 7u);
  EXPECT_EQ(stream.GetMTime(), -1);
  EXPECT_FALSE(stream.IsModified()) << "a stream is left alone";
}

TEST_F(EntryAclsTest, MetadataRecordStandsInWhereTheStorageCannotSetTimes) {
  // It is the missing support for file times that makes the entry take its times from the record.
  share_.bridge = std::make_shared<NoTimesBridge>();
  const std::string path = folder_.Write("object", std::string(3000, 'o'));
  auto impl = std::make_shared<ObjectInfo>(path);
  const SyncFileInfo info(impl);
  FSMetaImplBase::Attributes record;
  // Octal 0100000 marks a regular file and 0755 holds the permission bits, which give the 493
  // expected below.
  record.mode = 0100755;
  record.mtime = 1000;
  record.ctime = 900;
  const uint8_t hash[20] = {0x42};
  record.hash = ByteVector(hash, sizeof(hash));
  // 3000 bytes in three pieces lead to pieces of 1024 bytes, and 3 * 1024 = 3072 covers the file,
  // so the hash is accepted. All three pieces then count as present.
  record.pieceCount = 3;
  impl->meta = FakeFSMetaImpl::Make(record);

  Entry entry;
  entry.SetType(Entry::kTypeFile);
  entry.SetSize(3000);
  // The last argument asks for the metadata presence to be marked. The second entry below passes
  // false and its presence stays 0.
  entry.ApplyFileInfo(info, share_, true);
  EXPECT_EQ(entry.GetMTime(), 1000);
  EXPECT_EQ(entry.GetCTime(), 900);
  EXPECT_EQ(entry.GetRemoteMTime(), info.GetMTime()) << "the storage's own time is kept";
  EXPECT_EQ(entry.GetWriteTimes(), 2u);
  EXPECT_EQ(entry.GetPerm(), 493u) << "the record says executable";
  EXPECT_EQ(entry.GetHashVector(), record.hash);
  EXPECT_EQ(entry.GetTotalPieces(), 3u);
  EXPECT_EQ(entry.GetHavePieces(), 3u);
  EXPECT_EQ(entry.GetMetaPresence(), 0x7u);

  // Five pieces do not fit 3000 bytes: the hash is not taken.
  record.pieceCount = 5;
  impl->meta = FakeFSMetaImpl::Make(record);
  Entry other;
  other.SetType(Entry::kTypeFile);
  other.SetSize(3000);
  LogCapture log(0xFFFFFFFF);
  other.ApplyFileInfo(info, share_, false);
  EXPECT_TRUE(other.IsHashEmpty());
  EXPECT_EQ(other.GetMetaPresence(), 0u) << "not marking";
  // The log shows the first four bytes of the hash in hex, 0x42 followed by zeros.
  EXPECT_TRUE(log.Contains("hash 42000000") &&
              log.Contains("from fs meta due to invalid pieces count"));
}

TEST(FullFileIndexerTest, PieceSizeAndPieceCountRule) {
  struct Case {
    uint64_t size;
    uint32_t count;
    uint64_t pieceSize;
    bool valid;
  };
  // The piece size is the smallest power of two, from 1024 up, with which the count covers the
  // size. For 3000 bytes in 2 pieces that is 2048, as 2 * 1024 falls short. A count is valid if
  // this piece size needs exactly that many pieces and stays within the limit given. So 3000 in 5
  // fails, and 4194304 in 1 fails because its piece would exceed 2097152.
  const Case cases[] = {
      {3000, 3, 1024, true}, {3000, 5, 1024, false},       {3000, 1, 4096, true},
      {3000, 2, 2048, true}, {1024, 1, 1024, true},        {1025, 1, 2048, true},
      {0, 1, 1024, false},   {4194304, 1, 4194304, false}, {4194304, 2, 2097152, true},
      {10, 0, 1024, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FullFileIndexer::CalcPieceSize(c.size, c.count), c.pieceSize) << c.size;
    EXPECT_EQ(FullFileIndexer::IsValidPieceCount(c.size, c.count, 2097152), c.valid)
        << c.size << " in " << c.count;
  }
  // One piece of this size would need 2^64, which does not fit into 64 bits. The result stops at
  // 2^63, so doubling must neither wrap to zero nor run forever.
  EXPECT_EQ(FullFileIndexer::CalcPieceSize(UINT64_MAX, 1), uint64_t{1} << 63);
}

TEST_F(EntryAclsTest, AclMapKeepsTheFirstOfAKind) {
  const uint32_t first = share_.acls->AddAcl(FSAclPosix(0600));
  const uint32_t second = share_.acls->AddAcl(FSAclPosix(0644));
  // Both ACLs are of kind 0, so the first one listed, 0600, takes the place. The unknown id 999 is
  // skipped without an error.
  const AclMap map = Entry::GetAclMap({first, second, 999}, share_);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(static_cast<const FSAclPosix&>(*map.at(0)).GetPerm(), 0600u);
  EXPECT_TRUE(MakeAclMapForId(999, share_).empty());

  std::vector<uint32_t> ids;
  MergeAclIds(ids, {second}, false, share_);
  EXPECT_EQ(ids, std::vector<uint32_t>{second});
}

TEST_F(EntryAclsTest, ApplyAclsInKindOrderAndStopAtTheFirstFailure) {
  auto applyLog = std::make_shared<ApplyLog>();
  Entry entry;
  entry.SetType(Entry::kTypeFile);
  // With no ACLs there is nothing to do, and null is accepted for both the handle and the applied
  // flag.
  EXPECT_FALSE(entry.ApplyAcls(nullptr, "/p", share_, nullptr).IsError()) << "no ACLs";

  entry.SetAclIds({share_.acls->AddAcl(RecordingAcl(0600, applyLog))});
  bool applied = false;
  EXPECT_FALSE(entry.ApplyAcls(nullptr, "/p", share_, &applied).IsError());
  // An ACL that is skipped because of the mode is no error, but it does not count as applied
  // either.
  EXPECT_TRUE(applyLog->calls.empty()) << "POSIX ACLs are off";
  EXPECT_FALSE(applied);

  share_.posixAclMode = 1;
  EXPECT_FALSE(entry.ApplyAcls(nullptr, "/p", share_, &applied).IsError());
  EXPECT_TRUE(applied);
  const FileHandle handle("/h");
  // With a handle the ACL goes to the handle, and the path is not used for applying.
  EXPECT_FALSE(entry.ApplyAcls(&handle, "/p", share_, nullptr).IsError());

  // An entry with this name carries the ACLs of the root folder. It is stored as a symlink but
  // applied as a folder, hence type 2 in the expected calls, where the file gave type 1.
  Entry rootAcls;
  rootAcls.SetType(Entry::kTypeSymlink);
  rootAcls.SetName("root_acl_entry");
  rootAcls.SetAclIds(entry.GetAclIds());
  rootAcls.ApplyAcls(nullptr, "/r", share_, nullptr);
  // Comparing the whole list also proves that the first attempts, without ACLs and with the mode
  // off, made no call.
  EXPECT_EQ(applyLog->calls, (std::vector<std::string>{"/p type 1", "handle /h", "/r type 2"}));

  applyLog->failWith = EPERM;
  LogCapture log;
  applied = false;
  const FileEntryFSError result = entry.ApplyAcls(nullptr, "/p", share_, &applied);
  EXPECT_EQ(result.kind, 3u);
  // The result holds an id into the error storage and not the error itself. A negative id names no
  // stored error, so the test stops before looking it up.
  ASSERT_GE(result.id, 0);
  EXPECT_EQ(share_.errors->GetError(result.id)->system_error, EPERM);
  EXPECT_FALSE(applied);
  EXPECT_TRUE(log.Contains("SyncFileEntry: Failed to apply acl (" +
                           FSAcl::ToJson(FSAclPosix(0600)) + ") to file \"/p\" - " +
                           std::to_string(EPERM)));
}

TEST_F(EntryAclsTest, AclsChanged) {
  const SyncFileInfo info = InfoOf("f", "x", 0644);
  Entry entry;
  entry.GetRootDescriptor()->base = std::make_shared<std::string>(folder_.Path());
  entry.SetRootPath("f");
  entry.SetType(Entry::kTypeFile);
  entry.SetAclIds({share_.acls->AddAcl(FSAclPosix(getuid(), getgid(), 0600, "", ""))});
  // The recorded 0600 does differ from the file's 0644, yet no change is reported while syncing is
  // off. Otherwise each such file would look changed.
  EXPECT_FALSE(entry.AclsChanged(info, share_)) << "ACLs are not synced";

  share_.posixAclMode = 1;
  Entry without;
  without.SetType(Entry::kTypeFile);
  EXPECT_TRUE(without.AclsChanged(info, share_)) << "the file has one, the entry none";

  // Mode 1 compares ids and bits: the recorded 0600 is not the file's 0644.
  LogCapture log(0xFFFFFFFF);
  EXPECT_TRUE(entry.AclsChanged(info, share_));
  const std::string quoted = "\"" + info.GetPath() + "\"";
  EXPECT_TRUE(log.Contains(quoted + " cached  acls: { \"0\" : {"));
  EXPECT_TRUE(log.Contains(quoted + " current acls: { \"0\" : {"));
  // 420 is 0644, the mode found on the disk, so this text belongs to the line for the current
  // ACLs.
  EXPECT_TRUE(log.Contains("\"perm\":420"));

  // The file's own owner, group and mode, whatever the names: unchanged.
  Entry same;
  same.SetType(Entry::kTypeFile);
  // The ids and the mode match and only the names "x" and "y" do not. Names may differ between
  // machines for the same ids, so they must not count as a change in this mode.
  same.SetAclIds({share_.acls->AddAcl(FSAclPosix(getuid(), getgid(), 0644, "x", "y"))});
  EXPECT_FALSE(same.AclsChanged(info, share_));
}

TEST_F(EntryAclsTest, SameAsFileInfoFollowsTheFile) {
  const std::string path = folder_.Write("f", "12345");
  Entry entry;
  entry.SetType(Entry::kTypeFile);
  entry.SetSize(5);
  // The entry takes the times and the PVInfo from the file before the comparison. File information
  // is a snapshot, so a new one is read for each step.
  entry.ApplyFileInfo(SyncFileInfo::CreateLocal(path), share_, false);
  entry.SetPVInfo(PVInfo::FromFileInfo(SyncFileInfo::CreateLocal(path), share_), share_);
  EXPECT_TRUE(entry.IsSameAsFileInfo(SyncFileInfo::CreateLocal(path), share_, false));
  // The size grows from 5 to 6 bytes, so the change is visible even if both writes fall within the
  // same timestamp.
  ASSERT_TRUE(WriteFileText(path, "123456"));
  EXPECT_FALSE(entry.IsSameAsFileInfo(SyncFileInfo::CreateLocal(path), share_, false));
}

}  // namespace

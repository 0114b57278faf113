#include "fs/jobs/ApplyRootACLJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/PeerID.h"
#include "core/SyncError.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/AclMap.h"
#include "fs/ScanContext.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/jobs/FixFSErrorJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/util/Handle.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

// A local storage whose root cannot be examined, or whose writes of the
// root ACL file stop one byte short, as the test asks.
class RootAclFaultBridge final : public FSBridgeImpl {
 public:
  class ShortHandle final : public FileHandle {
   public:
    using FileHandle::FileHandle;
    using FileHandle::Read;
    uint32_t Write(const void* data, uint32_t length) override {
      return FileHandle::Write(data, length > 0 ? length - 1 : 0);
    }
  };

  using FSBridgeImpl::FSBridgeImpl;
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override {
    if (path != root || !rootUnreadable.load()) return FSBridgeImpl::CreateFileInfo(path, flags);
    SyncFileInfo info = FSBridgeImpl::CreateFileInfo(path + "/no such item", flags);
    info.SetError(ErrorInfo::FromSystemError(EIO));
    return info;
  }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path, uint32_t type) const override {
    if (shortWrites.load() && path.find("root_acl_entry") != std::string::npos) {
      return std::make_shared<ShortHandle>(path);
    }
    return FSBridgeImpl::CreateHandle(path, type);
  }

  std::string root;
  std::atomic<bool> rootUnreadable{false};
  std::atomic<bool> shortWrites{false};
};

std::shared_ptr<SyncPeer> AclPeer() {
  const std::string id(20, 'B');
  return std::make_shared<SyncPeer>(PeerID::FromBytes(id.data(), id.size()));
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class ApplyRootACLJobTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(fixture_.Path(".sync").c_str(), 0700), 0);
    bridge_->root = fixture_.Root();
    fixture_.OnCore([&](SyncFilesController& c) {
      c.GetShare().serviceFolderPath = fixture_.Path(".sync");
      c.GetShare().posixAclMode = 1;
      c.GetShare().acls = std::make_shared<FSAclStorage>();
      c.GetShare().bridge = bridge_;
      c.InitTasks();
    });
  }
  std::string AclFile() const { return fixture_.Path(".sync/root_acl_entry"); }

  // The peer's root ACL entry: a POSIX ACL of root with perm, and with
  // windows a second ACL of another kind; a later step is a newer version.
  // With sign, signed with the folder's read-write secret, as a read-write
  // peer sends it.
  SyncFileEntry RemoteEntry(uint32_t perm, int step, bool windows = false, bool sign = true) {
    SyncFileEntry entry;
    fixture_.OnCore([&](SyncFilesController& c) {
      const ShareContext& share = c.GetShare();
      entry = SyncFileEntry(share, PathVector::FromString("root_acl_entry", '/'),
                            SyncFileEntry::kTypeSymlink);
      AclMap acls;
      acls.emplace(0, std::make_unique<FSAclPosix>(0, 0, perm, "root", "root"));
      if (windows) {
        BencEntity dict;
        const std::string text = "d4:sddl3:O:S4:typei1ee";
        ASSERT_NE(Bencoding::ParseByteVector(ByteVector(text.data(), text.size()), dict), nullptr);
        acls.emplace(1, FSAcl::Create(dict));
      }
      entry.UpdateAclIds(acls, share, true);
      entry.SetMTime(1700000000);
      entry.SetTime(CachedWallClockSeconds() + 1000 * step);
      entry.SetOTime(1000000 + step);
      if (sign) {
        ASSERT_TRUE(share.key->SignEntry(entry, share, share.GetHashingMode(), false));
      }
    });
    return entry;
  }
  // The pseudo-entry of the root as a root ACL scan records it.
  void ScanRoot() {
    fixture_.OnCore(
        [&](SyncFilesController& c) { c.QueueRootAclScan(std::string(), ScanContext()); });
    ASSERT_TRUE(WaitFor([&] { return TreeEntry() != nullptr; }));
    Settle();
  }
  // Queues the job for the peer's entry and waits until the controller is
  // idle again.
  void ApplyRemote(SyncFileEntry& entry) {
    fixture_.OnCore([&](SyncFilesController& c) {
      c.QueueEntryJob(std::make_unique<ApplyRootACLJob>(c, &entry, AclPeer()));
    });
    Settle();
  }
  void Settle() {
    ASSERT_TRUE(WaitFor([&] {
      int32_t live = 1;
      fixture_.OnCore([&](SyncFilesController& c) { live = c.liveEntryJobs; });
      return live == 0;
    }));
  }
  void Repair() {
    SyncFileEntry* entry = TreeEntry();
    ASSERT_NE(entry, nullptr);
    fixture_.OnCore([&](SyncFilesController& c) {
      c.QueueEntryJob(std::make_unique<FixRootACLErrorJob>(c, entry, *c.fixFSErrorsTask));
    });
    Settle();
  }
  std::string RepairReason() {
    std::string reason;
    fixture_.OnCore(
        [&](SyncFilesController& c) { reason = c.fixFSErrorsTask->GetTask().GetReason(); });
    return reason;
  }
  SyncFileEntry* TreeEntry() {
    SyncFileEntry* found = nullptr;
    fixture_.OnCore([&](SyncFilesController& c) {
      found = c.GetRootEntry()->GetChildren().Find("root_acl_entry");
    });
    return found;
  }
  // The entry's pending mark and error kinds, read on the core thread.
  std::pair<bool, std::vector<std::string>> EntryState() {
    SyncFileEntry* entry = TreeEntry();
    if (entry == nullptr) return {false, {"no entry"}};
    bool pending = false;
    fixture_.OnCore([&](SyncFilesController&) { pending = entry->IsPendingDiskOperation(); });
    return {pending, fixture_.ErrorNames(entry)};
  }

  ScanFolderFixture fixture_;
  std::shared_ptr<RootAclFaultBridge> bridge_ = std::make_shared<RootAclFaultBridge>();
  LogCapture log_{0xFFFFFFFF};
};

// The file holds the ACLs the folder root does not: under POSIX mode 1 or 2
// the root carries the POSIX ACL and the list is empty; with mode 0 (ACLs
// handled through the other switch) the POSIX ACL is written, its keys in
// byte order as the npm package re-encodes it. An encoding its reader would
// refuse is not written, and a write cut short is reported.
TEST_F(ApplyRootACLJobTest, WriteRootAclKeepsWhatTheRootDoesNotHold) {
  const std::string posix = "d3:gidi5e2:gn5:wheel4:permi420e4:typei0e3:uidi7e2:un3:bobe";
  const struct {
    const char* name;
    uint32_t mode;
    size_t padding;
    bool shortWrite;
    std::string file;
    SYNC_ERROR error;
    const char* message;
  } cases[] = {
      {"mode 1", 1, 0, false, "d4:aclslee", SE_NO_ERROR, ""},
      {"mode 2", 2, 0, false, "d4:aclslee", SE_NO_ERROR, ""},
      {"mode 0", 0, 0, false, "d4:aclsl" + posix + "ee", SE_NO_ERROR, ""},
      {"too big for its reader", 0, 4096, false, "", SE_FS_CANNOT_WRITE_ACL, "too big"},
      {"cut short", 0, 0, true, "", SE_FS_CANNOT_WRITE_ACL, "partially written"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    unlink(AclFile().c_str());
    bridge_->shortWrites = test.shortWrite;
    ErrorInfo result;
    fixture_.OnCore([&](SyncFilesController& c) {
      c.GetShare().posixAclMode = test.mode;
      AclMap acls;
      acls.emplace(0, std::make_unique<FSAclPosix>(7, 5, 0644, "bob", "wheel"));
      if (test.padding > 0) {
        BencEntity dict;
        const std::string big = "d1:p" + std::to_string(test.padding) + ":" +
                                std::string(test.padding, 'z') + "4:typei1ee";
        ASSERT_NE(Bencoding::ParseByteVector(ByteVector(big.data(), big.size()), dict), nullptr);
        acls.emplace(1, FSAcl::Create(dict));
      }
      result = ApplyRootACLJob::WriteRootAcl(c, acls);
    });
    EXPECT_EQ(result.sync_error, test.error);
    EXPECT_EQ(result.message, test.message);
    if (test.error != SE_NO_ERROR) {
      if (!test.shortWrite) {
        EXPECT_NE(access(AclFile().c_str(), F_OK), 0);
      }
      continue;
    }
    EXPECT_EQ(ReadFileText(AclFile()), test.file);
    EXPECT_EQ(ModeOf(AclFile()), 0600u);
    const std::string canonical = fixture_.Path("canonical");
    std::string output;
    ASSERT_TRUE(RunProgram(
        {"node", SourceDir() + "/tools/bencode-check.js", "decode", AclFile(), canonical}, output));
    EXPECT_EQ(ReadFileText(canonical), test.file);
  }
}

// A read-write peer's entry goes into the tree (ignored) and onto the root:
// its mode without the sticky bit, the other kind in the file, the entry
// settled. An entry without the read-write key's signature is refused, tree
// and root unchanged: one unsigned, and one signed and then changed, as a
// peer holding only the read-only secret could send it.
TEST_F(ApplyRootACLJobTest, APeersRootAclIsAppliedOnlyWithTheReadWriteSignature) {
  ASSERT_EQ(chmod(fixture_.Root().c_str(), 0755), 0);
  ScanRoot();
  const SyncFileEntry* scanned = TreeEntry();
  ASSERT_NE(scanned, nullptr);
  const uint64_t scannedOTime = scanned->GetOTime();
  SyncFileEntry unsigned_ = RemoteEntry(0700, 1, false, false);
  SyncFileEntry changed = RemoteEntry(0700, 2);
  changed.SetOTime(changed.GetOTime() + 1);
  for (SyncFileEntry* refused : {&unsigned_, &changed}) {
    log_.Clear();
    ApplyRemote(*refused);
    EXPECT_EQ(ModeOf(fixture_.Root()), 0755u);
    EXPECT_EQ(TreeEntry()->GetOTime(), scannedOTime);
    EXPECT_TRUE(log_.Contains(
        "FC[T]: skip root acl job - entry of peer 4242 is not signed with the folder's read-write "
        "key"));
  }

  SyncFileEntry taken = RemoteEntry(07711, 3, true);
  ApplyRemote(taken);
  SyncFileEntry* inTree = TreeEntry();
  ASSERT_NE(inTree, nullptr);
  bool ignored = false;
  fixture_.OnCore([&](SyncFilesController&) { ignored = inTree->IsIgnored(); });
  EXPECT_TRUE(ignored);
  EXPECT_EQ(ModeOf(fixture_.Root()), 0711u);
  EXPECT_EQ(ReadFileText(AclFile()), "d4:aclsld4:sddl3:O:S4:typei1eeee");
  const auto [pending, errors] = EntryState();
  EXPECT_FALSE(pending);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(log_.Contains("FC[T]: root acl job - applying attributes to share root"));
}

// The root ACL entry a merge brings reaches the disk through its own job,
// not the plain apply job.
TEST_F(ApplyRootACLJobTest, AMergedRootAclEntryGoesToItsOwnJob) {
  ASSERT_EQ(chmod(fixture_.Root().c_str(), 0755), 0);
  ScanRoot();
  SyncFileEntry merged = RemoteEntry(0750, 1);
  fixture_.OnCore([&](SyncFilesController& c) {
    c.QueueEntryJob(std::make_unique<FileEntryJob>(c, &merged, AclPeer()));
  });
  Settle();
  EXPECT_TRUE(log_.Contains("FC[T]: root acl job (remote): "));
  EXPECT_FALSE(log_.Contains("FileEntryJob is not built yet"));
  EXPECT_EQ(ModeOf(fixture_.Root()), 0750u);
}

// A root whose ACLs changed since the entry recorded them is not
// overwritten (read-write key): a root ACL scan is queued instead. An entry
// whose ACLs the root already has is not written again.
TEST_F(ApplyRootACLJobTest, ARootChangedLocallyIsScannedNotOverwritten) {
  ASSERT_EQ(chmod(fixture_.Root().c_str(), 0755), 0);
  ScanRoot();
  SyncFileEntry first = RemoteEntry(0755, 1);
  ApplyRemote(first);
  EXPECT_TRUE(
      log_.Contains("FC[T]: will not apply locally enabled ACL: entry has desired state on disk"));

  ASSERT_EQ(chmod(fixture_.Root().c_str(), 0750), 0);
  log_.Clear();
  SyncFileEntry second = RemoteEntry(0700, 2);
  ApplyRemote(second);
  EXPECT_EQ(ModeOf(fixture_.Root()), 0750u);
  EXPECT_TRUE(log_.Contains("FC[T]: skip root acl job - unexpected local state: "));
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("ScanRootACLJob"); }));
  Settle();
}

// A root that cannot be examined is not taken as applied: the entry keeps
// its mark with the read-ACL error (4) and the repair task is armed. The
// repair fails again while the root stays unreadable (re-arming its task);
// once the root can be read and still holds what the entry had before, the
// repair walk applies the entry and settles it.
TEST_F(ApplyRootACLJobTest, AnUnreadableRootIsRetriedByTheRepair) {
  ASSERT_EQ(chmod(fixture_.Root().c_str(), 0755), 0);
  ScanRoot();
  bridge_->rootUnreadable = true;
  SyncFileEntry entry = RemoteEntry(0700, 1);
  ApplyRemote(entry);
  EXPECT_TRUE(
      log_.Contains("FC[T]: skip root acl job - unable to obtain root folder info, error = "));
  auto [pending, errors] = EntryState();
  EXPECT_TRUE(pending);
  EXPECT_EQ(errors, std::vector<std::string>{"4"});
  EXPECT_EQ(ModeOf(fixture_.Root()), 0755u);
  EXPECT_EQ(RepairReason(), "failed to apply acl to folder \"" + fixture_.Root() + "\"");

  Repair();
  EXPECT_EQ(RepairReason(), "FixFSError failed for root acl");

  // Once the root can be read, the folder's repair task walks the tree and
  // applies the still marked entry.
  bridge_->rootUnreadable = false;
  fixture_.OnCore([](SyncFilesController& c) {
    c.fixFSErrorsTask->GetTask().Cancel();
    c.fixFSErrorsScanTask->Schedule("OnFixFSErrors");
  });
  ASSERT_TRUE(WaitFor([&] { return !EntryState().first; }));
  Settle();
  std::tie(pending, errors) = EntryState();
  EXPECT_FALSE(pending);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(ModeOf(fixture_.Root()), 0700u);
  bool armed = true;
  fixture_.OnCore([&](SyncFilesController& c) { armed = c.fixFSErrorsTask->GetTask().IsArmed(); });
  EXPECT_FALSE(armed);
}

}  // namespace

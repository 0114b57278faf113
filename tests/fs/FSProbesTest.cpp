/*
 * Checks the experiments that find out what a synced folder's storage can do, and how their
 * results are kept. The fixture builds a share with a known PeerID, a settings level and a
 * temporary folder; a test puts a bridge into the share, calls Init with a path and an optional
 * stored configuration, then takes the probes. Results are read back through Find, Save and the
 * log. BentBridge stands in for storages that lose times, corrupt reads or act as a cloud, while
 * its files lie in the temporary folder. Results already present at the start are not probed
 * again, and several tests use this to run one probe alone.
 */
#include "fs/FSProbes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudStorage.h"
#include "core/PeerID.h"
#include "core/TransferSettings.h"
#include "fs/FileInfoImpl.h"
#include "fs/ShareContext.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/Handle.h"
#include "support/FolderKeyWithPeer.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/Undeletable.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"
#include "util/Sanitizers.h"

namespace {

using Key = FSProbesController::Key;

PeerID PeerIDEndingIn(uint8_t a, uint8_t b) {
  // The bytes not listed are zero. Different endings are what the tests need, because the probe
  // file's name is built from the last two bytes.
  uint8_t bytes[PeerID::kSize] = {0x20, 1, 2, 3};
  bytes[PeerID::kSize - 2] = a;
  bytes[PeerID::kSize - 1] = b;
  return PeerID::FromBytes(bytes, sizeof(bytes));
}

// What a test bends of a local storage.
struct Bends {
  enum class Times {
    kKept,
    // Modification times rounded down to even seconds.
    kEvenSeconds,
    // Setting times answers success and changes nothing.
    kIgnored,
    // Setting times fails with EPERM.
    kRefused,
  };
  // The defaults bend nothing, so a test names just the fault it wants and the rest behaves as the
  // local storage does.
  Times times = Times::kKept;
  // Reads give their first byte flipped.
  bool corruptReads = false;
  // Without a value the real name of the local file system is given.
  std::optional<std::string> fileSystemName;
  // The creation time file information reports (local storage: -1).
  std::optional<int64_t> creationTime;
  // Answers that the storage keeps no folders of its own.
  bool noFolders = false;
  // Answers as a cloud storage without streams or settable times; its cloud
  // folder path stands for the test's local folder.
  std::string cloudRoot;
};

class BentHandle final : public FileHandle {
 public:
  // The handle keeps its own copy of the bends and so does not depend on the bridge that made it.
  // The using line below keeps the other overloads of SetFileTimes visible, which the override
  // would hide.
  BentHandle(std::string path, const Bends& bends) : FileHandle(std::move(path)), bends_(bends) {}

  using SyncHandle::SetFileTimes;
  bool SetFileTimes(int64_t modificationTime, int64_t creationTime, ErrorInfo* err) override {
    switch (bends_.times) {
      case Bends::Times::kKept:
        break;
      case Bends::Times::kEvenSeconds:
        // Clears the lowest bit: 1000000001 becomes 1000000000 and 1000000002 stays. The creation
        // time passes through unrounded.
        modificationTime &= ~int64_t{1};
        break;
      case Bends::Times::kIgnored:
        return true;
      case Bends::Times::kRefused:
        // The error is recorded as well as returned, since the probes print its number: the tests
        // look for "- 1" at the end of the log line.
        RecordError(EPERM, err);
        return false;
    }
    return FileHandle::SetFileTimes(modificationTime, creationTime, err);
  }
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override {
    const uint32_t count = FileHandle::ReadAsync(buffer, length, offset, result);
    // Flips the byte only after something was read, so an empty or failed read does not touch the
    // buffer. XOR with 0xFF changes any byte value, so a comparison is certain to notice.
    if (bends_.corruptReads && count > 0) static_cast<uint8_t*>(buffer)[0] ^= 0xFF;
    return count;
  }

 private:
  const Bends bends_;
};

class CreationTimeInfo final : public FileInfoImpl {
 public:
  CreationTimeInfo(std::string path, uint32_t flags, int64_t creationTime)
      : FileInfoImpl(std::move(path), flags), creationTime_(creationTime) {}
  int64_t GetCreationTime() const override { return creationTime_; }

 private:
  const int64_t creationTime_;
};

class BentBridge final : public FSBridgeImpl {
 public:
  BentBridge(Bends bends, std::string folder)
      : bends_(std::move(bends)), folder_(std::move(folder)) {}

  std::string GetFileSystemName(const std::string& path) const override {
    // The path is translated first, because a cloud path means nothing to the local lookup, which
    // runs even when a fixed name replaces its answer.
    return bends_.fileSystemName.value_or(FSBridgeImpl::GetFileSystemName(Local(path)));
  }
  // A cloud root that is set is the single switch for cloud behavior; the answers on streams and
  // file times follow from it.
  bool IsCloud() const override { return !bends_.cloudRoot.empty(); }
  bool SupportsFolders() const override { return !bends_.noFolders; }
  bool SupportsStreams() const override { return !IsCloud(); }
  bool SupportsSetFileTimes() const override { return !IsCloud(); }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override {
    // Only regular files get the bent handle. Folders and links go to the local bridge, and so do
    // asynchronous handles, which means corruptReads and the time faults do not reach them.
    if (entryType == SyncHandle::kTypeFile)
      return std::make_shared<BentHandle>(Local(path), bends_);
    return FSBridgeImpl::CreateHandle(Local(path), entryType);
  }
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string& path,
                                                    AsyncIO* target) const override {
    return FSBridgeImpl::CreateAsyncFileHandle(Local(path), target);
  }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags) const override {
    // The special information is used only when a creation time was asked for; otherwise the local
    // bridge's own information is returned.
    if (bends_.creationTime.has_value()) {
      return SyncFileInfo(
          std::make_shared<CreationTimeInfo>(Local(path), flags, *bends_.creationTime));
    }
    return FSBridgeImpl::CreateFileInfo(Local(path), flags);
  }

 private:
  std::string Local(const std::string& path) const {
    // A path outside the cloud root, or any path when there is no root, passes unchanged.
    if (!IsCloud() || !path.starts_with(bends_.cloudRoot)) return path;
    return folder_ + path.substr(bends_.cloudRoot.size());
  }

  const Bends bends_;
  const std::string folder_;
};

// A share whose key's PeerID ends in 3F A2, over a settings level of its own.
class FSProbesTest : public testing::Test {
 protected:
  FSProbesTest() {
    // The defaults go to the parent level. Tests change settings_ below it, so a reset there
    // brings the default back into view.
    TransferSettings::RegisterDefaults(*root_);
    share_->SetFolderKey(MakeKeyWithPeerID(PeerIDEndingIn(0x3F, 0xA2)), settings_);
  }
  // The probes hold the share: the owner breaks the cycle.
  ~FSProbesTest() override { share_->ReleaseProbes(); }

  // Looked up anew on each call instead of being stored, since tests set the folder key again
  // between cases.
  FSProbesController& Probes() { return *share_->probes; }

  // The local bridge of path, the probes set up as the configuration load
  // does with stored (a bencoded configuration, none when empty).
  void UseLocal(const std::string& path, const std::string& stored = "") {
    // The bridge is in the share before Init runs, so the probes work on the storage that belongs
    // to this path.
    share_->SetBridge(settings_, path);
    Init(path, stored);
  }
  void UseBent(const Bends& bends, const std::string& path) {
    share_->bridge = std::make_shared<BentBridge>(bends, folder_.Path());
    Init(path, "");
  }
  void Init(const std::string& path, const std::string& stored) {
    // The parsed entity lasts only until Init returns, so the controller must take what it needs
    // from the dictionary during the call. An empty text is passed on as null, which differs from
    // a dictionary without entries.
    const BencEntity config = BencodedDict::FromBytes(stored.data(), stored.size());
    Probes().Init(settings_, share_, path, '/', stored.empty() ? nullptr : &config.AsDict(),
                  "TEST");
  }
  void SetSetting(TransferSettings::Key key, const std::string& text) {
    // ASSERT in a helper leaves the helper only. The test goes on with the old setting but is
    // marked as failed.
    ASSERT_TRUE(settings_->SetValueFromText(key, text.c_str()));
  }

  // The dictionary Save writes, as the configuration holds it.
  std::string Saved() {
    BencStreamWriter writer;
    // Save adds a key and its value to a dictionary that is already open, so both ends are written
    // here.
    writer.AddToken(BencStreamWriter::kDictStart);
    Probes().Save(writer);
    writer.AddToken(BencStreamWriter::kDictEnd);
    const ByteVector saved = writer.TakeBuffer();
    return std::string(reinterpret_cast<const char*>(saved.data()), saved.size());
  }

  // TakeProbes, except that ThreadSanitizer cannot follow the asynchronous
  // probe: the C library runs AIO completions on threads it starts unseen.
  // That build takes the result as measured; the others run it.
  void TakeProbes() {
#if defined(QM_THREAD_SANITIZER)
    // A result that is present keeps the probe from running, so setting 1 skips it. A value loaded
    // from a stored configuration is left alone.
    if (!Probes().Find(FSProbesController::kAsyncIo)) Probes().Set(FSProbesController::kAsyncIo, 1);
#endif
    Probes().TakeProbes();
  }

  // Counts instead of just searching, for tests that must prove a line appeared an exact number of
  // times or not at all.
  static size_t CountLines(const LogCapture& log, const std::string& text) {
    const std::vector<std::string> lines = log.Lines();
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  TempFolder folder_;
  // Members are initialized in the order written: root_ must stand before settings_, which takes
  // it as its parent.
  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(root_);
  std::shared_ptr<ShareContext> share_ = std::make_shared<ShareContext>();
};

TEST_F(FSProbesTest, ProbesARealFolderAndSavesThePresentResultsInTableOrder) {
  UseLocal(folder_.Path());
  EXPECT_EQ(Probes().GetProbeFileName(), ".fsprobe.3FA2");
  // The capture starts before the probes run, because their messages are part of what is checked.
  LogCapture log(0x80000002u);
  TakeProbes();

  EXPECT_TRUE(Probes().IsTaken());
  EXPECT_TRUE(ListNames(folder_.Path()).empty()) << "the probe file is left behind";
  EXPECT_TRUE(log.Contains("FC[TEST]: stream probe taken, alternate streams (xattrs) supported"));
  EXPECT_TRUE(log.Contains("FC[TEST]: o_excl fs probe passed"));
#if !defined(QM_THREAD_SANITIZER)
  EXPECT_TRUE(log.Contains("FC[TEST]: async_io probe taken successfully"));
#endif

  // The bridge names the file system as the mount table does; a folder that
  // statfs calls ext2/ext3 is on one of those.
  const std::string fsName = share_->bridge->GetFileSystemName(folder_.Path());
  std::string statType;
  ASSERT_EQ(RunCommand("stat -f -c %T '" + folder_.Path() + "'", &statType), 0);
  // statfs reports the same type for ext2, ext3 and ext4, which is why stat can say only
  // "ext2/ext3" and the check below accepts three names.
  const bool ext = statType.starts_with("ext2/ext3");
  if (ext) {
    EXPECT_TRUE(fsName == "ext2" || fsName == "ext3" || fsName == "ext4") << fsName;
  }

  const std::string saved = Saved();
  EXPECT_TRUE(saved.starts_with("d9:fs_probesd16:probes_file_name13:.fsprobe.3FA2")) << saved;
  // Must stay alive as long as stored, which is a reference into it.
  const BencEntity parsed = BencodedDict::FromBytes(saved.data(), saved.size());
  const BencodedDict& stored = parsed.AsDict().Find("fs_probes")->AsDict();
  struct Expected {
    Key key;
    int32_t value;
  };
  const Expected expected[] = {
      {FSProbesController::kOpenCreateNewApi, 1},
      {FSProbesController::kAlternateDataStreams, 1},
      {FSProbesController::kAsyncIo, 1},
      {FSProbesController::kETags, 0},
      {FSProbesController::kMtimeResolution, 0},
      // Local storage keeps no creation time.
      {FSProbesController::kCtime, 0},
      {FSProbesController::kFolderNotify, 1},
      {FSProbesController::kExtDirInfoWin32, 0},
      {FSProbesController::kOpplocks, 0},
      {FSProbesController::kFakeFolders, 1},
  };
  // -9 is no result a probe gives, so a key missing from the dictionary fails the comparison
  // instead of passing as 0.
  for (const Expected& e : expected) {
    const char* name = FSProbesController::kKeys[e.key].name;
    EXPECT_EQ(stored.GetInt(name, -9), e.value) << name;
  }
  EXPECT_EQ(stored.GetString("file_system_type"), fsName);
  // Other file systems may refuse unbuffered access, so the value is fixed only where the type is
  // known.
  if (ext) {
    EXPECT_EQ(stored.GetInt("unbuffered_io", -9), 1);
  }
  // Only the stored configuration sets it.
  EXPECT_EQ(stored.Find("get_final_path_by_handle_api"), nullptr);

  // Every present result is written, in the table's order.
  size_t last = 0;
  for (uint32_t key = FSProbesController::kOpenCreateNewApi; key < FSProbesController::kKeyCount;
       ++key) {
    const std::string name = FSProbesController::kKeys[key].name;
    // The search includes the length prefix, as in "19:open_create_new_api", so a name that is
    // part of a longer one cannot match by mistake.
    const size_t at = saved.find(std::to_string(name.size()) + ":" + name);
    ASSERT_NE(at, std::string::npos) << name;
    // Each position must lie behind the one before it. This proves the order, which a lookup by
    // name in the parsed dictionary would not show.
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST_F(FSProbesTest, AMissingFolderIsOnlyReported) {
  const std::string missing = folder_ / "missing";
  UseLocal(missing);
  LogCapture log(0x80000002u);
  // No probe runs, the asynchronous one neither.
  Probes().TakeProbes();

  // The probes count as taken although none ran.
  EXPECT_TRUE(Probes().IsTaken());
  // One line for the whole folder, not one for each probe that was skipped.
  EXPECT_EQ(CountLines(log, "FC[TEST]"), 1u);
  EXPECT_TRUE(log.Contains("FC[TEST]: skip fs probes, path \"" + missing + "\" does not exist"));
  // No result may be present at all. The fixture's own TakeProbes could set kAsyncIo beforehand,
  // which is one more reason to call the controller directly here.
  for (uint32_t key = 0; key < FSProbesController::kKeyCount; ++key) {
    EXPECT_FALSE(Probes().Find(static_cast<Key>(key)).has_value()) << key;
  }
  // With no results to write, the entry holds nothing but the probe file's name.
  EXPECT_EQ(Saved(), "d9:fs_probesd16:probes_file_name13:.fsprobe.3FA2ee");
}

TEST_F(FSProbesTest, AFilePathIsProbedInItsFolder) {
  const std::string file = folder_.Write("file", "x");
  UseLocal(file);
  TakeProbes();
  // The stored path moves from the file to its parent folder, and the file itself is left alone.
  EXPECT_EQ(Probes().GetPath(), folder_.Path());
  EXPECT_EQ(Probes().Find(FSProbesController::kOpenCreateNewApi), 1);
  EXPECT_EQ(ListNames(folder_.Path()), std::vector<std::string>{"file"});
}

// A stored name is taken only in the agent's own form; anything else could
// send the probes, and their deletes, elsewhere.
TEST_F(FSProbesTest, StoredProbeFileName) {
  struct Case {
    const char* stored;
    const char* name;
  };
  // A stored name must be ".fsprobe." and exactly four hex digits in either case, and its spelling
  // is kept. Five digits, the letter G, a folder in front, an empty name or an integer are all
  // refused, and the name then comes from the PeerID: 3F A2 gives ".fsprobe.3FA2".
  const Case cases[] = {
      // Another agent's name stays, whatever this agent's PeerID.
      {"d9:fs_probesd16:probes_file_name13:.fsprobe.00AAee", ".fsprobe.00AA"},
      {"d9:fs_probesd16:probes_file_name13:.fsprobe.beefee", ".fsprobe.beef"},
      {"d9:fs_probesd16:probes_file_name4:../xee", ".fsprobe.3FA2"},
      {"d9:fs_probesd16:probes_file_name15:a/.fsprobe.1234ee", ".fsprobe.3FA2"},
      {"d9:fs_probesd16:probes_file_name14:.fsprobe.12345ee", ".fsprobe.3FA2"},
      {"d9:fs_probesd16:probes_file_name13:.fsprobe.12G4ee", ".fsprobe.3FA2"},
      {"d9:fs_probesd16:probes_file_name0:ee", ".fsprobe.3FA2"},
      {"d9:fs_probesd16:probes_file_namei5eee", ".fsprobe.3FA2"},
      {"d9:fs_probesdee", ".fsprobe.3FA2"},
      {"d9:fs_probesi1ee", ".fsprobe.3FA2"},
      {"de", ".fsprobe.3FA2"},
  };
  for (const Case& c : cases) {
    share_->SetFolderKey(MakeKeyWithPeerID(PeerIDEndingIn(0x3F, 0xA2)), settings_);
    UseLocal(folder_.Path(), c.stored);
    EXPECT_EQ(Probes().GetProbeFileName(), c.name) << c.stored;
  }
  // The suffix is the last two PeerID bytes, big-endian.
  share_->SetFolderKey(MakeKeyWithPeerID(PeerIDEndingIn(0x00, 0x01)), settings_);
  UseLocal(folder_.Path());
  // Zeros are kept in front, so the bytes 00 01 still give four digits.
  EXPECT_EQ(Probes().GetProbeFileName(), ".fsprobe.0001");
}

TEST_F(FSProbesTest, StoredResultsAreNotProbedAgainAndWrittenBackUnchanged) {
  // The order differs from the table's on purpose, with mtime_resolution before etags, and
  // opplocks holds 7.
  const std::string stored =
      "d9:fs_probesd16:probes_file_name13:.fsprobe.00AA16:mtime_resolutioni1e5:etagsi0e"
      "16:file_system_type3:xfs8:opplocksi7eee";
  Bends neverKept;
  // This storage would make a resolution probe give 0 after many steps, so the stored 1 can
  // survive only if that probe does not run.
  neverKept.times = Bends::Times::kIgnored;
  share_->bridge = std::make_shared<BentBridge>(neverKept, folder_.Path());
  Init(folder_.Path(), stored);
  EXPECT_EQ(Probes().Find(FSProbesController::kETags), 0);
  EXPECT_EQ(Probes().Find(FSProbesController::kMtimeResolution), 1);
  // A stored number other than 0 is brought to 1, and 1 is what Save writes afterwards.
  EXPECT_EQ(Probes().Find(FSProbesController::kOpplocks), 1);
  EXPECT_EQ(Probes().GetFileSystemType(), "xfs");
  // The stored values in the table's order, with etags now in front and 7 turned into 1.
  const std::string written =
      "d9:fs_probesd16:probes_file_name13:.fsprobe.00AA5:etagsi0e16:mtime_resolutioni1e"
      "16:file_system_type3:xfs8:opplocksi1eee";
  EXPECT_EQ(Saved(), written);

  LogCapture log(0x80000002u);
  TakeProbes();
  // The storage never keeps a time: a probe that ran would step 127 times.
  EXPECT_EQ(CountLines(log, "mtime probe step"), 0u);
  EXPECT_EQ(Probes().Find(FSProbesController::kMtimeResolution), 1);
  EXPECT_EQ(Probes().GetFileSystemType(), "xfs");
  // The probes that had no stored result did run. Their results take their own places in the
  // table, so open_create_new_api now stands before etags.
  EXPECT_TRUE(Saved().starts_with(
      "d9:fs_probesd16:probes_file_name13:.fsprobe.00AA19:open_create_new_api"));
}

TEST_F(FSProbesTest, ModificationTimeResolution) {
  struct Case {
    const char* name;
    Bends::Times times;
    int32_t resolution;
    // Number of log lines for times that did not read back within the resolution tried.
    size_t steps;
    const char* line;
  };
  // With even seconds, 1000000001 reads back as 1000000000 and misses at resolution 0; the next
  // try matches, which gives 1 after one step. A storage that never keeps a time uses up 127 steps
  // and ends with 0, the same value as a perfect one. A refusal stops at once, so it logs an error
  // and no step.
  const Case cases[] = {
      {"kept", Bends::Times::kKept, 0, 0, nullptr},
      // 1000000001 reads back one second off, 1000000002 matches.
      {"even seconds", Bends::Times::kEvenSeconds, 1, 1,
       "FC[TEST]: mtime probe step, res = 0, actual_mtime = 1000000000, expected_mtime = "
       "1000000001"},
      {"never kept", Bends::Times::kIgnored, 0, 127, nullptr},
      {"refused", Bends::Times::kRefused, 0, 0,
       "FC[TEST]: Failed to check modification time resolution  - 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the key and calling Init again for each case clears what the last case measured. A
    // result left over would keep the probe from running.
    share_->SetFolderKey(MakeKeyWithPeerID(PeerIDEndingIn(0x3F, 0xA2)), settings_);
    Bends bends;
    bends.times = c.times;
    UseBent(bends, folder_.Path());
    LogCapture log(0x80000002u);
    TakeProbes();
    EXPECT_EQ(Probes().Find(FSProbesController::kMtimeResolution), c.resolution);
    EXPECT_EQ(CountLines(log, "mtime probe step"), c.steps);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line));
    }
    // The probe file has to be gone after a failed probe as well as after a good one.
    EXPECT_TRUE(ListNames(folder_.Path()).empty());
  }
}

TEST_F(FSProbesTest, CreationTimeAgainstTheResolution) {
  struct Case {
    std::optional<int64_t> creationTime;
    Bends::Times times;
    int32_t ctime;
    const char* line;
  };
  // The probe sets 1000000001 as the creation time and 1000010001 as the modification time, far
  // enough apart to tell which one comes back. The reported time may differ from 1000000001 by the
  // resolution found before: 1000000002 passes at resolution 1 and fails at 0. This makes the
  // resolution probe a precondition of this one. In the last row the reported time is right, but
  // the times could not be set, so the answer is still 0.
  const Case cases[] = {
      {std::nullopt, Bends::Times::kKept, 0,
       "FC[TEST]: probe file has invalid ctime, marking as unsupported"},
      // The time set as the modification time is no creation time.
      {1000010001, Bends::Times::kEvenSeconds, 0,
       "FC[TEST]: probe file ctime differs from expected, 1000010001 != 1000000001 (res = 1)"},
      {1000000002, Bends::Times::kEvenSeconds, 1, nullptr},
      {1000000002, Bends::Times::kKept, 0, nullptr},
      {1000000001, Bends::Times::kRefused, 0,
       "FC[TEST]: unable to set mtime&ctime on probe file - 1"},
  };
  for (const Case& c : cases) {
    // Shows -1 for the case that uses the local storage's own answer.
    SCOPED_TRACE(c.creationTime.value_or(-1));
    share_->SetFolderKey(MakeKeyWithPeerID(PeerIDEndingIn(0x3F, 0xA2)), settings_);
    Bends bends;
    bends.times = c.times;
    bends.creationTime = c.creationTime;
    UseBent(bends, folder_.Path());
    LogCapture log(0x80000002u);
    TakeProbes();
    EXPECT_EQ(Probes().Find(FSProbesController::kCtime), c.ctime);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line));
    }
  }
}

TEST_F(FSProbesTest, FolderNotificationByFileSystemName) {
  struct Case {
    const char* fsName;
    int32_t folderNotify;
  };
  // The Linux bridge answers "nfs" and "nfs4"; the NFS server's own control
  // file system ("nfsd") holds no folders to sync.
  const Case cases[] = {{"NFS", 0},  {"nfs", 0},   {"nfs4", 0}, {"NFS4", 0}, {"Nfs3", 0},
                        {"nfsd", 1}, {"nfs4x", 1}, {"nf", 1},   {"", 1},     {"ext4", 1}};
  // The name matches in any case when it is "nfs" alone or with a version digit at the end. One
  // more character, as in "nfs4x", makes it another file system, and an empty name counts as one
  // that notifies.
  for (const Case& c : cases) {
    share_->SetFolderKey(MakeKeyWithPeerID(PeerIDEndingIn(0x3F, 0xA2)), settings_);
    Bends bends;
    bends.fileSystemName = c.fsName;
    UseBent(bends, folder_.Path());
    TakeProbes();
    // The name is kept as the bridge spelled it; case is ignored only in the comparison.
    EXPECT_EQ(Probes().GetFileSystemType(), c.fsName);
    EXPECT_EQ(Probes().GetFolderNotify(), c.folderNotify != 0) << c.fsName;
  }
}

// The folder probe's folder that cannot be deleted again is logged with the
// reason; the probe's result stands.
TEST_F(FSProbesTest, AFakeFolderThatCannotBeDeletedIsLogged) {
  Bends bends;
  bends.noFolders = true;
  UseBent(bends, folder_.Path());
  // Only the folder probe runs.
  for (uint32_t key = 0; key < FSProbesController::kKeyCount; ++key) {
    // Results that are present are skipped, so filling in all the others leaves one probe to run
    // and keeps its log and files apart from theirs.
    if (key != FSProbesController::kFakeFolders) Probes().Set(static_cast<Key>(key), 0);
  }
  const std::string probe = folder_ / Probes().GetProbeFileName();
  // The folder is put where the probe will make its own, with an entry below it that cannot be
  // removed. Deleting the probe folder then has to fail.
  ASSERT_EQ(mkdir(probe.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((probe + "/stuck").c_str(), 0755), 0);
  {
    const Undeletable stuck(probe + "/stuck", Undeletable::OnRefusal::kReport);
    // Holding an entry in place may not be possible on this machine. The test then counts as
    // skipped with the reason, not as passed.
    if (!stuck.IsHeld()) GTEST_SKIP() << stuck.Refusal();
    LogCapture log(0x80000002u);
    TakeProbes();
    // The text stops before the error number, which depends on how the entry is held.
    EXPECT_TRUE(log.Contains("FC[TEST]: unable to delete folder \"" + probe +
                             "\" after taking fake_folders probe, error "));
    EXPECT_EQ(Probes().Find(FSProbesController::kFakeFolders), 1);
  }
}

// The folder probe deletes only the folder it made: a name below it that
// the probe never wrote (a service may list any) stays, and the probe's
// result stands.
TEST_F(FSProbesTest, TheFolderProbeDeletesOnlyItsFolder) {
  Bends bends;
  bends.noFolders = true;
  UseBent(bends, folder_.Path());
  for (uint32_t key = 0; key < FSProbesController::kKeyCount; ++key) {
    if (key != FSProbesController::kFakeFolders) Probes().Set(static_cast<Key>(key), 0);
  }
  const std::string probe = folder_ / Probes().GetProbeFileName();
  // The folder exists before the probe runs, with a file inside that makes it impossible to remove
  // as an empty folder.
  ASSERT_EQ(mkdir(probe.c_str(), 0755), 0);
  folder_.Write(Probes().GetProbeFileName() + "/other.txt", "not the probe's");
  TakeProbes();
  // A delete that went through the folder's contents would have taken this file along.
  EXPECT_EQ(ReadFileText(probe + "/other.txt"), "not the probe's");
  // 1 although the folder is still there: the result tells what the storage does, not whether the
  // cleanup worked.
  EXPECT_EQ(Probes().Find(FSProbesController::kFakeFolders), 1);
}

TEST_F(FSProbesTest, UnbufferedReadBackMismatch) {
  Bends bends;
  bends.corruptReads = true;
  UseBent(bends, folder_.Path());
  LogCapture log(0x80000002u);
  TakeProbes();
  std::string statType;
  ASSERT_EQ(RunCommand("stat -f -c %T '" + folder_.Path() + "'", &statType), 0);
  // 0 is right on any file system, since either the unbuffered access is refused or the flipped
  // byte spoils the comparison. Only the log tells which it was.
  EXPECT_EQ(Probes().Find(FSProbesController::kUnbufferedIo), 0);
  // Where the file system takes O_DIRECT at all, the read-back is what fails.
  if (statType.starts_with("ext2/ext3")) {
    EXPECT_TRUE(
        log.Contains("FC[TEST]: mark unbuffered_io as unsupported, read data mismatch for "
                     "file \"" +
                     folder_.Path() + "/.fsprobe.3FA2\""));
  }
}

TEST_F(FSProbesTest, EndpointPatternsSplitAtEverySemicolon) {
  struct Case {
    const char* text;
    std::vector<std::string_view> patterns;
  };
  // A text with n semicolons gives n + 1 patterns, and empty ones are kept: "a;" gives "a" and an
  // empty pattern, and an empty text gives one empty pattern. The test below relies on this, as an
  // empty pattern matches an empty endpoint.
  const Case cases[] = {
      {"*foo;;*bar*", {"*foo", "", "*bar*"}},
      {"", {""}},
      {"*backblaze*", {"*backblaze*"}},
      {"a;", {"a", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FSProbesController::SplitEndpointPatterns(c.text), c.patterns) << c.text;
  }
}

// A cloud folder in a bucket whose credentials name the endpoint.
TEST_F(FSProbesTest, CloudFolderEndpoints) {
  struct Case {
    const char* path;
    // Stored S3 credentials of bucket-a; none when null.
    const char* endpoint;
    // Null leaves the default patterns in force; an empty text replaces them with a single empty
    // pattern.
    const char* setting;
    int32_t etags;
    const char* matched;
    // No value means that the probe leaves no result, which is different from a result of 0.
    std::optional<int32_t> mtimeResolution;
  };
  // Stored credentials alone make the resolution 1, whatever the endpoint says; without them S3
  // gives 0. ETags depend on the patterns: "x.foo" fits "*foo", while "example.org" fits none of
  // "*foo", the empty pattern and "*bar*", so ETags stay on. An empty endpoint is caught by the
  // empty pattern between the two semicolons, or by an empty setting.
  const Case cases[] = {
      {"cloud://s3/region-1/bucket-a", nullptr, nullptr, 1, nullptr, 0},
      {"cloud://s3/region-1/bucket-a", "s3.eu-central-003.backblazeb2.com", nullptr, 0,
       "*backblaze*", 1},
      {"cloud://s3/region-1/bucket-a", "", "*foo;;*bar*", 0, "", 1},
      {"cloud://s3/region-1/bucket-a", "cdn.bar.example", "*foo;;*bar*", 0, "*bar*", 1},
      {"cloud://s3/region-1/bucket-a", "x.foo", "*foo;;*bar*", 0, "*foo", 1},
      {"cloud://s3/region-1/bucket-a", "example.org", "*foo;;*bar*", 1, nullptr, 1},
      {"cloud://s3/region-1/bucket-a", "example.org", "", 1, nullptr, 1},
      {"cloud://s3/region-1/bucket-a", "", "", 0, "", 1},
      {"cloud://od/tenant/site/drive", nullptr, nullptr, 1, nullptr, 0},
      {"cloud://af/account/share", nullptr, nullptr, 1, nullptr, 0},
      {"cloud://gs/project/bucket", nullptr, nullptr, 1, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // Null pointers are shown as "-", because a std::string must not be built from null.
    SCOPED_TRACE(std::string(c.path) + " " + (c.endpoint ? c.endpoint : "-") + " " +
                 (c.setting ? c.setting : "-"));
    share_->SetFolderKey(MakeKeyWithPeerID(PeerIDEndingIn(0x3F, 0xA2)), settings_);
    if (c.endpoint != nullptr) {
      S3Credentials credentials;
      credentials.bucket = "bucket-a";
      credentials.endpoint = c.endpoint;
      // This storage is shared by the whole process, so the entry is erased again after the
      // probes. Left in place, it would give the next case credentials that it expects to be
      // missing.
      CloudStorage::Instance().GetStorage<S3Credentials>()->Set(credentials, false);
    }
    // Goes back to the default first, or the patterns of the previous case would also apply to
    // rows without a setting.
    settings_->ResetValue(TransferSettings::kEtagDisableEndpoints, false);
    if (c.setting != nullptr) SetSetting(TransferSettings::kEtagDisableEndpoints, c.setting);
    Bends bends;
    // The cloud path is both the root to translate and the path to probe, so the probe file ends
    // up in the temporary folder.
    bends.cloudRoot = c.path;
    UseBent(bends, c.path);
    LogCapture log(0x80008002u);
    // A cloud folder makes no asynchronous requests.
    Probes().TakeProbes();
    CloudStorage::Instance().GetStorage<S3Credentials>()->Erase("bucket-a");

    EXPECT_EQ(Probes().Find(FSProbesController::kETags), c.etags);
    // The rows with a matched pattern all have an endpoint, so it is not null in the message
    // below.
    if (c.matched != nullptr) {
      EXPECT_TRUE(log.Contains("FC[TEST]: mark etags as unsupported, endpoint \"" +
                               std::string(c.endpoint) + "\" matches pattern \"" + c.matched +
                               "\""));
    } else {
      EXPECT_EQ(CountLines(log, "mark etags as unsupported"), 0u);
    }
    // Compares two optional values: the Google row passes only if no result is present.
    EXPECT_EQ(Probes().Find(FSProbesController::kMtimeResolution), c.mtimeResolution);
    if (c.endpoint == nullptr && std::string(c.path).starts_with("cloud://s3")) {
      EXPECT_TRUE(log.Contains("No credentials \"s3\" for key \"bucket-a\""));
    }
    // The log line speaks of 2 where the result holds 1, so the two must not be compared with each
    // other.
    if (c.mtimeResolution == 1) {
      EXPECT_TRUE(log.Contains(std::string("FC[TEST]: set mtime resolution to 2 for non-default "
                                           "s3 endpoint ") +
                               c.endpoint));
    }
    // What a cloud folder does not probe, or answers without an experiment.
    EXPECT_FALSE(Probes().Find(FSProbesController::kOpenCreateNewApi).has_value());
    EXPECT_FALSE(Probes().Find(FSProbesController::kAsyncIo).has_value());
    EXPECT_FALSE(Probes().Find(FSProbesController::kAlternateDataStreams).has_value());
    EXPECT_FALSE(Probes().Find(FSProbesController::kCtime).has_value());
    // 0 and 1 here are results that are present, while the four above are absent and so would not
    // be written by Save.
    EXPECT_EQ(Probes().Find(FSProbesController::kUnbufferedIo), 0);
    EXPECT_EQ(Probes().Find(FSProbesController::kFakeFolders), 1);
  }
}

}  // namespace

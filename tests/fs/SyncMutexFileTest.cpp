// A folder's mutex file guard on a local disk: the files it keeps (read back
// with xxd), its scheduled and forced checks, the errors it reports to the
// folder, its saved form with the older configurations, and the drive test.
#include "fs/SyncMutexFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrorHandler.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplFaulty.h"
#include "fs/MutexTestBridge.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

// Its bytes all differ, so a wrong byte order would show: written with the lowest byte first it
// reads 01 02 03 up to 08 in the files.
constexpr uint64_t kInstance = 0x0807060504030201;

// What reached the folder's handler, in order: "error <scope> <code>" or
// "clear <scope>", codes in full.
class RecordingHandler : public ErrorHandler {
 public:
  // Reports arrive on the core thread while the test's own thread takes the lists, so every access
  // to them holds the mutex. Text and description are kept apart because most tests compare only
  // scope and code.
  void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) override {
    const auto transferError = error->AsTransferError();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("error " + std::to_string(transferError->GetScope()) + " " +
                      std::to_string(transferError->GetCode()));
    descriptions_.push_back(transferError->GetDescription());
  }
  void ClearTransferErrors(int32_t scope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("clear " + std::to_string(scope));
  }
  // The guard is expected to withdraw its errors by scope only; a call of this or of
  // RemoveErrorsIf fails the running test.
  void ClearError(int32_t, SYNC_ERROR) override { ADD_FAILURE(); }
  void RemoveErrorsIf(const ErrorPredicate&) override { ADD_FAILURE(); }
  SYNC_ERROR GetErrorCodeOfScope(int32_t) const override { return SE_NO_ERROR; }
  // The swap leaves the list empty, so each call gives only what arrived since the call before it.
  // The descriptions are a separate list that this does not drain.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> events;
    events.swap(events_);
    return events;
  }
  // The descriptions of the errors reported so far, in order.
  std::vector<std::string> TakeDescriptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> descriptions;
    descriptions.swap(descriptions_);
    return descriptions;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> descriptions_;
};

// The cast lets the values wrap past 255. Counting(32, 0x40) gives 0x40 to 0x5F.
ByteVector Counting(size_t n, uint8_t first) {
  ByteVector bytes;
  for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
  return bytes;
}

// Shifts the lowest byte out first whatever the machine's own byte order: 7 becomes
// "0700000000000000".
std::string LittleEndianHex(uint64_t value) {
  ByteVector bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return LowerHex(bytes);
}

// Built from the range and not from a C string, because the identifiers contain zero bytes: a
// version of 7 alone brings seven of them.
std::string Text(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A folder with its ".sync" preferences folder, its settings level, the core
// thread that carries reports to its handler, and a test clock.
class SyncMutexFileTest : public testing::Test {
 protected:
  // The preferences folder has to exist before a test builds a guard in it. The last two bytes of
  // the peer id, 0x1A and 0x2B, give the suffix ".1A2B" that own_ expects.
  SyncMutexFileTest() {
    TransferSettings::RegisterDefaults(*root_);
    EXPECT_EQ(mkdir(prefs_.c_str(), 0700), 0);
    peerId_.back() = 0x2B;
    peerId_[18] = 0x1A;
  }

  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(settings_->SetValueFromText(key, text));
  }
  // The suffix is worked out from peerId_ at each call, so a test that changes those bytes gets
  // the guard of another agent on the same folder. Without a cver the guard has no cluster version
  // to start from.
  std::unique_ptr<SyncMutexFile> Make(std::optional<int64_t> cver, bool verify = true,
                                      const ByteVector* shareId = nullptr) {
    return std::make_unique<SyncMutexFile>(settings_, folder_.Path(), prefs_, FSBridge(bridge_),
                                           shareId != nullptr ? *shareId : share_, kInstance, false,
                                           handler_, SyncMutexFile::FormatSuffix(peerId_), cver,
                                           verify, false);
  }
  // ".00FF" is the suffix for a saved form that names none. It differs from the ".1A2B" of Make,
  // so a test can tell which of the two was used.
  std::shared_ptr<SyncMutexFile> Load(const BencEntity& saved) {
    return SyncMutexFile::Load(settings_, folder_.Path(), prefs_, FSBridge(bridge_), share_, saved,
                               ".00FF", handler_, false);
  }
  // The reports that reached the handler so far.
  std::vector<std::string> Reports() {
    // The reports travel over the core thread. Waiting for an empty task there lets those already
    // under way arrive before the list is taken; without it the result would depend on timing.
    EXPECT_TRUE(thread_.RunAndWait([] {}));
    return handler_->Take();
  }
  // The file's bytes as xxd prints them, "" when it cannot.
  static std::string Xxd(const std::string& path) {
    std::string out;
    // xxd breaks its plain output into lines, which tr joins again, since an identifier of 40
    // bytes is longer than one line. The pipeline's exit code is normally that of tr, so a file
    // that xxd cannot open shows as empty output.
    if (RunCommand("xxd -p '" + path + "' | tr -d '\\n'", &out) != 0) return "";
    return out;
  }
  std::vector<std::string> DriveTestFiles() const {
    std::vector<std::string> found;
    for (const std::string& name : ListNames(prefs_))
      if (name.rfind("drive_test_", 0) == 0) found.push_back(name);
    return found;
  }

  // The order of these members matters: they are built from top to bottom, and prefs_, id_ and
  // own_ are made from folder_, settings_ from root_. The clock and the core thread come first, so
  // they are there before the rest and go last.
  FakeMonotonicSeconds clock_;
  RunningMessageThread thread_;
  LogCapture log_{0x80000002u};
  TempFolder folder_;
  std::string prefs_ = folder_ / ".sync";
  std::string id_ = prefs_ + "/ID";
  std::string own_ = prefs_ + "/ID.1A2B";
  ByteVector share_ = Counting(32, 0x40);
  ByteVector peerId_ = ByteVector(std::string(20, '\0').data(), 20);
  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
  // A child of root_: the defaults are registered on the parent, and Set changes only this level.
  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(root_);
  std::shared_ptr<MutexTestBridge> bridge_ = std::make_shared<MutexTestBridge>();
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(SyncMutexFileTest, FilesHoldTheIdentifiersAsXxdShows) {
  auto guard = Make(7);
  EXPECT_EQ(guard->GetError(), SE_NO_ERROR);
  // Built with the verify flag: this agent's file at once, the shared one
  // with the first check that follows up.
  EXPECT_EQ(Xxd(own_), LowerHex(share_) + LittleEndianHex(kInstance));
  // Building the guard does not touch the shared file, so a second agent could still be the one to
  // create it.
  EXPECT_NE(access(id_.c_str(), F_OK), 0);
  EXPECT_TRUE(guard->Verify(1, 7, true));
  // 32 bytes of share id, 8 of instance and 8 of cluster version, 48 in all. The agent's own file
  // above ends after the instance, at 40 bytes.
  EXPECT_EQ(Xxd(id_), LowerHex(share_) + LittleEndianHex(kInstance) + LittleEndianHex(7));
  // One clear, though the guard was built and then checked: a success with no current error
  // reports nothing more.
  EXPECT_EQ(Reports(), std::vector<std::string>{"clear 6"});

  // Two agents on one storage: one shared file, one file each.
  std::swap(peerId_[18], peerId_[19]);
  auto other = Make(7);
  // With the two bytes swapped the suffix is ".2B1A". This agent meets a shared file that already
  // holds the same identifier and accepts it.
  EXPECT_TRUE(other->Verify(1, 7, true));
  EXPECT_EQ(ListNames(prefs_), (std::vector<std::string>{"ID", "ID.1A2B", "ID.2B1A"}));
}

TEST_F(SyncMutexFileTest, SavedFormKeepsTheKeyOrder) {
  auto guard = Make(7);
  ASSERT_TRUE(guard->Verify(1, 7, true));
  BencStreamWriter writer;
  guard->Serialize(writer);
  const std::string id = Text(share_) + Text(HexBytes(LittleEndianHex(kInstance))) +
                         Text(HexBytes(LittleEndianHex(7)));
  // The keys come in the order wr, ovr, id, cver, which is not the sorted order a bencoded
  // dictionary usually has, so the bytes are compared as a whole. The id's length is 32 + 8 + 8 =
  // 48. The record of the agent's own file is saved without an id.
  EXPECT_EQ(Text(writer.TakeBuffer()), "6:jmutexd2:wri1e3:ovri0e2:id48:" + id +
                                           "4:cveri7ee6:pmutexd2:wri1e3:ovri0ee" +
                                           "6:suffix5:.1A2B");

  // Read back, nothing is written anew and the records are the same.
  BencStreamWriter wrapped;
  // Serialize writes bare pairs of key and value into a dictionary that the caller has opened. The
  // start and end tokens have to be added here before the bytes can be parsed.
  wrapped.AddToken(BencStreamWriter::kDictStart);
  guard->Serialize(wrapped);
  wrapped.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector bytes = wrapped.TakeBuffer();
  const BencEntity saved = BencodedDict::FromBytes(bytes.data(), bytes.size());
  auto loaded = Load(saved);
  EXPECT_EQ(loaded->GetError(), SE_NO_ERROR);
  // The saved suffix wins over the ".00FF" that Load passes in.
  EXPECT_EQ(loaded->GetSuffix(), ".1A2B");
  EXPECT_EQ(loaded->GetJmutex()->GetState().Id(), guard->GetJmutex()->GetState().Id());
  EXPECT_EQ(loaded->GetPmutex()->GetState().Id(), guard->GetPmutex()->GetState().Id());
  EXPECT_EQ(loaded->GetPmutex()->GetPath(), own_);
}

TEST_F(SyncMutexFileTest, ForeignDeletedAndNewerFilesBecomeFolderErrors) {
  auto guard = Make(7);
  ASSERT_TRUE(guard->Verify(1, 7, true));
  EXPECT_EQ(Reports(), std::vector<std::string>{"clear 6"});

  // Two foreign bytes in place of the 40 expected ones; the log line shows them as 0102 after the
  // identifier the record holds.
  ASSERT_TRUE(WriteFileText(own_, "\x01\x02"));
  EXPECT_FALSE(guard->Verify(1, 7, true));
  EXPECT_EQ(guard->GetError(), SE_SYNC_ID_CORRUPTED);
  EXPECT_TRUE(log_.Contains("MUTEX[" + own_ + "]: share id mismatch, " +
                            guard->GetPmutex()->GetState().Id().ToString() + " != 0102"));
  EXPECT_EQ(Reports(), std::vector<std::string>{"error 6 1000000036893"});

  // A success clears the error before the next one can be taken.
  ASSERT_TRUE(WriteFileText(own_, Text(guard->GetPmutex()->GetState().Id())));
  EXPECT_TRUE(guard->Verify(1, 7, true));
  ASSERT_EQ(unlink(own_.c_str()), 0);
  // A forced check of a file that was written before and is now gone fails; it does not write the
  // file again, which would hide that the storage was changed.
  EXPECT_FALSE(guard->Verify(1, 7, true));
  EXPECT_TRUE(log_.Contains("MUTEX[" + own_ + "]: mutex file not found"));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"clear 6", "error 6 1000000036892"}));

  // The shared file now carries a newer cluster version: it keeps it.
  auto fresh = Make(7);
  // A new guard writes its own file anew and accepts the shared one, which still carries version 7
  // from the start of the test.
  ASSERT_TRUE(fresh->Verify(1, 7, true));
  const std::string newer = LowerHex(share_) + LittleEndianHex(kInstance) + LittleEndianHex(9);
  ASSERT_TRUE(WriteFileText(id_, Text(HexBytes(newer))));
  // The file says 9 and the caller says 7. The check fails and leaves the file alone; writing 7
  // over it would take the newer version away from the other agents.
  EXPECT_FALSE(fresh->Verify(1, 7, true));
  EXPECT_EQ(fresh->GetError(), SE_CLUSTER_VERSION_IS_OLD);
  EXPECT_EQ(Xxd(id_), newer);
  EXPECT_EQ(Reports(), (std::vector<std::string>{"clear 6", "error 6 1000000036928"}));
  // Only a share in a cluster state of 4 or lower looks at the shared file.
  fresh->SetError(SE_NO_ERROR, "");
  // The shared file still holds 9, yet the check passes in state 5 because it is not read. The
  // reset above is there so that the old error plays no part.
  EXPECT_TRUE(fresh->Verify(5, 7, true));
}

TEST_F(SyncMutexFileTest, UnforcedChecksWaitForTheInterval) {
  auto guard = Make(std::nullopt);
  ASSERT_TRUE(guard->Verify(0, 0, true));
  ASSERT_EQ(unlink(own_.c_str()), 0);
  // The file is already gone, so a true answer can only mean that the storage was not looked at.
  // The checks come 10, 15 and 16 seconds after the forced one: at exactly 15 the guard still
  // waits, and only at 16 does it look and find the file missing.
  clock_.Advance(10);
  EXPECT_TRUE(guard->Verify(0, 0, false));
  EXPECT_FALSE(log_.Contains("mutex file not found"));
  clock_.Advance(5);
  EXPECT_TRUE(guard->Verify(0, 0, false));
  clock_.Advance(1);
  EXPECT_FALSE(guard->Verify(0, 0, false));
  EXPECT_EQ(guard->GetError(), SE_SYNC_ID_DELETED);

  // Of checks that start together, one touches the storage.
  guard->SetError(SE_NO_ERROR, "");
  log_.Clear();
  // The failed check above started a new interval, so the clock must move past 15 seconds again
  // before another check is due.
  clock_.Advance(16);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // The barrier lets all eight threads go together, so they compete for the same due check.
      // The clock stands still meanwhile, so no second check can fall due. Their return values are
      // ignored, since they depend on who comes first.
      start.arrive_and_wait();
      guard->Verify(0, 0, false);
    });
  }
  for (std::thread& thread : threads) thread.join();
  size_t looks = 0;
  // Each look at the storage logs the missing file once, so the number of these lines is the
  // number of checks that were really made.
  for (const std::string& line : log_.Lines())
    looks += line.find("mutex file not found") != std::string::npos;
  EXPECT_EQ(looks, 1u);
}

TEST_F(SyncMutexFileTest, FirstErrorStaysUntilASuccess) {
  auto guard = Make(std::nullopt);
  ASSERT_TRUE(guard->Verify(0, 0, true));
  const std::string away = folder_.Path() + ".away";
  // The preferences folder lies inside the folder and moves with it, so the root and the mutex
  // files vanish together. The missing root is the error that counts.
  ASSERT_EQ(rename(folder_.Path().c_str(), away.c_str()), 0);
  EXPECT_FALSE(guard->Verify(0, 0, true));
  // The text stops before the error value, which is left open.
  EXPECT_TRUE(log_.Contains("MUTEX[" + folder_.Path() +
                            "]: Unable to obtain file info for shared folder, error = "));
  EXPECT_TRUE(log_.Contains("MUTEX[" + folder_.Path() + "]: shared folder not found"));
  ASSERT_EQ(rename(away.c_str(), folder_.Path().c_str()), 0);

  const std::string ours = ReadFileText(own_);
  // On its own this would give SE_SYNC_ID_CORRUPTED. The check does fail, but the error from the
  // missing root is still current and is kept, which is why the reports below show one error
  // between the two clears.
  ASSERT_TRUE(WriteFileText(own_, "foreign"));
  EXPECT_FALSE(guard->Verify(0, 0, true));
  EXPECT_EQ(guard->GetError(), SE_FS_NO_FOLDER);
  ASSERT_TRUE(WriteFileText(own_, ours));
  EXPECT_TRUE(guard->Verify(0, 0, true));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"clear 6", "error 6 1000000000100", "clear 6"}));
}

// A storage that stays out of reach for another reason (credentials missing,
// then refused) keeps its error, with the description of the present cause;
// the same cause again reports nothing, and another error does not replace
// the current one.
TEST_F(SyncMutexFileTest, TheCurrentErrorDescribesItsPresentCause) {
  auto guard = Make(std::nullopt);
  ASSERT_TRUE(guard->Verify(0, 0, true));
  // Throws away the clear that the new guard reported, and any descriptions, so that the lists
  // below begin with the first SetError.
  Reports();
  handler_->TakeDescriptions();
  const std::string missing = "Storage location is not accessible: Invalid credentials";
  const std::string refused = "Storage location is not accessible: Server failed to authenticate";
  // Of the seven calls that follow, four are reported: the first "missing", the first "refused",
  // the clear, and "refused" once more after it. The two repeats change nothing, and
  // SE_FS_NO_FOLDER is dropped because another error is current.
  guard->SetError(SE_FS_NOT_MOUNTED_FOLDER, missing);
  guard->SetError(SE_FS_NOT_MOUNTED_FOLDER, missing);
  guard->SetError(SE_FS_NOT_MOUNTED_FOLDER, refused);
  guard->SetError(SE_FS_NOT_MOUNTED_FOLDER, refused);
  guard->SetError(SE_FS_NO_FOLDER, "");
  EXPECT_EQ(guard->GetError(), SE_FS_NOT_MOUNTED_FOLDER);
  guard->SetError(SE_NO_ERROR, "");
  guard->SetError(SE_FS_NOT_MOUNTED_FOLDER, refused);
  EXPECT_EQ(Reports(), (std::vector<std::string>{"error 6 1000000000103", "error 6 1000000000103",
                                                 "clear 6", "error 6 1000000000103"}));
  EXPECT_EQ(handler_->TakeDescriptions(), (std::vector<std::string>{missing, refused, refused}));

  // With mutex files, a root that is there but cannot be read says why.
  SyncMutexFile broken(settings_, folder_.Path(), prefs_,
                       FSBridge(std::make_shared<FSBridgeImplFaulty>()), share_, kInstance, false,
                       handler_, ".1A2B", std::nullopt, true, false);
  ASSERT_TRUE(broken.IsEnabled());
  EXPECT_EQ(broken.GetError(), SE_FS_NO_FOLDER);
  // The clear comes from building the guard: a new one withdraws what its scope had before, here
  // the error of the other guard, even though its own first check then fails.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"clear 6", "error 6 1000000000100"}));
  const std::vector<std::string> described = handler_->TakeDescriptions();
  ASSERT_EQ(described.size(), 1u);
  // Only the fixed beginning is compared, because the cause that follows it comes from the
  // storage; it is printed if the comparison fails.
  EXPECT_EQ(described[0].rfind("Storage location is not accessible: ", 0), 0u) << described[0];
}

TEST_F(SyncMutexFileTest, WithoutMutexFilesOnlyTheRootIsChecked) {
  struct Case {
    const char* name;
    const char* createMutexFile;
    bool cloud;
    bool folders;
    bool enabled;
  };
  // A local disk is enabled even when folders is false; only a cloud storage needs folders. The
  // setting turned off overrules both. The last case must stay last: the loop leaves its values in
  // settings_ and bridge_, and the guard made below relies on them to be switched off.
  const Case cases[] = {
      {"local", "true", false, false, true},
      {"cloud with folders", "true", true, true, true},
      {"cloud without folders", "true", true, false, false},
      {"switched off", "false", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(TransferSettings::kFsCreateMutexFile, c.createMutexFile);
    bridge_->cloud = c.cloud;
    bridge_->folders = c.folders;
    EXPECT_EQ(SyncMutexFile::IsEnabledFor(*settings_, *bridge_), c.enabled);
  }

  // Switched off: no records, no files, the drive test does not apply.
  auto guard = Make(7);
  EXPECT_FALSE(guard->IsEnabled());
  EXPECT_EQ(guard->GetJmutex(), nullptr);
  EXPECT_TRUE(guard->Verify(1, 7, true));
  EXPECT_TRUE(guard->RunDriveTest());
  EXPECT_TRUE(ListNames(prefs_).empty());
  const std::string away = folder_.Path() + ".away";
  ASSERT_EQ(rename(folder_.Path().c_str(), away.c_str()), 0);
  // Without mutex files the check still looks at the root. The log line has the wording for a
  // missing mutex file but names the folder's path.
  EXPECT_FALSE(guard->Verify(1, 7, true));
  EXPECT_EQ(guard->GetError(), SE_FS_NO_FOLDER);
  EXPECT_TRUE(log_.Contains("MUTEX[" + folder_.Path() + "]: mutex file not found"));
  ASSERT_EQ(rename(away.c_str(), folder_.Path().c_str()), 0);
  EXPECT_TRUE(guard->Verify(1, 7, true));

  // A storage that cannot be examined.
  SyncMutexFile broken(settings_, folder_.Path(), prefs_,
                       FSBridge(std::make_shared<FSBridgeImplFaulty>()), share_, kInstance, false,
                       handler_, ".1A2B", std::nullopt, true, false);
  // The same faulty storage gives SE_FS_NO_FOLDER when mutex files are in use; with them switched
  // off it counts as not mounted.
  EXPECT_EQ(broken.GetError(), SE_FS_NOT_MOUNTED_FOLDER);
  EXPECT_TRUE(log_.Contains("MUTEX[" + folder_.Path() + "]: Storage location is not accessible"));
}

TEST_F(SyncMutexFileTest, OlderConfigurationsGiveTheirRecords) {
  const std::string shareText = Text(share_);
  // Eight bytes with the lowest first, the way a version ends an identifier. Behind the 32 bytes
  // of the share id it makes an id of 40.
  const std::string three = Text(HexBytes(LittleEndianHex(3)));
  struct Case {
    const char* name;
    std::string config;  // bencoded
    std::string jmutex;  // the saved form of the result's dictionaries, "-" for none
    std::string pmutex;
    std::string suffix;
  };
  const std::string share = std::to_string(shareText.size()) + ":" + shareText;
  const std::string shareAnd3 = std::to_string(shareText.size() + 8) + ":" + shareText + three;
  // An empty mutex_id is replaced by the share id, with the version's 8 bytes behind it; "abc" is
  // taken as it stands, and its missing version becomes 0. A stored jmutex without a pmutex gets
  // an empty one if a suffix is stored, otherwise one with ovr 1 and wr 0. An empty jmutex drops
  // both records, even a stored pmutex.
  const Case cases[] = {
      {"initialised only", "d22:mutex_file_initializedi1ee", "d2:id" + share + "3:ovri0e2:wri1ee",
       "d2:id" + share + "3:ovri1e2:wri0ee", ".00FF"},
      {"empty id and version 3", "d4:cveri3e8:mutex_id0:e",
       "d4:cveri3e2:id" + shareAnd3 + "3:ovri1e2:wri0ee",
       "d4:cveri3e2:id" + shareAnd3 + "3:ovri1e2:wri0ee", ".00FF"},
      {"a suffix and no version", "d8:mutex_id3:abc6:suffix5:.0001e",
       "d4:cveri0e2:id3:abc3:ovri1e2:wri0ee", "d4:cveri0e2:id3:abc3:ovri1e2:wri0ee", ".0001"},
      {"stored jmutex, no pmutex", "d6:jmutexd2:wri1ee6:suffix5:.0001e", "d2:wri1ee", "de",
       ".0001"},
      {"stored jmutex, no pmutex, no suffix", "d6:jmutexd2:wri1eee", "d2:wri1ee",
       "d3:ovri1e2:wri0ee", ".00FF"},
      {"empty jmutex: no records", "d6:jmutexde6:pmutexd2:wri1eee", "-", "-", ".00FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BencEntity saved = BencodedDict::FromBytes(c.config.data(), c.config.size());
    const SyncMutexFile::Config config = SyncMutexFile::ParseConfig(saved, share_, ".00FF");
    // "-" stands for no dictionary at all, which has to stay distinct from "de", a dictionary that
    // is there but empty. This form lists the keys sorted, unlike the one the guard writes itself.
    auto form = [](const std::optional<BencEntity>& dict) {
      return dict.has_value() ? Text(dict->AsDict().Serialize()) : std::string("-");
    };
    EXPECT_EQ(form(config.jmutex), c.jmutex);
    EXPECT_EQ(form(config.pmutex), c.pmutex);
    EXPECT_EQ(config.suffix, c.suffix);
  }
}

// The form that moves a folder: this agent's file is written without being
// read, the shared file is not looked at.
TEST_F(SyncMutexFileTest, InitialisedOnlyConfigurationWritesOwnFileUnread) {
  // Both files start with foreign content. A guard that read either of them would report a
  // mismatch, so the missing error shows that neither was compared.
  ASSERT_TRUE(WriteFileText(id_, "another folder"));
  ASSERT_TRUE(WriteFileText(prefs_ + "/ID.00FF", "another agent"));
  const std::string text = "d22:mutex_file_initializedi1ee";
  auto guard = Load(BencodedDict::FromBytes(text.data(), text.size()));
  EXPECT_EQ(guard->GetError(), SE_NO_ERROR);
  // Only the 32 bytes of the share id: this form of configuration knows neither an instance nor a
  // version.
  EXPECT_EQ(ReadFileText(prefs_ + "/ID.00FF"), Text(share_));
  EXPECT_EQ(ReadFileText(id_), "another folder");
  const MutexRecord::State jmutex = guard->GetJmutex()->GetState();
  EXPECT_EQ(jmutex.Id(), share_);
  EXPECT_TRUE(jmutex.wr);
  EXPECT_FALSE(jmutex.ovr);
  // The configuration gives this record ovr 1 and wr 0, the order to overwrite without reading.
  // Once the file is written the two have changed places, so a later check compares the file and
  // does not overwrite it again.
  const MutexRecord::State pmutex = guard->GetPmutex()->GetState();
  EXPECT_EQ(pmutex.Id(), share_);
  EXPECT_TRUE(pmutex.wr);
  EXPECT_FALSE(pmutex.ovr);

  // An empty saved jmutex: no records, and nothing is enabled.
  const std::string none = "d6:jmutexdee";
  auto empty = Load(BencodedDict::FromBytes(none.data(), none.size()));
  EXPECT_FALSE(empty->IsEnabled());
  EXPECT_EQ(empty->GetJmutex(), nullptr);
  EXPECT_EQ(empty->GetPmutex(), nullptr);
}

TEST_F(SyncMutexFileTest, UnusableIdentifierFailsTheCheck) {
  // A 70-byte share id with an instance value leaves 8 bytes: nothing for
  // this agent's own file.
  const ByteVector longShare = Counting(70, 0);
  auto guard = Make(std::nullopt, true, &longShare);
  EXPECT_EQ(guard->GetError(), SE_SYNC_ID_CORRUPTED);
  // The identifier is refused before anything reaches the disk, so neither file is left half made.
  EXPECT_TRUE(ListNames(prefs_).empty());
  EXPECT_EQ(Reports(), (std::vector<std::string>{"clear 6", "error 6 1000000036893"}));

  // The same rule for a saved form: an id of 65 bytes loads into a guard that carries the error,
  // and again no file is written.
  const std::string saved = "d6:jmutexd2:id65:" + std::string(65, 'x') + "e6:pmutexdee";
  auto loaded = Load(BencodedDict::FromBytes(saved.data(), saved.size()));
  EXPECT_EQ(loaded->GetError(), SE_SYNC_ID_CORRUPTED);
  EXPECT_TRUE(ListNames(prefs_).empty());
}

TEST_F(SyncMutexFileTest, RemoveDeletesBothFilesOfThisAgent) {
  auto guard = Make(7);
  ASSERT_TRUE(guard->Verify(1, 7, true));
  guard->Remove();
  EXPECT_EQ(guard->GetError(), SE_NO_ERROR);
  EXPECT_TRUE(ListNames(prefs_).empty());
  // The record notes that its file is no longer written, in step with the disk.
  EXPECT_FALSE(guard->GetPmutex()->GetState().wr);

  auto again = Make(7);
  // This guard was never checked after it was built, so only its own file exists. The deletion
  // fails with EBUSY, the file stays, and Remove leaves SE_SYNC_ID_DELETED as the error.
  bridge_->faults.remove = EBUSY;
  again->Remove();
  EXPECT_EQ(again->GetError(), SE_SYNC_ID_DELETED);
  EXPECT_EQ(ListNames(prefs_), std::vector<std::string>{"ID.1A2B"});
}

TEST_F(SyncMutexFileTest, DriveTestLeavesNoFileBehind) {
  auto guard = Make(std::nullopt);
  EXPECT_TRUE(guard->RunDriveTest());
  EXPECT_TRUE(guard->RunDriveTest());
  EXPECT_TRUE(DriveTestFiles().empty());
  Set(TransferSettings::kEnableDriveTestCheck, "false");
  // Every open would now fail, so a true answer shows that the test was skipped and did not touch
  // the storage.
  bridge_->faults.open = EIO;
  EXPECT_TRUE(guard->RunDriveTest());
}

TEST_F(SyncMutexFileTest, FailedDriveTestStepsSetNoFolder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*fault)(HandleFaults& faults);
    const char* line;
    // Only a failed creation leaves no file. In every later step the file already exists when the
    // fault strikes, and it stays behind.
    bool fileLeft;
  };
  const Case cases[] = {
      {"create", [](HandleFaults& f) { f.open = EIO; }, "unable to create test file", false},
      {"write", [](HandleFaults& f) { f.write = ENOSPC; }, "unable to write to test file", true},
      {"flush", [](HandleFaults& f) { f.flush = EIO; }, "unable to flush test file buffers", true},
      {"read", [](HandleFaults& f) { f.read = EIO; }, "unable to read test file", true},
      {"read back other bytes", [](HandleFaults& f) { f.corruptRead = true; },
       "unable to read test file", true},
      {"delete", [](HandleFaults& f) { f.remove = EBUSY; }, "unable to delete test file", true},
  };
  auto guard = Make(std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first error stays until it is cleared, so without this reset the later cases would pass
    // on the error of the first. The faults are emptied for the same reason: one left over could
    // strike before the step under test.
    guard->SetError(SE_NO_ERROR, "");
    bridge_->faults = {};
    c.fault(bridge_->faults);
    log_.Clear();
    EXPECT_FALSE(guard->RunDriveTest());
    EXPECT_EQ(guard->GetError(), SE_FS_NO_FOLDER);
    const std::string prefix = "MUTEX[" + folder_.Path() + "]: looks like drive was removed, ";
    // The rest of the file's name differs from run to run, so the match ends at "drive_test_".
    EXPECT_TRUE(log_.Contains(prefix + c.line + " \"" + prefs_ + "/drive_test_"));
    EXPECT_EQ(DriveTestFiles().size(), c.fileLeft ? 1u : 0u);
    // Goes straight to the disk, past the bridge whose remove fault may still be set. A file left
    // here would be counted in the next case.
    for (const std::string& name : DriveTestFiles()) unlink((prefs_ + "/" + name).c_str());
  }
  // A failing drive test does not replace a current error.
  guard->SetError(SE_NO_ERROR, "");
  // The faults of the last case, "delete", are still set, so the drive test below is sure to fail
  // and only the choice between the two errors is left to see.
  guard->SetError(SE_SYNC_ID_DELETED, "");
  EXPECT_FALSE(guard->RunDriveTest());
  EXPECT_EQ(guard->GetError(), SE_SYNC_ID_DELETED);
}

}  // namespace

/*
 * Loads transfers from bencoded records and saves them again, checking key order, the folder key
 * and its fallback, agent-wide stop and pause, the files controller's configuration, priority and
 * stored peers. Most tests take the dictionary from FullRecord, change the entries they care about
 * and pass it to Load; they then look at the transfer's state or at the bytes that Saved gets from
 * Serialize. The fixture holds the core lock throughout, and its run context and folder key are
 * shared by the transfers of one test. Tests that need agent-wide state create the SyncManager
 * themselves and destroy it after their transfers have gone out of scope.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/ScopedStore.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/Bencoding.h"
#include "util/string/HexText.h"

namespace {

std::string LowerHexText(const std::string& bytes) {
  std::string hex = UpperHex(bytes.data(), bytes.size());
  // The step through unsigned char is needed because std::tolower is undefined for a negative
  // char.
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// The keys of a bencoded dictionary in the order the bytes hold them.
std::vector<std::string> KeysInStreamOrder(const ByteVector& bytes) {
  // The order is read from the bytes themselves, so it does not depend on how BencodedDict keeps
  // its entries. For "d1:ai1e1:bi2ee" the loop parses key "a", passes over value 1, parses key
  // "b", passes over 2 and stops at the closing "e", giving {"a", "b"}.
  std::vector<std::string> keys;
  const char* at = reinterpret_cast<const char*>(bytes.data());
  const char* end = at + bytes.size();
  // An empty buffer, or one that holds something other than a dictionary, has no keys.
  if (at == end || *at != 'd') return keys;
  ++at;
  while (at < end && *at != 'e') {
    BencEntity key;
    at = Bencoding::Parse(at, key, end);
    // A parse error or a key that is not a string drops the keys found so far, so a damaged record
    // cannot pass for a shorter valid one.
    if (at == nullptr || !key.IsString()) return {};
    keys.push_back(key.GetString());
    BencEntity value;
    at = Bencoding::Parse(at, value, end);
    if (at == nullptr) return {};
  }
  return keys;
}

// A failed save is reported by EXPECT and not ASSERT, since ASSERT returns without a value and
// cannot stand in a function that returns the bytes.
ByteVector Saved(const BaseTransfer& transfer) {
  BencStreamWriter writer;
  EXPECT_TRUE(transfer.Serialize(writer));
  return writer.TakeBuffer();
}

// Callers hand in temporary buffers and go on using the entity after those are gone, so the entity
// must not point into the bytes.
BencEntity Parsed(const ByteVector& bytes) {
  return BencodedDict::FromBytes(bytes.data(), bytes.size());
}

// GoogleTest builds a new fixture for each test, so no run context or key is carried from one test
// to the next. Transfers are locals of the test bodies and are therefore destroyed before these
// members, still under the lock.
class BaseTransferRecordTest : public testing::Test {
 protected:
  std::unique_ptr<BaseTransfer> NewTransfer() {
    return std::make_unique<BaseTransfer>(BaseTransfer::kSyncFolder, runContext_);
  }

  // A record with every key the base writes, given values that differ from
  // the defaults, plus a key of a later version.
  BencEntity FullRecord() {
    // Every call builds a separate record, so a test may delete or add entries without touching
    // another transfer's input. The "key" entry comes from the fixture's key_, which gives all
    // records of one test the same share.
    BencEntity record(BENC_DICT);
    BencodedDict& d = record.AsDict();
    d.InsertInt64("folder_id", 77);
    d.InsertString("job_id", "job-text");
    d.InsertInt64("jid", 5);
    d.InsertInt64("jrid", 6);
    d.InsertInt64("start_id", 9);
    d.InsertString("status_str", "waiting");
    d.InsertString("ui_name", "Docs");
    d.InsertInt("local_sync", 0);
    d.InsertInt64("bytes_written", 123);
    BencodedList& patterns = d.InsertList("path_patterns")->AsList();
    // Both patterns have the key "docs" and the string after them is no dictionary, so of these
    // three items one pattern with the path "/second" is left after a load.
    for (const char* path : {"/first", "/second"}) {
      BencodedDict* pattern = patterns.AppendDict();
      pattern->InsertString("key", "docs");
      pattern->InsertString("path", path);
    }
    patterns.AppendString("not a pattern");
    key_->WriteStored(d.InsertDict("key")->AsDict());
    d.InsertInt("use_known_hosts", 1);
    d.InsertInt("min_allowed_interface", 2);
    BencodedList& ssids = d.InsertList("allowed_ssids")->AsList();
    // Put in against byte order ("h" is above "c"), so that the sorting shows in the saved list.
    ssids.AppendString("home");
    ssids.AppendString("cafe");
    d.InsertInt64("date_added", 1000);
    d.InsertInt64("down_transferred", 11);
    d.InsertInt64("files_downloaded", 3);
    d.InsertInt64("last_sync_completed", 44);
    d.InsertInt("all_owned_files_have_remote_copy", 0);
    d.InsertInt64("files_indexed", 12);
    d.InsertInt64("bytes_indexed", 13);
    d.InsertDict("sett")->AsDict().InsertInt("folder_rescan_interval", 30);
    d.InsertString("metadata", "meta");
    d.InsertInt("is_disconnectable", 1);
    d.InsertInt("initial_syncing_state", 3);
    d.InsertDict("cluster_info");
    // A load with a usable key drops this entry; a record kept whole because its key is not usable
    // still has it when saved.
    d.InsertInt("a_key_of_a_later_version", 1);
    return record;
  }

  // The stored peers test measures ages from the cached wall clock, so the cache has to be filled
  // before a test body runs.
  void SetUp() override { UpdateCachedClocks(); }

  // Declared first, so the lock is taken before the other members are made and released after they
  // are gone.
  ScopedCoreLock lock_;
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<FolderKey> key_ = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
};

// The base's keys come in their fixed order whatever order the record had,
// and a reload gives back what was saved.
TEST_F(BaseTransferRecordTest, KeysAreWrittenInTheirOrderAndReadBack) {
  const auto transfer = NewTransfer();
  ASSERT_TRUE(transfer->Load(FullRecord().AsDict(), false, nullptr, nullptr));
  const ByteVector saved = Saved(*transfer);
  // The list is longer than FullRecord: "paused", "size" and "disconnects", for example, are
  // missing from the record and are written all the same. "fc" is absent because the transfer
  // holds no files controller configuration here.
  const std::vector<std::string> expected = {
      "folder_id",
      "job_id",
      "jid",
      "jrid",
      "start_id",
      "status_str",
      "ui_name",
      "local_sync",
      "bytes_written",
      "path_patterns",
      "key",
      "paused",
      "stopped",
      "mergeWhilePaused",
      "errors",
      "use_known_hosts",
      "min_allowed_interface",
      "allowed_ssids",
      "date_added",
      "size",
      "down_transferred",
      "up_transferred",
      "net_down_transferred",
      "net_up_transferred",
      "files_downloaded",
      "disconnects",
      "progress_down",
      "last_sync_completed",
      "ever_connected",
      "all_owned_files_have_remote_copy",
      "bytes_deduplicated",
      "files_scanned",
      "files_indexed",
      "bytes_indexed",
      "oldest_alive_cleanup_candidate_atime",
      "last_disk_filled_up",
      "sett",
      "metadata",
      "is_disconnectable",
      "initial_syncing_state",
      "cluster_info",
  };
  // Comparing the whole list catches a missing key, an additional one and a changed position
  // alike.
  EXPECT_EQ(KeysInStreamOrder(saved), expected);

  const BencEntity written = Parsed(saved);
  const BencodedDict& w = written.AsDict();
  EXPECT_EQ(w.GetInt64("folder_id", 0), 77);
  EXPECT_EQ(w.GetString("job_id"), "job-text");
  EXPECT_EQ(w.GetInt64("jrid", 0), 6);
  EXPECT_EQ(w.GetString("ui_name"), "Docs");
  EXPECT_EQ(w.GetInt64("bytes_written", 0), 123);
  EXPECT_EQ(w.GetInt("use_known_hosts", 0), 1);
  // The fallback is chosen to differ from the expected value, here 1 against 0, so a key that was
  // not written fails the check and does not pass by default.
  EXPECT_EQ(w.GetInt("all_owned_files_have_remote_copy", 1), 0);
  EXPECT_EQ(w.GetInt("ever_connected", 1), 0);
  EXPECT_EQ(w.GetInt64("bytes_indexed", 0), 13);
  EXPECT_EQ(w.GetInt("initial_syncing_state", 0), 3);
  // A key read twice keeps the last path; items that are not dictionaries
  // are skipped.
  const BencEntity* patterns = w.Find("path_patterns");
  ASSERT_NE(patterns, nullptr);
  ASSERT_EQ(patterns->AsList().GetCount(), 1u);
  EXPECT_EQ(patterns->AsList().GetDict(0)->GetString("path"), "/second");
  const BencEntity* ssids = w.Find("allowed_ssids");
  ASSERT_NE(ssids, nullptr);
  ASSERT_EQ(ssids->AsList().GetCount(), 2u);
  EXPECT_EQ(ssids->AsList().GetString(0), "cafe");  // byte order
  const BencEntity* sett = w.Find("sett");
  ASSERT_NE(sett, nullptr);
  EXPECT_EQ(sett->AsDict().GetInt("folder_rescan_interval", 0), 30);
  EXPECT_EQ(w.Find("a_key_of_a_later_version"), nullptr);

  // Read back by a second transfer, the record says the same (the key's
  // stored secret is encrypted anew at each save, so the key is compared by
  // its share).
  const auto reloaded = NewTransfer();
  // The input is what the first transfer saved and not FullRecord, so this load sees the keys in
  // the written order and without the unknown one.
  ASSERT_TRUE(reloaded->Load(written.AsDict(), false, nullptr, nullptr));
  ASSERT_NE(reloaded->folderKey, nullptr);
  EXPECT_EQ(reloaded->shareId, key_->GetShareId());
  EXPECT_EQ(reloaded->GetEventLogName(), "Docs");
  EXPECT_EQ(reloaded->GetBytesWritten(), 123);
  EXPECT_EQ(reloaded->GetPathPatterns().at("docs"), "/second");
  EXPECT_EQ(reloaded->settings->GetInt(TransferSettings::kFolderRescanInterval), 30);
  // The key has to be deleted from both sides, and written is const, hence the second parse of
  // saved.
  BencEntity again = Parsed(Saved(*reloaded));
  BencEntity first = Parsed(saved);
  again.AsDict().Delete("key");
  first.AsDict().Delete("key");
  EXPECT_TRUE(again.Equals(first));
}

TEST_F(BaseTransferRecordTest, ARecordWithoutAFolderIdGetsANewOneThatTheNextSaveWrites) {
  BencEntity record = FullRecord();
  record.AsDict().Delete("folder_id");
  // Both transfers load the same record, so equal ids could come only from the id choice itself. 0
  // is ruled out separately.
  const auto first = NewTransfer();
  const auto second = NewTransfer();
  ASSERT_TRUE(first->Load(record.AsDict(), false, nullptr, nullptr));
  ASSERT_TRUE(second->Load(record.AsDict(), false, nullptr, nullptr));
  EXPECT_NE(first->transferId, 0u);
  EXPECT_NE(first->transferId, second->transferId);
  // GetInt64 gives a signed number, hence the cast of the id.
  EXPECT_EQ(Parsed(Saved(*first)).AsDict().GetInt64("folder_id", 0),
            static_cast<int64_t>(first->transferId));
}

// The key: from its dictionary, else (when allowed) from the job id text's
// bytes; without a key the load fails with SE_SM_INVALID_SECRET, and the
// logged dictionary never shows a secret.
TEST_F(BaseTransferRecordTest, TheKeyComesFromItsDictionaryOrTheJobIdText) {
  // Not the fixture's key_: a transfer that somehow kept the key of FullRecord would have another
  // share id and fail the comparison below.
  const Secrets::String secret = SyncSecret::GenerateNew();
  const std::shared_ptr<FolderKey> expectedKey = FolderKey::FromSecretString(secret, 2);
  const std::string unreadable = "stored-secret-that-does-not-decrypt";
  // kNoKey leaves the dictionary out, kWithoutSecret writes it with the hashing_algo alone, and
  // kUnreadableSecret adds a secret that cannot be decrypted.
  enum KeyForm { kNoKey, kWithoutSecret, kUnreadableSecret };
  // jobIdIsSecret puts the secret's lower-case hex into "job_id", otherwise that text is empty.
  // allowJobIdSecret goes to Load as its second argument, and loads is the result expected of it.
  struct Case {
    const char* name;
    KeyForm key;
    bool jobIdIsSecret;
    bool allowJobIdSecret;
    bool loads;
  };
  // The first row shows that the job id text is no substitute for a missing dictionary: it holds
  // the secret and its use is allowed, yet the load fails. The second and third rows differ in the
  // permission alone.
  const Case cases[] = {
      {"no key", kNoKey, true, true, false},
      {"no secret, job id secret allowed", kWithoutSecret, true, true, true},
      {"no secret, job id secret refused", kWithoutSecret, true, false, false},
      {"unreadable secret, no job id", kUnreadableSecret, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BencEntity record = FullRecord();
    BencodedDict& d = record.AsDict();
    d.Delete("key");
    d.Delete("job_id");
    d.InsertString("job_id", c.jobIdIsSecret ? LowerHexText(secret.Text()) : "");
    if (c.key != kNoKey) {
      BencodedDict& key = d.InsertDict("key")->AsDict();
      // The same 2 as was given to FromSecretString for expectedKey, so that the two share ids can
      // be compared.
      key.InsertInt("hashing_algo", 2);
      if (c.key == kUnreadableSecret) key.InsertString("secret", unreadable);
    }
    // A new capture for each case, opened before Load, keeps the lines of earlier cases out of the
    // checks below.
    LogCapture log(LogCategory::kCore);
    const auto transfer = NewTransfer();
    EXPECT_EQ(transfer->Load(d, c.allowJobIdSecret, nullptr, nullptr), c.loads);
    if (c.loads) {
      ASSERT_NE(transfer->folderKey, nullptr);
      EXPECT_EQ(transfer->shareId, expectedKey->GetShareId());
      // Load also returns true for a record it merely keeps, so this check is what tells a key
      // taken from the job id from a deferred one.
      EXPECT_FALSE(transfer->IsRecordDeferred());
      continue;
    }
    // The transfer stays readable after a failed load, and its folder state carries the reason.
    EXPECT_EQ(transfer->folderState->GetLastErrorInfo().sync_error, SE_SM_INVALID_SECRET);
    EXPECT_TRUE(log.Contains("failed to load key from config, dict = "));
    // The words "dict = nullptr" are expected exactly when the record had no key dictionary; with
    // one, its contents are logged, which is why the secret is searched for next.
    EXPECT_EQ(log.Contains("dict = nullptr"), c.key == kNoKey);
    for (const std::string& line : log.Lines()) {
      EXPECT_EQ(line.find(unreadable), std::string::npos) << line;
    }
  }
}

// While the key's secret cannot be used, the record is kept whole and saved
// back as it came, keys of later versions and the controller's "fc"
// included; a usable key of the same share then takes it up.
TEST_F(BaseTransferRecordTest, ARecordWhoseKeyIsNotUsableIsWrittenBackByteForByte) {
  BencEntity record = FullRecord();
  BencodedDict& d = record.AsDict();
  d.Delete("key");
  d.InsertDict("key")->AsDict().InsertString("secret", "stored-form-that-does-not-decrypt");
  d.Delete("job_id");
  // This is the key's hex id, not its secret. With an empty job id an unreadable secret makes the
  // load fail, as the test above shows; here the load succeeds and the record is deferred.
  d.InsertString("job_id", key_->GetHexID());
  d.InsertDict("fc")->AsDict().InsertString("db_name", "0123.1.db");
  // Taken before any load, these bytes are the reference for the comparisons that follow.
  const ByteVector stored = d.Serialize();

  const auto transfer = NewTransfer();
  ASSERT_TRUE(transfer->Load(Parsed(stored).AsDict(), false, nullptr, nullptr));
  ASSERT_TRUE(transfer->IsRecordDeferred());
  EXPECT_EQ(transfer->filesController, nullptr);
  EXPECT_EQ(Saved(*transfer), stored);
  // Saved a second time because writing must neither use up nor alter the kept record.
  EXPECT_EQ(Saved(*transfer), stored);

  transfer->UpdateFolderKey(key_);
  EXPECT_FALSE(transfer->IsRecordDeferred());
  EXPECT_EQ(transfer->folderKey, key_);
  // After the key has arrived the transfer writes its own state, so the output no longer equals
  // the kept bytes.
  EXPECT_NE(Saved(*transfer), stored);
}

}  // namespace

namespace {

// Differs from a plain transfer in this one answer, so any difference between the two after the
// same Load comes from the pending deletion.
class DeletePendingTransfer final : public BaseTransfer {
 public:
  using BaseTransfer::BaseTransfer;
  bool IsDeletePending() const override { return true; }
};

// The agent-wide stop source 2 stops a loaded transfer unless it waits for
// deletion; an agent-wide pause pauses and stops it unless it waits for
// deletion.
TEST_F(BaseTransferRecordTest, AgentWideStatesReachLoadedTransfersButSpareThoseBeingDeleted) {
  SyncManager* manager = SyncManager::Create();
  // The source is added before the transfers exist, so they have to pick it up while loading and
  // not from a later notification.
  manager->GetStopState().Add(2, 0, {});
  {
    const auto running = NewTransfer();
    DeletePendingTransfer deleting(BaseTransfer::kSyncFolder, runContext_);
    ASSERT_TRUE(running->Load(FullRecord().AsDict(), false, nullptr, nullptr));
    ASSERT_TRUE(deleting.Load(FullRecord().AsDict(), false, nullptr, nullptr));
    EXPECT_TRUE(running->IsStopped());
    EXPECT_FALSE(deleting.IsStopped());
  }
  // Without this the second half would still see the stop source, and the effect of the pause
  // could not be told apart from it.
  manager->GetStopState().Remove(2);
  manager->GetPauseState().Add(SuspendState::kUser, 0, {});
  {
    const auto running = NewTransfer();
    DeletePendingTransfer deleting(BaseTransfer::kSyncFolder, runContext_);
    ASSERT_TRUE(running->Load(FullRecord().AsDict(), false, nullptr, nullptr));
    ASSERT_TRUE(deleting.Load(FullRecord().AsDict(), false, nullptr, nullptr));
    EXPECT_TRUE(running->folderState->IsPausedBy(FolderState::kPausedGlobal));
    EXPECT_FALSE(deleting.IsPaused());
    EXPECT_FALSE(deleting.IsStopped());
  }
  // The manager is reached globally. A later test expects an unloaded controller to expire because
  // there is no manager, so it must not be left behind.
  SyncManager::Destroy();
}

}  // namespace

namespace {

// An unloaded controller leaves its configuration with the transfer, which
// writes it as "fc" until a controller is installed again.
TEST_F(BaseTransferRecordTest, AnUnloadedControllersConfigurationStaysInTheRecord) {
  const auto transfer = NewTransfer();
  ASSERT_TRUE(transfer->Load(FullRecord().AsDict(), false, nullptr, nullptr));
  EXPECT_EQ(Parsed(Saved(*transfer)).AsDict().Find("fc"), nullptr);
  transfer->filesController = std::make_shared<SyncFilesController>();
  transfer->filesController->GetShare().logTag = transfer->folderKey->GetLogTag();
  // A weak pointer shows whether the controller has been freed without keeping it alive itself.
  const std::weak_ptr<SyncFilesController> controller = transfer->filesController;
  transfer->UnloadFilesController();
  EXPECT_EQ(transfer->filesController, nullptr);
  EXPECT_TRUE(controller.expired()) << "without a core manager nobody keeps it";
  ASSERT_TRUE(transfer->GetSavedFilesControllerConfig().has_value());
  const BencEntity written = Parsed(Saved(*transfer));
  const BencEntity* fc = written.AsDict().Find("fc");
  ASSERT_NE(fc, nullptr);
  // The record must hold the same configuration that the transfer kept at the unload, not one
  // built afresh.
  EXPECT_TRUE(fc->Equals(*transfer->GetSavedFilesControllerConfig()));
}

// The torrent controller hears of a new priority once, and only for a
// transfer with a key.
TEST_F(BaseTransferRecordTest, ASamePriorityTwiceTellsTheTorrentControllerOnce) {
  SyncManager* manager = SyncManager::Create();
  {
    LogCapture log(LogCategory::kFiles);
    // Never loaded, so it has no folder key; its priority is stored all the same, as the check for
    // 2 below shows.
    BaseTransfer keyless(BaseTransfer::kSyncFolder, runContext_);
    keyless.SetPriority(2);
    const auto transfer = NewTransfer();
    ASSERT_TRUE(transfer->Load(FullRecord().AsDict(), false, nullptr, nullptr));
    transfer->SetPriority(3);
    transfer->SetPriority(3);
    EXPECT_EQ(transfer->GetPriority(), 3);
    EXPECT_EQ(keyless.GetPriority(), 2);
    // Counts over both transfers: the keyless one adds 0, the first SetPriority(3) adds 1 and the
    // repeated one 0, which makes 1.
    size_t told = 0;
    for (const std::string& line : log.Lines())
      told += line.find("TC: change prio for share") != std::string::npos;
    EXPECT_EQ(told, 1u);
  }
  (void)manager;
  SyncManager::Destroy();
}

}  // namespace

namespace {

TEST_F(BaseTransferRecordTest, StoredPeersAreKeptWhileFreshAndComeBackAsType4) {
  // Pins the peer lifetime, so the ages below do not depend on the configured value. 7 days are
  // 604,800 seconds.
  const ScopedStore<int32_t> days(CoreSettings().peer_expiration_days, 7);
  const int64_t now = CachedWallClockSeconds();
  const int64_t lifetime = 7 * 86400;
  BencEntity record = FullRecord();
  BencodedList& peers = record.AsDict().InsertList("peers")->AsList();
  // Peer 1 was seen 100 seconds ago and is kept. Peer 2 was seen 604,900 seconds ago, 100 past the
  // lifetime, and peer 3 has the time 0; both are dropped.
  const struct {
    uint8_t last;
    int64_t lastSeen;
  } kStored[] = {{1, now - 100}, {2, now - lifetime - 100}, {3, 0}};
  for (const auto& stored : kStored) {
    uint8_t id[20] = {0x20};
    id[19] = stored.last;
    BencodedDict* peer = peers.AppendDict();
    peer->InsertByteVector("id", ByteVector(id, sizeof id));
    peer->InsertInt64("last_seen", stored.lastSeen);
  }
  // An id of 5 bytes instead of 20 is skipped and does not make the load fail, so 1 of the 4
  // entries remains.
  peers.AppendDict()->InsertString("id", "short");
  const auto transfer = NewTransfer();
  ASSERT_TRUE(transfer->Load(record.AsDict(), false, nullptr, nullptr));
  const std::shared_ptr<const FilesControllerListener::PeerList> loaded = transfer->GetPeers();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front()->GetPeerID().data()[19], 1);
  EXPECT_EQ(loaded->front()->GetPeerType(), SyncPeer::kStoredPeer);
  // This reference keeps the peer alive past the shutdown, so its pointer to the transfer can
  // still be examined.
  const std::shared_ptr<SyncPeer> kept = loaded->front();
  EXPECT_EQ(kept->GetTransfer(), transfer.get());
  // A peer that outlives its transfer holds no pointer to it.
  transfer->Shutdown();
  EXPECT_EQ(kept->GetTransfer(), nullptr);
}

}  // namespace

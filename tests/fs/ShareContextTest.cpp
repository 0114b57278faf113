/*
 * Checks how a share context derives its working modes and builds its helper objects. Setting a
 * folder key supplies the storages, digest lengths and probes, while setting a bridge supplies
 * file system access and the path separator. The modes are then worked out on request from
 * settings, probe results and the answers of the bridge. A fake bridge supplies those answers, so
 * the tests can combine them freely. Contexts that were given probes are released with
 * ReleaseProbes before they go away.
 */
#include "fs/ShareContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/TransferSettings.h"
#include "fs/FSProbes.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "support/FolderKeyWithPeer.h"
#include "support/TempFolder.h"

namespace {

// Fills the bytes from 12 on with their own index and then overwrites the last one, so two IDs
// made here differ in the last byte alone. Code that compared just the start of an ID would take
// them for the same peer.
PeerID PeerIDOf(uint8_t last) {
  uint8_t bytes[PeerID::kSize] = {0x20};
  for (size_t i = 12; i < PeerID::kSize; ++i) bytes[i] = static_cast<uint8_t>(i);
  bytes[PeerID::kSize - 1] = last;
  return PeerID::FromBytes(bytes, sizeof(bytes));
}

// A local bridge that answers the capability queries as told and records
// the options it is given.
class AnswersBridge final : public FSBridgeImpl {
 public:
  // The tests fill this by position, in the order cloud, setTimes, acl, fsMeta. Reordering the
  // fields would silently change what the cases mean.
  struct Answers {
    bool cloud = false;
    bool setTimes = true;
    bool acl = true;
    bool fsMeta = false;
  };
  explicit AnswersBridge(Answers answers) : answers_(answers) {}

  bool IsCloud() const override { return answers_.cloud; }
  bool SupportsSetFileTimes() const override { return answers_.setTimes; }
  bool SupportsAcl() const override { return answers_.acl; }
  bool SupportsFSMeta() const override { return answers_.fsMeta; }
  // Keeps the options for the test and does not pass them on to the base class.
  void SetOptions(const FSBridgeOptions& options) override { options_ = options; }

  // Empty until SetOptions is called, which tells "never called" apart from options that happen to
  // hold default values.
  std::optional<FSBridgeOptions> options_;

 private:
  const Answers answers_;
};

// The settings form a chain: root_ holds the registered defaults and settings_ has it as parent.
// root_ must stay declared before settings_, whose initializer uses it. The defaults are
// registered in the constructor body, after both objects exist.
class ShareContextTest : public testing::Test {
 protected:
  ShareContextTest() { TransferSettings::RegisterDefaults(*root_); }
  // Releases the context that share_ points to at the end. A test that replaces share_ or makes a
  // second context with probes has to release the other one itself.
  ~ShareContextTest() override { share_->ReleaseProbes(); }

  // ASSERT_TRUE returns from this helper alone, so after a rejected value the calling test is
  // marked as failed but still runs on.
  void SetSetting(TransferSettings::Key key, const std::string& text) {
    ASSERT_TRUE(settings_->SetValueFromText(key, text.c_str())) << key;
  }

  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(root_);
  std::shared_ptr<ShareContext> share_ = std::make_shared<ShareContext>();
};

// The modes a context derives from its settings, probes and bridge.
TEST_F(ShareContextTest, DerivedModes) {
  using Answers = AnswersBridge::Answers;
  // A null-free text is enough here, as a row that wants the default simply lists no setting.
  struct Setting {
    TransferSettings::Key key;
    const char* text;
  };
  // A probe missing from a row means "not measured", which is different from a measured 0. Compare
  // the rows for creation times, where 0 changes the mode and an absent result does not.
  struct Probe {
    FSProbesController::Key key;
    int32_t value;
  };
  // Rows are filled by position, so the order of these fields is part of the table. The inputs
  // come first, up to posixAclMode, followed by one expected value for each getter.
  struct Case {
    const char* name;
    Answers bridge;
    std::vector<Setting> settings;
    std::vector<Probe> probes;
    uint32_t posixAclMode;
    // Expected.
    uint32_t exact;
    uint32_t exactCtime;
    // In these rows a local mode is 3 when its general counterpart is 3, and 0 when that is 0, 1
    // or 2. The two pairs are independent: a failed creation time probe moves the ctime pair to 3
    // and leaves the other pair at 2 and 0.
    uint32_t localExact;
    uint32_t localExactCtime;
    int64_t mtimeResolution;
    bool etags;
    // The effective mode, not the requested one: a request of 1 becomes 0 when the bridge has no
    // ACL support.
    uint32_t posixMode;
    // -1 stands for no kind at all, because 0 is a real kind, the POSIX one.
    int32_t aclKind;
    // Wider than aclSync. It is true for Windows mode 2 and for a POSIX mode that the bridge
    // cannot carry out, and in both rows aclSync is false.
    bool anyAcl;
    bool aclSync;
  };
  const Answers local;
  // The first value says cloud and the second says whether file times can be set. It is the second
  // that lowers both timestamp modes from 2 to 1, since the cloud that sets times gets the same
  // results as a local folder.
  const Answers cloudFixedTimes{true, false};
  const Answers cloudSetTimes{true, true};
  const Answers noAcl{false, true, false};
  // The rows also fix who wins. An explicit setting beats a probe: ctime setting 1 with a failed
  // probe gives 1, not 3, and resolution setting 0 beats a measured 1. A setting of 0 counts as
  // set, so exact timestamps "0" gives 0 and not the default 2. Windows mode 3 is treated as if no
  // mode were set.
  const Case cases[] = {
      {"local, nothing set", local, {}, {}, 0, 2, 2, 0, 0, 0, true, 0, -1, false, false},
      {"exact timestamps 0 is a mode",
       local,
       {{TransferSettings::kTransferJobExactTimestamps, "0"}},
       {},
       0,
       0,
       2,
       0,
       0,
       0,
       true,
       0,
       -1,
       false,
       false},
      {"exact timestamps 3",
       local,
       {{TransferSettings::kTransferJobExactTimestamps, "3"}},
       {},
       0,
       3,
       2,
       3,
       0,
       0,
       true,
       0,
       -1,
       false,
       false},
      {"cloud that cannot set times",
       cloudFixedTimes,
       {},
       {},
       0,
       1,
       1,
       0,
       0,
       0,
       true,
       0,
       -1,
       false,
       false},
      {"cloud that sets times", cloudSetTimes, {}, {}, 0, 2, 2, 0, 0, 0, true, 0, -1, false, false},
      {"creation times found unusable",
       local,
       {},
       {{FSProbesController::kCtime, 0}},
       0,
       2,
       3,
       0,
       3,
       0,
       true,
       0,
       -1,
       false,
       false},
      {"creation times usable",
       local,
       {},
       {{FSProbesController::kCtime, 1}},
       0,
       2,
       2,
       0,
       0,
       0,
       true,
       0,
       -1,
       false,
       false},
      {"ctime setting wins over the probe",
       local,
       {{TransferSettings::kTransferJobExactCtimeTimestamps, "1"}},
       {{FSProbesController::kCtime, 0}},
       0,
       2,
       1,
       0,
       0,
       0,
       true,
       0,
       -1,
       false,
       false},
      {"measured resolution and etags",
       local,
       {},
       {{FSProbesController::kMtimeResolution, 1}, {FSProbesController::kETags, 0}},
       0,
       2,
       2,
       0,
       0,
       1,
       false,
       0,
       -1,
       false,
       false},
      {"resolution setting wins",
       local,
       {{TransferSettings::kFsMtimeResolution, "0"}},
       {{FSProbesController::kMtimeResolution, 1}},
       0,
       2,
       2,
       0,
       0,
       0,
       true,
       0,
       -1,
       false,
       false},
      {"windows mode 3 is no mode",
       local,
       {{TransferSettings::kWindowsFsAclMode, "3"}},
       {},
       0,
       2,
       2,
       0,
       0,
       0,
       true,
       0,
       -1,
       false,
       false},
      {"windows mode 2",
       local,
       {{TransferSettings::kWindowsFsAclMode, "2"}},
       {},
       0,
       2,
       2,
       0,
       0,
       0,
       true,
       0,
       -1,
       true,
       false},
      {"posix mode on a bridge with ACLs", local, {}, {}, 1, 2, 2, 0, 0, 0, true, 1, 0, true, true},
      {"posix mode on a bridge without ACLs",
       noAcl,
       {},
       {},
       1,
       2,
       2,
       0,
       0,
       0,
       true,
       0,
       -1,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new context and new settings, so that a value from an earlier row cannot
    // leak in. The parent root_ stays shared and keeps the defaults.
    share_ = std::make_shared<ShareContext>();
    settings_ = std::make_shared<TransferSettings>(root_);
    // Has to come before the probe results are written, because this call creates the probes
    // object.
    share_->SetFolderKey(MakeKeyWithPeerID(PeerIDOf(1)), settings_);
    // Assigned directly and not through SetBridge, which would pick a bridge of its own from the
    // settings and the path.
    share_->bridge = std::make_shared<AnswersBridge>(c.bridge);
    for (const Setting& s : c.settings) SetSetting(s.key, s.text);
    for (const Probe& p : c.probes) share_->probes->Set(p.key, p.value);
    share_->posixAclMode = c.posixAclMode;

    EXPECT_EQ(share_->GetExactTimestampsMode(), c.exact);
    EXPECT_EQ(share_->GetExactCtimeTimestampsMode(), c.exactCtime);
    EXPECT_EQ(share_->GetLocalExactTimestampsMode(), c.localExact);
    EXPECT_EQ(share_->GetLocalExactCtimeTimestampsMode(), c.localExactCtime);
    EXPECT_EQ(share_->GetMtimeResolution(), c.mtimeResolution);
    EXPECT_EQ(share_->IsETagsEnabled(), c.etags);
    EXPECT_EQ(share_->GetPosixAclMode(), c.posixMode);
    EXPECT_EQ(share_->GetAclKind(), c.aclKind);
    EXPECT_EQ(share_->IsAnyAclModeEnabled(), c.anyAcl);
    EXPECT_EQ(share_->IsFSAclSyncEnabled(), c.aclSync);
    // The next row replaces share_, and the fixture's destructor reaches just the last context.
    // That last one is released twice, here and there, so ReleaseProbes has to accept a second
    // call.
    share_->ReleaseProbes();
  }
}

TEST_F(ShareContextTest, MetadataNeedsTheSettingAndTheBridge) {
  struct Case {
    bool enabled;
    bool bridgeKeepsMeta;
    bool expected;
  };
  // Either condition alone is not enough: the second row lacks the setting and the third lacks the
  // support of the bridge.
  const Case cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const Case& c : cases) {
    share_->metadataEnabled = c.enabled;
    share_->bridge = std::make_shared<AnswersBridge>(
        AnswersBridge::Answers{false, true, true, c.bridgeKeepsMeta});
    EXPECT_EQ(share_->IsFSMetaEnabled(), c.expected) << c.enabled << c.bridgeKeepsMeta;
  }
}

TEST_F(ShareContextTest, FolderKeyMakesStoragesDigestsAndProbes) {
  // The separator is a placeholder until a bridge is set.
  EXPECT_EQ(share_->separator, '|');
  // The second argument picks the digest length. This key leads to 20 bytes for both hashes and
  // the key made with 2 further down leads to 32.
  const std::shared_ptr<FolderKey> key = MakeKeyWithPeerID(PeerIDOf(0x42), 1);
  share_->SetFolderKey(key, settings_);
  EXPECT_EQ(share_->key, key);
  EXPECT_EQ(share_->settings, settings_);
  EXPECT_EQ(share_->agentKey, PeerIDStorage::ShortIdOf(PeerIDOf(0x42)));
  EXPECT_EQ(share_->treeHashLength, 20u);
  EXPECT_EQ(share_->contentHashLength, 20u);
  ASSERT_NE(share_->peerIds, nullptr);
  ASSERT_NE(share_->acls, nullptr);
  ASSERT_NE(share_->errors, nullptr);
  ASSERT_NE(share_->pieces, nullptr);
  ASSERT_NE(share_->conversionTables, nullptr);
  ASSERT_NE(share_->probes, nullptr);
  EXPECT_EQ(share_->probes->GetProbeFileName(), ".fsprobe");
  EXPECT_EQ(share_->probes->GetSeparator(), '/');

  // The same key again: nothing changes.
  const std::shared_ptr<PeerIDStorage> peerIds = share_->peerIds;
  const std::shared_ptr<FSAclStorage> acls = share_->acls;
  const std::shared_ptr<ConversionTableStorage> conversionTables = share_->conversionTables;
  const std::shared_ptr<ErrorStorage> errors = share_->errors;
  const std::shared_ptr<PiecesStorage> pieces = share_->pieces;
  const std::shared_ptr<FSProbesController> probes = share_->probes;
  // The null settings are deliberate: for a key already set, the call must leave everything alone,
  // the settings included.
  share_->SetFolderKey(key, nullptr);
  EXPECT_EQ(share_->settings, settings_);
  EXPECT_EQ(share_->probes, probes);
  EXPECT_EQ(share_->errors, errors);

  // Another key: entries keep naming the same owners, ACLs, errors and
  // pieces; only the probes are new.
  share_->SetFolderKey(MakeKeyWithPeerID(PeerID(), 2), settings_);
  // An empty peer ID has the short id 0.
  EXPECT_EQ(share_->agentKey, 0u);
  EXPECT_EQ(share_->treeHashLength, 32u);
  EXPECT_EQ(share_->contentHashLength, 32u);
  EXPECT_EQ(share_->peerIds, peerIds);
  EXPECT_EQ(share_->acls, acls);
  EXPECT_EQ(share_->conversionTables, conversionTables);
  EXPECT_EQ(share_->errors, errors);
  EXPECT_EQ(share_->pieces, pieces);
  EXPECT_NE(share_->probes, probes);
  EXPECT_NE(share_->probes, nullptr);
}

TEST_F(ShareContextTest, BridgeSetUp) {
  TempFolder folder;
  EXPECT_EQ(share_->separator, '|');
  // Sets up bridge, separator and probes in one call, without a folder key having been set first.
  share_->InitForPath(settings_, folder.Path());
  ASSERT_NE(share_->bridge, nullptr);
  EXPECT_EQ(share_->bridge->GetType(), 0);
  EXPECT_EQ(share_->separator, '/');
  ASSERT_NE(share_->probes, nullptr);
  EXPECT_EQ(share_->probes->GetPath(), folder.Path());
  EXPECT_EQ(share_->probes->GetSeparator(), '/');

  // fs_bridge_id picks the local kind without change notification.
  SetSetting(TransferSettings::kFsBridgeId, "8");
  const std::shared_ptr<FSProbesController> probes = share_->probes;
  // Choosing a bridge again replaces the bridge but keeps the probes object, so results measured
  // so far are not lost.
  share_->SetBridge(settings_, folder.Path());
  EXPECT_EQ(share_->bridge->GetType(), 8);
  EXPECT_EQ(share_->probes, probes);
}

TEST_F(ShareContextTest, BridgeOptionsFromProbesAndSettings) {
  // An empty optional means the probe has no result, and a null setting means the default applies.
  struct Case {
    std::optional<int32_t> extDirInfo;
    std::optional<int32_t> finalPath;
    const char* setting;
    bool useExtDirInfo;
    bool useFinalPath;
  };
  // The extended directory call is used only after a probe found it, so no result counts as no.
  // The final path call works the other way round and is on unless something says 0. Probe and
  // setting can each switch it off and neither can overrule the other: probe 1 with setting "0" is
  // off, and so is probe 0 with setting "1".
  const Case cases[] = {
      {std::nullopt, std::nullopt, nullptr, false, true},
      {1, std::nullopt, nullptr, true, true},
      {0, 0, nullptr, false, false},
      {std::nullopt, 1, "0", false, false},
      {std::nullopt, std::nullopt, "0", false, false},
      {std::nullopt, 0, "1", false, false},
  };
  for (const Case& c : cases) {
    share_->SetFolderKey(MakeKeyWithPeerID(PeerIDOf(1)), settings_);
    // Kept under its own type, because the options it records cannot be read through the base
    // class pointer in the context.
    auto bridge = std::make_shared<AnswersBridge>(AnswersBridge::Answers{});
    share_->bridge = bridge;
    // settings_ is shared by the rows, so the value of the previous row is dropped before this one
    // is applied.
    settings_->ResetValue(TransferSettings::kFsApiGetfinalpathnamebyhandleAvailable, false);
    if (c.setting != nullptr) {
      SetSetting(TransferSettings::kFsApiGetfinalpathnamebyhandleAvailable, c.setting);
    }
    // Sets a result only when the row has one, as writing a 0 in its place would mean "measured
    // and not available".
    if (c.extDirInfo) share_->probes->Set(FSProbesController::kExtDirInfoWin32, *c.extDirInfo);
    if (c.finalPath)
      share_->probes->Set(FSProbesController::kGetFinalPathByHandleApi, *c.finalPath);
    // Nothing reaches the bridge until this call, so it must follow the changes to probes and
    // settings.
    share_->UpdateBridgeOptions();
    ASSERT_TRUE(bridge->options_.has_value());
    EXPECT_EQ(bridge->options_->use_ext_dir_info, c.useExtDirInfo);
    EXPECT_EQ(bridge->options_->use_get_final_path_name_by_handle, c.useFinalPath);
  }
}

TEST_F(ShareContextTest, RelocationKeepsOwnersAclsAndConversionTables) {
  share_->SetFolderKey(MakeKeyWithPeerID(PeerIDOf(1)), settings_);
  TempFolder folder;
  share_->SetBridge(settings_, folder.Path());
  // The three shared storages hold the numbers that entries refer to, so sharing them keeps those
  // numbers valid in the clone. Errors, pieces, probes and bridge belong to one location and start
  // out as null.
  const std::shared_ptr<ShareContext> moved = ShareContext::CloneForRelocation(*share_);
  EXPECT_EQ(moved->peerIds, share_->peerIds);
  EXPECT_EQ(moved->acls, share_->acls);
  EXPECT_EQ(moved->conversionTables, share_->conversionTables);
  EXPECT_EQ(moved->errors, nullptr);
  EXPECT_EQ(moved->pieces, nullptr);
  EXPECT_EQ(moved->probes, nullptr);
  EXPECT_EQ(moved->bridge, nullptr);
  EXPECT_EQ(moved->separator, '|');

  // Set up again, it keeps the three and makes the rest.
  moved->SetFolderKey(share_->key, settings_);
  EXPECT_EQ(moved->peerIds, share_->peerIds);
  EXPECT_NE(moved->errors, nullptr);
  EXPECT_NE(moved->errors, share_->errors);
  EXPECT_NE(moved->probes, share_->probes);
  // The fixture releases share_ only, so the clone's own probes are released here.
  moved->ReleaseProbes();
}

TEST_F(ShareContextTest, RemotePeerIDsFillThePeerRow) {
  share_->SetFolderKey(MakeKeyWithPeerID(PeerIDOf(1)), settings_);
  const PeerID remote = PeerIDOf(2);
  // The position in this list is the index the remote itself uses for a peer. The table built from
  // it translates such an index into the local one.
  const std::vector<PeerID> remoteList = {remote, PeerIDOf(1), PeerIDOf(3)};
  share_->MapRemotePeerIDs(remote, remoteList);

  // Add returns the existing index for an ID that is already known. This agent holds 0, so the
  // remote got 1, and that index also selects its column in the table.
  const uint32_t column = share_->peerIds->Add(remote).first;
  EXPECT_EQ(column, 1u);
  // The remote's own index 0 is the remote, its 1 is this agent (0 here).
  EXPECT_EQ(share_->conversionTables->Get(ConversionTableStorage::kOwnerRow, 0, column), 1);
  EXPECT_EQ(share_->conversionTables->Get(ConversionTableStorage::kOwnerRow, 1, column), 0);
  // The third peer was unknown until now. Mapping must have registered it, and the table holds the
  // same local index that Add reports.
  EXPECT_EQ(share_->conversionTables->Get(ConversionTableStorage::kOwnerRow, 2, column),
            share_->peerIds->Add(PeerIDOf(3)).first);
  // The list has indexes 0 to 2, so 3 has no translation and reads as -1, which cannot be confused
  // with the valid index 0.
  EXPECT_EQ(share_->conversionTables->Get(ConversionTableStorage::kOwnerRow, 3, column), -1);
}

}  // namespace

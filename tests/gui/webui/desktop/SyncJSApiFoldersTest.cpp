// The folder actions of a desktop page's script interface over folders of a
// core manager: adding a folder with a secret or an origin's key, folder
// preferences and known hosts, and a read-only known-hosts value.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "gui/webui/desktop/SyncJSApiFixture.h"
#include "support/FolderKeyWithPeer.h"
#include "support/TempFolder.h"

namespace {

class SyncJSApiFoldersTest : public SyncJSApiFixture {
 protected:
  void SetUp() override {
    SyncJSApiFixture::SetUp();
    Agree();
  }
  TestTransfer* AddOrigin(uint64_t id) {
    auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, id, 0);
    folder->folderPath = root_ / "origin";
    folder->folderKey = MakeKeyWithPeerID(PeerID::GetCurrent());
    folder->settings = std::make_shared<TransferSettings>(manager_->GetRunContext()->settings);
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(folder);
    return folder;
  }
  const BencodedDict& Value(const BencEntity& reply) {
    static const BencEntity kEmpty(BENC_DICT);
    const BencEntity* value = reply.AsDict().Find("value");
    return value != nullptr && value->IsDict() ? value->AsDict() : kEmpty.AsDict();
  }

  TempFolder root_;
};

TEST_F(SyncJSApiFoldersTest, AnOriginGivesItsKeyOrItsReadOnlyDerivation) {
  TestTransfer* origin = AddOrigin(3);
  const std::shared_ptr<SyncSecret>& secret = origin->folderKey->GetSecret();
  const std::string readOnly = secret->GetReadOnlySecretWithHost();
  struct Case {
    const char* readOnly;
    int64_t secretType;
  };
  const Case cases[] = {{"1", 2}, {"0", 1}};
  int made = 0;
  for (const Case& c : cases) {
    const std::string path = root_ / ("copy" + std::to_string(made++));
    uint32_t status = 0;
    const BencEntity reply =
        Call("addsyncfolder",
             Params({{"path", path.c_str()}, {"origin_id", "3"}, {"read_only", c.readOnly}}),
             kSyncApiSourceWebui, &status);
    ASSERT_EQ(status, 200u) << reply.ToJson();
    const BencodedDict& value = Value(reply);
    ASSERT_FALSE(value.GetString("folderid").empty()) << reply.ToJson();
    EXPECT_EQ(value.GetString("path"), path);
    EXPECT_EQ(value.GetInt64("secrettype", 0), c.secretType) << reply.ToJson();
    // The next case adds the same share again.
    Call("removefolder", Params({{"folderid", value.GetString("folderid").c_str()}}));
    if (c.secretType == 2) {
      EXPECT_EQ(value.GetString("secret"), readOnly);
    } else {
      EXPECT_EQ(value.GetString("secret"), secret->GetSecretWithHost().Text());
      EXPECT_EQ(value.GetString("readonlysecret"), readOnly);
    }
  }
  // The reply repeats a given secret text, whatever key the folder got.
  const std::string given = SyncSecret::GenerateNew().Text();
  const BencEntity reply = Call("addsyncfolder", Params({{"path", (root_ / "third").c_str()},
                                                         {"secret", given.c_str()},
                                                         {"origin_id", "3"},
                                                         {"read_only", "1"}}));
  EXPECT_EQ(Value(reply).GetString("secret"), given) << reply.ToJson();
  EXPECT_EQ(Value(reply).GetInt64("secrettype", 0), 2) << reply.ToJson();
}

TEST_F(SyncJSApiFoldersTest, AReadOnlyKnownHostsValueAnswersTwoHundredAndStays) {
  TestTransfer* folder = AddOrigin(4);
  BencEntity locked(BENC_DICT);
  locked.InsertBool("ro", true);
  locked.InsertString("value", "10.0.0.1:4000");
  ASSERT_TRUE(
      folder->settings->SetValue(TransferSettings::kFolderDefaultsKnownHosts, &locked, nullptr));
  uint32_t status = 0;
  Call("setknownhosts", Params({{"id", "4"}, {"hosts", "192.0.2.9:5000"}}), kSyncApiSourceWebui,
       &status);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(folder->SettingsLevel().GetString(TransferSettings::kFolderDefaultsKnownHosts),
            "10.0.0.1:4000");
  EXPECT_EQ(Call("setknownhosts", Params({{"id", "99"}})).AsDict().GetString("error"),
            "'folderid', 'hosts' parameters are required");
}

TEST_F(SyncJSApiFoldersTest, PreferencesFollowTheFolderAndItsKey) {
  TestTransfer* folder = AddOrigin(6);
  uint32_t status = 0;
  Call("setfolderpref", Params({{"id", "6"}, {"relay", "0"}, {"paused", "1"}}), kSyncApiSourceWebui,
       &status);
  EXPECT_EQ(status, 200u);
  const BencEntity reply = Call("folderpref", Params({{"id", "6"}}));
  const BencodedDict& value = Value(reply);
  EXPECT_FALSE(value.GetBool("relay", true)) << reply.ToJson();
  EXPECT_TRUE(value.GetBool("paused", false));
  EXPECT_TRUE(value.GetBool("iswritable", false));
  EXPECT_EQ(value.GetInt64("secrettype", 0), 1);
  EXPECT_EQ(value.GetString("readonlysecret"),
            folder->folderKey->GetSecret()->GetReadOnlySecretWithHost());
}

}  // namespace

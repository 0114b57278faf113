#include "transfer/ServiceFolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "support/LogCapture.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

class ServiceFolderTest : public ::testing::Test {
 protected:
  const std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  ScopedCoreLock lock_;
};

TEST_F(ServiceFolderTest, ItsNetworkSettingsArePinnedButAReadOnlyOneAboveIsLeft) {
  runContext_->settings->ReserveSlot(TransferSettings::kFolderDefaultsUseRelay)->SetReadOnly(true);
  ASSERT_TRUE(runContext_->settings->SetValueFromText(TransferSettings::kFolderDefaultsKnownHosts,
                                                      "host:1000"));
  ServiceFolder folder(runContext_);
  LogCapture log(0x8000);
  folder.ApplyPriorityPeers();
  const TransferSettings& settings = *folder.settings;
  EXPECT_FALSE(settings.GetBool(TransferSettings::kFolderDefaultsUseTracker));
  // Read-only at the agent: its default stays, and the line says so.
  EXPECT_TRUE(settings.GetBool(TransferSettings::kFolderDefaultsUseRelay));
  EXPECT_EQ(log.CountContaining(
                "Settings: \"folder_defaults.use_relay\" is RO, has not been changed"),
            1u);
  EXPECT_EQ(settings.GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode), 3);
  EXPECT_EQ(settings.GetString(TransferSettings::kFolderDefaultsKnownHosts), "");
  EXPECT_EQ(settings.GetInt(TransferSettings::kResetFileErrorInterval), 10);
  EXPECT_EQ(settings.GetInt(TransferSettings::kStateNotifyInterval), 1);
  // Only the folder's own node changed.
  EXPECT_EQ(runContext_->settings->GetString(TransferSettings::kFolderDefaultsKnownHosts),
            "host:1000");
}

TEST_F(ServiceFolderTest, PinningTakesChildValuesButNotReadOnlyOnes) {
  ServiceFolder folder(runContext_);
  auto child = std::make_shared<TransferSettings>(folder.settings);
  auto fixedChild = std::make_shared<TransferSettings>(folder.settings);
  ASSERT_TRUE(child->SetValueFromText(TransferSettings::kLazyIndexing, "true"));
  ASSERT_TRUE(fixedChild->SetValueFromText(TransferSettings::kLazyIndexing, "true"));
  fixedChild->ReserveSlot(TransferSettings::kLazyIndexing)->SetReadOnly(true);
  folder.OnSettingsLoaded();
  EXPECT_FALSE(child->Has(TransferSettings::kLazyIndexing));
  EXPECT_FALSE(child->GetBool(TransferSettings::kLazyIndexing));
  EXPECT_TRUE(fixedChild->GetBool(TransferSettings::kLazyIndexing));
  for (const uint64_t index : {TransferSettings::kLazyIndexing, TransferSettings::kPosixFsAclMode,
                               TransferSettings::kWindowsFsAclMode,
                               TransferSettings::kTransferJobSkipLockedFiles}) {
    const TransferSettings::BaseVal* own = folder.settings->Find(index);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(folder.settings->Has(index)) << own->GetName();
    EXPECT_TRUE(own->IsReadOnly()) << own->GetName();
    EXPECT_EQ(folder.settings->GetInt(index), 0) << own->GetName();
  }
}

TEST_F(ServiceFolderTest, ItCountsAsPendingDeletionButIsNotSavedSo) {
  ServiceFolder folder(runContext_);
  EXPECT_TRUE(folder.IsDeletePending());
  BencStreamWriter writer;
  writer.AddToken("d");
  folder.SerializeFields(writer);
  writer.AddToken("e");
  const ByteVector bytes = writer.TakeBuffer();
  const BencEntity record = BencodedDict::FromBytes(bytes.data(), bytes.size());
  ASSERT_TRUE(record.IsDict());
  EXPECT_EQ(record.AsDict().GetInt("delete_pending", -1), 0);
  // Its own mark is clear: it gets a files controller as any folder does.
  folder.SetFolderKey(FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1));
  EXPECT_NE(folder.CreateFilesController(0), nullptr);
}

}  // namespace

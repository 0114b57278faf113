#include "fs/FSBridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/TransferSettings.h"
#include "support/LogCapture.h"

namespace {

TEST(FSBridgeTest, CloudPathsChooseByProviderOtherPathsBySetting) {
  const auto settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*settings);
  struct Case {
    std::string path;
    int32_t setting;
    int32_t kind;
  };
  const Case cases[] = {
      {"cloud:/s3/bucket/dir", 6, FSBridge::kS3},
      {"cloud:/azure/c", 6, FSBridge::kAzureBlob},
      {"cloud:/af/share", 0, FSBridge::kAzureFiles},
      {"cloud:/gs/b", 0, FSBridge::kGoogleCloudStorage},
      {"cloud:/od/drive", 0, FSBridge::kOneDrive},
      {"cloud:/xx/drive", 0, FSBridge::kUnknownCloud},
      {"cloud:", 0, FSBridge::kUnknownCloud},
      {"Cloud:/s3/bucket", 6, FSBridge::kFat},
      {"/data", 8, FSBridge::kLocalNoInotify},
      {"/data", 5, FSBridge::kLocal},
      {"/data", 9, FSBridge::kLocal},
      {"/data", -3, FSBridge::kLocal},
      {"/data", 0, FSBridge::kLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.setting));
    ASSERT_TRUE(settings->SetValueFromText(TransferSettings::kFsBridgeId,
                                           std::to_string(c.setting).c_str()));
    EXPECT_EQ(FSBridge::GetBridgeType(*settings, c.path), c.kind);
  }
}

TEST(FSBridgeTest, OnlyTheLocalBridgesAreMadeSoFar) {
  for (int32_t kind : {FSBridge::kLocal, FSBridge::kLocalNoInotify}) {
    const auto bridge = FSBridge::CreateDefault(kind);
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->GetType(), kind);
    EXPECT_FALSE(bridge->IsCloud());
  }
  LogCapture capture(0xFFFFFFFF);
  for (int32_t kind : {1, 2, 3, 4, 6, 7}) {
    EXPECT_FALSE(FSBridge::CreateDefault(kind)) << kind;
    EXPECT_TRUE(capture.Contains("FSBridge: storage bridges of kind " + std::to_string(kind) +
                                 " are not built yet"));
  }
  EXPECT_FALSE(FSBridge::CreateDefault(9));
  EXPECT_FALSE(FSBridge::CreateDefault(-1));
}

}  // namespace

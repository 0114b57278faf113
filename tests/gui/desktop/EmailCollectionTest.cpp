#include "gui/desktop/EmailCollection.h"

#include <gtest/gtest.h>

#include <string>

#include "core/SettingsFixture.h"
#include "core/SettingsRecords.h"
#include "fs/util/GuardedFile.h"
#include "logging/DebugOptions.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

TEST(EmailCollectionTest, TheUrlCarriesTheEncodedAddressAndTargetAndTheIdWhenAsked) {
  CoreSettingsRecord& core = CoreSettings();
  core.send_statistics.store(false);
  core.computer_id.Set("abc-DEF_123");
  const std::string base = GetUpdateServerUrl() + "/subscribe.php?email=";
  // The Base64 text "Pj4+P0BleGFtcGxlLmNvbQ==" goes percent-encoded: its "+"
  // is no blank and its "=" no separator; the target's "&" adds no parameter.
  EXPECT_EQ(EmailCollection::SubscribeUrl(">>>?@example.com", "web ui&x=1"),
            base + "Pj4%2BP0BleGFtcGxlLmNvbQ%3D%3D&target=web%20ui%26x%3D1");
  EXPECT_EQ(EmailCollection::SubscribeUrl("", "t"), base + "&target=t");
  core.send_statistics.store(true);
  EXPECT_EQ(EmailCollection::SubscribeUrl("a+b/c@example.com", "t"),
            base + "YStiL2NAZXhhbXBsZS5jb20%3D&target=t&id=abc-DEF_123");
  core.send_statistics.store(false);
}

TEST(EmailCollectionTest, TheAddressCountsAsSetFromTheCallOn) {
  CoreSettings().is_email_set.store(false);
  EXPECT_FALSE(EmailCollection::IsEmailSet());
  // No HTTP client runs here: the request cannot go, the mark stays.
  EmailCollection::Instance().SetEmail("me@example.com", "t");
  EXPECT_TRUE(EmailCollection::IsEmailSet());
}

class EmailCollectionStoreTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Settings::MarkLoaded();
  }
};

TEST_F(EmailCollectionStoreTest, TheMarkIsInSettingsDatOnceTheCallReturns) {
  CoreSettings().is_email_set.store(false);
  EmailCollection::Instance().SetEmail("me@example.com", "t");
  // Read back from the file, not from memory: a crash right after the call
  // must not ask the user again.
  BencEntity saved;
  ASSERT_EQ(LoadGuardedBencodedFile(Path(), saved), kGuardedLoaded);
  ASSERT_TRUE(saved.IsDict());
  const BencEntity* mark = saved.AsDict().Find("is_email_set");
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->GetInt64(0), 1);
  CoreSettings().is_email_set.store(false);
}

}  // namespace

#include "gui/desktop/EmailCollection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/SettingsFixture.h"
#include "core/SettingsRecords.h"
#include "fs/util/GuardedFile.h"
#include "logging/DebugOptions.h"
#include "support/FeedbackFixture.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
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

// The request itself, through the HTTP client to the update service that
// the debug options name: our python3 double of it, on loopback, writes
// down each request line it gets.
class EmailCollectionRequestTest : public FeedbackFixture {
 protected:
  ~EmailCollectionRequestTest() override {
    EmailCollection::Instance().Cancel();
    if (DebugOptions* options = DebugOptions::Get(); options != nullptr)
      options->Parse(R"({"update_server":""})");
    CoreSettings().is_email_set.store(false);
  }
};

TEST_F(EmailCollectionRequestTest, TheAddressReachesTheUpdateServerOfTheDebugOptionsOnce) {
  TempFolder work;
  const std::string requests = work / "requests";
  const std::string answer = work / "answer";
  ASSERT_TRUE(WriteFileText(requests, ""));
  ASSERT_TRUE(WriteFileText(answer, "de"));
  RunningProgram server(
      {"python3", SourceDir() + "/tools/test-update-server.py", requests, answer}, work.Path(),
      work / "server.output");
  std::string port;
  ASSERT_TRUE(WaitFor([&] {
    port = ReadFileText(work / "server.output");
    return port.find('\n') != std::string::npos;
  })) << "the update double did not start";
  port.resize(port.find('\n'));
  DebugOptions::Create();
  // As debug.txt names it, in its JSON form.
  ASSERT_TRUE(DebugOptions::Get()->Parse(R"({"update_server":"http://127.0.0.1:)" + port + R"("})"));
  CoreSettings().send_statistics.store(false);
  CoreSettings().is_email_set.store(false);

  EmailCollection::Instance().SetEmail(">>>?@example.com", "web ui");
  EXPECT_TRUE(EmailCollection::IsEmailSet());
  ASSERT_TRUE(WaitFor([&] { return !ReadFileText(requests).empty(); }))
      << "no request reached the update double";
  // The answer is not read and nothing is sent again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFileText(requests),
            "GET /subscribe.php?email=Pj4%2BP0BleGFtcGxlLmNvbQ%3D%3D&target=web%20ui HTTP/1.1\n");
}

}  // namespace

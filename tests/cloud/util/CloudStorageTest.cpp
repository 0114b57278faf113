#include "cloud/util/CloudStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "cloud/util/CloudCredentialsProvider.h"
#include "core/CoreLock.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace {

Secrets::String StoreSecret(const char* text) {
  return Secrets::String(std::string(text));
}

S3Credentials S3(const char* bucket, const char* secret = "s3-secret") {
  S3Credentials s3;
  s3.bucket = bucket;
  s3.region = "r";
  s3.auth_type = S3Credentials::kAuthAccessKey;
  s3.access_id = StoreSecret("id");
  s3.access_secret = StoreSecret(secret);
  return s3;
}

GSCredentials GS(const char* bucket) {
  GSCredentials gs;
  gs.bucket = bucket;
  gs.project = "p";
  gs.auth_type = GSCredentials::kAuthHmacKey;
  gs.access_id = StoreSecret("gid");
  gs.access_secret = StoreSecret("gsecret");
  return gs;
}

std::string SavedBytes(const BencEntity& value) {
  const ByteVector bytes = value.AsDict().Serialize();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A store emptied before and after each test, with a counter of its change
// notifications.
class CloudStorageTest : public testing::Test {
 protected:
  CloudStorageTest() { Empty(); }
  ~CloudStorageTest() override {
    if (listening_) store_.RemoveListener(this);
    Empty();
  }
  void Empty() {
    store_.GetStorage<S3Credentials>()->Clear();
    store_.GetStorage<AfCredentials>()->Clear();
    store_.GetStorage<AzCredentials>()->Clear();
    store_.GetStorage<GSCredentials>()->Clear();
    store_.GetStorage<ODCredentials>()->Clear();
    for (const char* id : {"u1", "u2", "u3"}) store_.RemoveUploadId(id);
  }
  void Listen() {
    store_.AddListener([this] { ++changes_; }, this);
    listening_ = true;
  }
  BencEntity Saved() {
    BencEntity cloud(BENC_DICT);
    store_.Save(cloud.AsDict());
    return cloud;
  }
  // A policy "storages" list of the given JSON records.
  static BencEntity Policy(const std::string& json) { return BencodedDict::FromJson(json); }

  CloudStorage& store_ = CloudStorage::Instance();
  CloudStorage::CredentialsStorage<S3Credentials>& s3_ = *store_.GetStorage<S3Credentials>();
  std::atomic<int> changes_{0};
  bool listening_ = false;
};

TEST_F(CloudStorageTest, SaveWritesActiveEntriesAndAlwaysTheUploads) {
  EXPECT_EQ(SavedBytes(Saved()), "d7:uploadsdee") << "empty storages write no list";

  s3_.Set(S3("active"), true);
  s3_.Set(S3("going"), true);
  s3_.Set(S3("temporary"), false);
  store_.GetStorage<GSCredentials>()->Set(GS("g"), true);
  // A policy that names only one S3 bucket and no Cloud Storage one.
  const BencEntity policy = Policy(R"({"l":[{"type":"s3","bucket":"active","region":"r",)"
                                   R"("authType":"iam"}]})");
  store_.UpdateFromPolicy(policy.AsDict().Find("l")->AsList());
  store_.SetUploadId("folder/file", "u1");

  const BencEntity cloud = Saved();
  const BencEntity* s3List = cloud.AsDict().Find("s3_creds");
  ASSERT_NE(s3List, nullptr);
  ASSERT_EQ(s3List->AsList().GetCount(), 1u) << "stale and temporary entries are not saved";
  EXPECT_EQ(s3List->AsList().GetDict(0)->GetStringView("bucket"), "active");
  EXPECT_EQ(s3List->AsList().GetDict(0)->GetInt("auth_type", 0), 2) << "the policy's version";
  const BencEntity* gsList = cloud.AsDict().Find("gs_creds");
  ASSERT_NE(gsList, nullptr) << "all stale: the key with an empty list";
  EXPECT_EQ(gsList->AsList().GetCount(), 0u);
  EXPECT_EQ(cloud.AsDict().Find("az_creds"), nullptr);
  EXPECT_EQ(cloud.AsDict().Find("uploads")->AsDict().GetStringView("folder/file"), "u1");

  // Stale entries are still served.
  EXPECT_TRUE(store_.GetCredentials<GSCredentials>("g").IsValid(false));
  EXPECT_TRUE(store_.GetCredentials<S3Credentials>("going").IsValid(false));
}

TEST_F(CloudStorageTest, LoadReadsBothFormsAndTheUploads) {
  S3Credentials first = S3("same", "first");
  S3Credentials second = S3("same", "second");
  BencEntity cloud(BENC_DICT);
  BencodedList& list = cloud.AsDict().InsertList("s3_creds")->AsList();
  first.Save(*list.AppendDict());
  second.Save(*list.AppendDict());
  list.AppendString("not a record");
  // The older form, by name; the S3 record without a bucket takes it.
  BencodedDict& older = cloud.AsDict().InsertDict("gs_creds")->AsDict();
  GS("").Save(older.InsertDict("g1")->AsDict());
  BencEntity oldS3(BENC_DICT);
  S3Credentials unnamed = S3("");
  unnamed.Save(oldS3.AsDict());
  BencEntity wrapper(BENC_DICT);
  wrapper.AsDict().InsertCopy("by-name", oldS3);
  BencodedDict& uploads = cloud.AsDict().InsertDict("uploads")->AsDict();
  uploads.InsertString("k1", "u1");
  uploads.InsertInt("k2", 5);

  store_.SetUploadId("kept", "u2");
  Listen();
  store_.Load(cloud.AsDict());
  EXPECT_EQ(changes_, 0) << "a load notifies nobody";
  EXPECT_EQ(s3_.Size(), 1u);
  EXPECT_EQ(s3_.Get("same").access_secret.Text(), "second") << "the later record wins";
  EXPECT_EQ(store_.GetUploadId("k1"), "u1");
  EXPECT_EQ(store_.GetUploadId("k2"), "") << "a value that is no string is skipped";
  EXPECT_EQ(store_.GetUploadId("kept"), "u2");
  EXPECT_EQ(store_.GetStorage<GSCredentials>()->Get("g1").project, "p");

  BencEntity oldForm(BENC_DICT);
  oldForm.AsDict().InsertCopy("s3_creds", wrapper);
  store_.Load(oldForm.AsDict());
  EXPECT_EQ(s3_.Size(), 1u);
  EXPECT_EQ(s3_.Get("by-name").bucket, "by-name") << "under, and with, the dictionary's key";
  EXPECT_EQ(s3_.Get("same").bucket, "") << "the older load replaced the entries";
}

TEST_F(CloudStorageTest, PolicyMergeNotifiesOnlyOnChange) {
  Listen();
  const char* base = R"({"l":[{"type":"gs","bucket":"g","project":"p","authType":"key",)"
                     R"("accessID":"%s","accessSecret":"%s"},{"type":"gs","bucket":"bad"},)"
                     R"({"type":"nope"},{"bucket":"x"},7]})";
  auto apply = [&](const char* secret) {
    char json[512];
    std::snprintf(json, sizeof(json), base, StoreSecret("gid").ToStored().c_str(),
                  StoreSecret(secret).ToStored().c_str());
    BencEntity policy = Policy(json);
    store_.UpdateFromPolicy(policy.AsDict().Find("l")->AsList());
  };
  apply("one");
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(store_.GetStorage<GSCredentials>()->Size(), 1u) << "invalid records are dropped";
  apply("one");
  EXPECT_EQ(changes_, 1) << "equal credentials notify nobody";
  apply("two");
  EXPECT_EQ(changes_, 2) << "a changed secret notifies once";
  EXPECT_EQ(store_.GetCredentials<GSCredentials>("g").access_secret.Text(), "two");
}

// A console test with a folder's own credentials must not make the folder's
// entry temporary: the test's connection would take it away when it closes.
TEST_F(CloudStorageTest, TemporarySetNeverTakesAPersistentEntryAway) {
  Listen();
  s3_.Set(S3("folder"), true);
  EXPECT_EQ(changes_, 1);
  s3_.Set(S3("folder"), false);
  EXPECT_EQ(changes_, 1);
  EXPECT_TRUE(s3_.FindEntry("folder")->persistent);
  s3_.RemoveTemporary("folder");
  EXPECT_TRUE(s3_.FindEntry("folder").has_value());
  EXPECT_EQ(changes_, 1);

  s3_.Set(S3("action"), false);
  EXPECT_EQ(Saved().AsDict().Find("s3_creds")->AsList().GetCount(), 1u)
      << "the temporary entry is not saved";
  s3_.RemoveTemporary("action");
  EXPECT_FALSE(s3_.FindEntry("action").has_value());
  EXPECT_EQ(changes_, 3);
}

TEST_F(CloudStorageTest, MissingCredentialsAreLoggedAndInvalid) {
  LogCapture log(LogCategory::kCore);
  EXPECT_FALSE(store_.GetCredentials<S3Credentials>("none").IsValid(false));
  EXPECT_EQ(log.CountContaining("No credentials \"s3\" for key \"none\""), 1u);
  S3Credentials broken = S3("broken");
  broken.region.clear();
  s3_.Set(broken, true);
  EXPECT_EQ(store_.GetCredentials<S3Credentials>("broken").region, "")
      << "invalid stored credentials read as the defaults";
}

TEST_F(CloudStorageTest, UploadIds) {
  store_.SetUploadId("a", "u1");
  store_.SetUploadId("b", "u1");
  store_.SetUploadId("c", "u3");
  store_.SetUploadId("c", "u2");
  EXPECT_EQ(store_.GetUploadId("c"), "u2");
  store_.RemoveUploadId("u1");
  EXPECT_EQ(store_.GetUploadId("a"), "");
  EXPECT_EQ(store_.GetUploadId("b"), "");
  EXPECT_EQ(store_.GetUploadId("c"), "u2");
}

// A change of the ids is reported once, so that sync.dat is saved with it;
// storing the same id again or removing one not stored is no change.
TEST_F(CloudStorageTest, UploadIdChangesAreReportedOnce) {
  store_.TakeUploadIdsChanged();
  store_.SetUploadId("a", "u1");
  EXPECT_TRUE(store_.TakeUploadIdsChanged());
  EXPECT_FALSE(store_.TakeUploadIdsChanged());
  store_.SetUploadId("a", "u1");
  store_.RemoveUploadId("u3");
  EXPECT_FALSE(store_.TakeUploadIdsChanged());
  store_.RemoveUploadId("u1");
  EXPECT_TRUE(store_.TakeUploadIdsChanged());
}

TEST_F(CloudStorageTest, ProtectSecretsInList) {
  ScopedCoreLock lock;
  EXPECT_EQ(CloudStorage::GetSecretKeys().size(), 11u);
  BencEntity list = Policy(R"({"l":[{"bucket":"b","accessSecret":"clear-1","access_secret":)"
                           R"("clear-2","sasToken":"clear-3"},"text"]})");
  BencodedList& records = list.AsDict().Find("l")->AsList();
  CloudStorage::ProtectSecretsInList(records);
  const BencodedDict& record = *records.GetDict(0);
  EXPECT_EQ(record.GetStringView("bucket"), "b");
  for (const char* key : {"accessSecret", "access_secret", "sasToken"}) {
    EXPECT_EQ(record.GetStringView(key).find("clear"), std::string::npos) << key;
  }
  EXPECT_EQ(Secrets::String::FromStored(record.GetStringView("access_secret")).Text(), "clear-2");
  const BencEntity copy =
      CloudStorage::CopyWithProtectedSecrets(Policy(R"({"key":"clear-4","account":"a"})").AsDict());
  EXPECT_EQ(Secrets::String::FromStored(copy.AsDict().GetStringView("key")).Text(), "clear-4");
  EXPECT_EQ(copy.AsDict().GetStringView("account"), "a");
}

// A provider's listener that waited for the core lock under the listener
// mutex deadlocked against a core-thread policy update: the update holds the
// core lock and waits for the listener mutex, the closing connection's
// notification holds the mutex and waits for the core lock.
class CountingProvider : public CloudCredentialsProvider {
 public:
  CountingProvider() : CloudCredentialsProvider(nullptr) {}
  void Init() override {}
  void SecondsTick() override {}
  void RefreshCredentials() override { ++refreshes; }
  std::atomic<int> refreshes{0};
};

TEST_F(CloudStorageTest, PolicyUpdateAndClosingConnectionDoNotDeadlock) {
  CountingProvider provider;
  auto result = std::async(std::launch::async, [this] {
    std::thread closer([this] {
      for (int i = 0; i < 300; ++i) {
        s3_.Set(S3("temporary"), false);
        s3_.RemoveTemporary("temporary");
      }
    });
    std::thread core([this] {
      ScopedCoreLock lock;
      for (int i = 0; i < 300; ++i) {
        BencEntity policy = Policy(std::string(R"({"l":[{"type":"s3","bucket":"p","region":")") +
                                   (i % 2 == 0 ? "r1" : "r2") + R"(","authType":"iam"}]})");
        store_.UpdateFromPolicy(policy.AsDict().Find("l")->AsList());
      }
    });
    closer.join();
    core.join();
  });
  if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    // The threads cannot be stopped: end here rather than hang.
    std::fprintf(stderr, "deadlocked\n");
    std::abort();
  }
  EXPECT_GT(provider.refreshes.load(), 0) << "the core thread's own refreshes run at once";
}

}  // namespace

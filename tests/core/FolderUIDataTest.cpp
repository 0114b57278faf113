// A folder's user-interface data: its saved form and the read-only check.
#include "core/FolderUIData.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "support/LogCapture.h"
#include "transfer/SyncFolder.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"

namespace {

std::string Saved(const FolderUIData& data) {
  BencStreamWriter writer;
  data.Save(writer);
  const ByteVector bytes = writer.TakeBuffer();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(FolderUIDataTest, SavedFormHoldsTheFlagAsAnInteger) {
  FolderUIData data(nullptr);
  EXPECT_EQ(Saved(data), "d22:wasRoChangesNotifShowni0ee");
  data.SetRoChangesNotifShown(true);
  EXPECT_EQ(Saved(data), "d22:wasRoChangesNotifShowni1ee");
}

TEST(FolderUIDataTest, OnlyTheInteger1LoadsAsShown) {
  struct Case {
    std::string saved;
    bool shown;
  };
  for (const Case& c : std::vector<Case>{{"d22:wasRoChangesNotifShowni1ee", true},
                                         {"d22:wasRoChangesNotifShowni0ee", false},
                                         {"d22:wasRoChangesNotifShowni2ee", false},
                                         {"d22:wasRoChangesNotifShowni-1ee", false},
                                         {"d22:wasRoChangesNotifShown1:1e", false},
                                         {"de", false}}) {
    const BencEntity dict = BencodedDict::FromBytes(c.saved.data(), c.saved.size());
    EXPECT_EQ(FolderUIData(dict, nullptr).GetRoChangesNotifShown(), c.shown) << c.saved;
  }
}

TEST(FolderUIDataTest, AReadWriteFolderLogsAnAssertionAndStillWorks) {
  struct Case {
    const char* name;
    Secrets::String secret;
    bool asserts;
  };
  const Secrets::String readWrite = SyncSecret::GenerateNew();
  const std::vector<Case> cases = {
      {"version 2 read-write", readWrite, true},
      {"version 4 read-write", SyncSecret::GenerateNewV4(), true},
      {"version 2 read-only", CreateSyncSecret(readWrite)->DeriveReadOnly(), false},
  };
  for (const Case& c : cases) {
    SyncFolder folder(std::make_shared<RunContext>());
    folder.folderKey = FolderKey::FromSecretString(c.secret, 2);
    ASSERT_NE(folder.folderKey, nullptr) << c.name;
    LogCapture log;
    FolderUIData data(&folder);
    data.SetRoChangesNotifShown(true);
    EXPECT_TRUE(data.GetRoChangesNotifShown()) << c.name;
    EXPECT_EQ(log.Contains("assert failed"), c.asserts) << c.name;
  }
}

}  // namespace

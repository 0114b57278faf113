// A re-indexed file's partial metadata follows its new identity: a record of
// the old identity or of none moves, a record of another identity stays.

#include "fs/jobs/UpdatePartialMetadataIdentJob.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "support/ControllerOnPools.h"
#include "support/TempFolder.h"
#include "util/ByteVector.h"

namespace {

ByteVector Bytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}
std::string Text(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(UpdatePartialMetadataIdentJobTest, MovesOnlyARecordOfTheOldIdentityOrOfNone) {
  struct Case {
    const char* name;
    const char* storedIdent;  // nullptr: no record at all
    std::string underNew;     // the payload read back for the new identity
    std::string underOld;     // and for the old one
    std::string underOther;   // and for an unrelated one
  };
  const std::vector<Case> cases = {
      {"old identity", "old", "P", "", ""},
      {"no identity", "", "P", "", ""},
      {"another identity", "other", "", "", "P"},
      {"no record", nullptr, "", "", ""},
  };
  TempFolder folder;
  ControllerOnPools pools;
  ASSERT_TRUE(pools.OnCore([&] {
    SyncFilesController& c = pools.Controller();
    c.database = std::make_unique<SyncDb>(folder / "0123ABCD.db");
    ASSERT_TRUE(c.database->Init(nullptr, kDbPreloadNone));
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      const ByteVector key = Bytes(test.name);
      if (test.storedIdent != nullptr) {
        ASSERT_TRUE(c.database->WritePartialMetaNow(key, test.storedIdent, Bytes("P")));
      }
      UpdatePartialMetadataIdentJob job(c, key, Bytes("old"), Bytes("new"));
      EXPECT_EQ(job.GetNextStep(c), BaseEntryJob::PERFORM_DISK);
      EXPECT_TRUE(job.Perform(c));
      EXPECT_EQ(Text(c.database->ReadPartialMeta(key, "new")), test.underNew);
      EXPECT_EQ(Text(c.database->ReadPartialMeta(key, "old")), test.underOld);
      EXPECT_EQ(Text(c.database->ReadPartialMeta(key, "other")), test.underOther);
    }
    c.database.reset();
  }));
}

}  // namespace

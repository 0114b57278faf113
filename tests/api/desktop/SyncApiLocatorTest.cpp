/*
 * Two in-memory transfers with different ids, secrets and share ids are put in one list, and each
 * table row turns request members into a locator that searches it. Results are compared by pointer
 * with a, b or null, so the table fixes which rule decides first and which values end in no match.
 */
#include "api/desktop/SyncApiLocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/TestTransfer.h"
#include "util/Base32.h"
#include "util/BencEntity.h"

namespace {

BencEntity LocatorParams(std::initializer_list<std::pair<const char*, std::string>> members) {
  BencEntity params(BENC_DICT);
  for (const auto& [key, value] : members) params.InsertString(key, value);
  return params;
}

TEST(SyncApiLocatorTest, TheFirstRuleThatAppliesNamesTheTransfer) {
  ScopedCoreLock lock;
  const std::string secretA = SyncSecret::GenerateNew().Text();
  const std::string secretB = SyncSecret::GenerateNew().Text();
  TestTransfer a(BaseTransfer::kSyncFolder, 12, 0);
  a.folderKey = FolderKey::Create(secretA, 1);
  TestTransfer b(BaseTransfer::kSyncFolder, 13, 0);
  b.folderKey = FolderKey::Create(secretB, 1);
  // Only b is given a folder path and job ids here, so the job rows expect b or nothing.
  b.folderPath = "/data/backup/photos";
  b.mcInfo.jobId = 5;
  b.mcInfo.jobRunId = 6;
  ASSERT_NE(a.folderKey, nullptr);
  ASSERT_NE(b.folderKey, nullptr);
  const std::vector<BaseTransfer*> folders = {&a, &b};
  const std::string shareA = EncodeBase32(a.folderKey->GetShareId());
  std::string spacedShareA;
  // Lower-cases the share id and puts a blank after each group of four, so ABCDEFGH becomes "abcd
  // efgh " with a blank at the end as well.
  for (size_t i = 0; i < shareA.size(); ++i) {
    spacedShareA += static_cast<char>(tolower(shareA[i]));
    if (i % 4 == 3) spacedShareA += ' ';
  }

  struct Case {
    const char* name;
    BencEntity params;
    const BaseTransfer* found;
  };
  // An id of 0 counts as not given and the share id decides, while id 99 matches neither folder
  // and still ends the search, although secretA alone would find a.
  const Case cases[] = {
      {"by id", LocatorParams({{"id", "13"}}), &b},
      {"12abc reads as 12", LocatorParams({{"id", "12abc"}}), &a},
      {"id 0 with a share id", LocatorParams({{"id", "0"}, {"share_id", shareA}}), &a},
      {"a non-zero id wins over the secret", LocatorParams({{"id", "99"}, {"secret", secretA}}),
       nullptr},
      {"by secret", LocatorParams({{"secret", secretB}}), &b},
      {"a text that is no secret", LocatorParams({{"secret", "xyz"}}), nullptr},
      {"share id in lower case with blanks", LocatorParams({{"share_id", spacedShareA}}), &a},
      {"jid without jrid", LocatorParams({{"jid", "5"}}), nullptr},
      {"by job", LocatorParams({{"jid", "5"}, {"jrid", "6"}}), &b},
      {"by job with the folder's name at the path's end",
       LocatorParams({{"jid", "5"}, {"jrid", "6"}, {"path", "/elsewhere/photos"}}), &b},
      {"by job with another name",
       LocatorParams({{"jid", "5"}, {"jrid", "6"}, {"path", "/data/photos2"}}), nullptr},
      {"nothing", LocatorParams({}), nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncApi::TransferLocator::FromParams(c.params).FindIn(folders), c.found) << c.name;
  }
}

}  // namespace

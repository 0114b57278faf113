/*
 * Checks the table between file error codes and their names in both directions. Codes come in two
 * ranges, small numbers from 0 and numbers with the top bit set.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fs/SyncFileEntry.h"

namespace {

TEST(SyncFileEntryErrorNames, CodesAndNamesMapBothWays) {
  struct Case {
    uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {0, "ERROR_NONE"},
      {11, "ERROR_FIND_OWNER_GROUP_ACL"},
      {23, "ERROR_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE"},
      {0x80000001, "ERROR_DEHYDRATE_POSTPONED"},
      {0x80000002, "ERROR_EXCESSIVE_FUTURE_MODIFY_TIME"},
      {2147483651u, "ERROR_MOVE_FILE_IN_PLACE"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(SyncFileEntry::FileErrorName(c.code), c.name);
    EXPECT_EQ(SyncFileEntry::FileErrorCodeFromName(c.name), std::optional<uint32_t>(c.code));
  }
}

TEST(SyncFileEntryErrorNames, UnknownCodesAndNamesHaveTheirFallbacks) {
  // These sit just outside the known codes: 24 follows 23, while 0x80000000 and 0x80000004 enclose
  // 0x80000001 to 0x80000003 (2147483651).
  for (uint32_t code : {24u, 0x80000000u, 0x80000004u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(SyncFileEntry::FileErrorName(code), "Unknown error type") << code;
  }
  // Compared whole and byte for byte.
  for (const char* name : {"", "ERROR_NON", "ERROR_NONE ", "error_none", "Unknown error type"}) {
    // The fallback text is no name itself, so an unknown code does not survive a round trip.
    EXPECT_EQ(SyncFileEntry::FileErrorCodeFromName(name), std::nullopt) << name;
  }
}

}  // namespace

#include "fs/storage/ConversionTableStorage.h"

#include <gtest/gtest.h>

// A column grows one slot at a time; a slot further out would leave a gap of
// mappings nobody set.
TEST(ConversionTableStorageTest, ColumnsGrowByOneAndRowsStayApart) {
  ConversionTableStorage tables;
  EXPECT_EQ(tables.Get(ConversionTableStorage::kOwnerRow, 0, 3), -1);
  EXPECT_FALSE(tables.Set(ConversionTableStorage::kOwnerRow, 3, 7, 1));
  EXPECT_TRUE(tables.Set(ConversionTableStorage::kOwnerRow, 3, 7, 0));
  EXPECT_TRUE(tables.Set(ConversionTableStorage::kOwnerRow, 3, 9, 1));
  EXPECT_TRUE(tables.Set(ConversionTableStorage::kOwnerRow, 3, 8, 0));
  EXPECT_EQ(tables.Get(ConversionTableStorage::kOwnerRow, 0, 3), 8);
  EXPECT_EQ(tables.Get(ConversionTableStorage::kOwnerRow, 1, 3), 9);
  EXPECT_EQ(tables.Get(ConversionTableStorage::kOwnerRow, 2, 3), -1);
  EXPECT_EQ(tables.Get(ConversionTableStorage::kOwnerRow, 0, 2), -1);
  EXPECT_EQ(tables.Get(ConversionTableStorage::kAclRow, 0, 3), -1);
}

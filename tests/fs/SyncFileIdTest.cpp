#include "fs/SyncFileId.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"

TEST(SyncFileId, ValidityOrderAndText) {
  EXPECT_FALSE((SyncFileId{0, 0}).IsValid());
  EXPECT_TRUE((SyncFileId{0, 1}).IsValid());
  EXPECT_TRUE((SyncFileId{1, 0}).IsValid());
  EXPECT_TRUE((SyncFileId{1, 9}) < (SyncFileId{2, 0}));
  EXPECT_TRUE((SyncFileId{2, 3}) < (SyncFileId{2, 4}));
  EXPECT_FALSE((SyncFileId{2, 4}) < (SyncFileId{2, 4}));
  EXPECT_TRUE((SyncFileId{1, 0}) < (SyncFileId{uint64_t{1} << 63, 0})) << "unsigned halves";
  EXPECT_TRUE((SyncFileId{1, 2}).Compare(SyncFileId{1, 3}));
  EXPECT_FALSE((SyncFileId{1, 2}).Compare(SyncFileId{1, 2}));
  EXPECT_EQ((SyncFileId{1, 42}).ToString(), "1:42");
  EXPECT_EQ((SyncFileId{std::numeric_limits<uint64_t>::max(), 0}).ToString(),
            "18446744073709551615:0");
}

TEST(SyncFileId, BinaryBencodedAndListForms) {
  ByteVector binary;
  (SyncFileId{1, 2}).AppendBinary(binary);
  EXPECT_EQ(binary, HexBytes("01000000000000000200000000000000"));

  BencStreamWriter writer;
  writer.AddToken("d");
  (SyncFileId{std::numeric_limits<uint64_t>::max(), 7}).WriteBencode(writer);
  writer.AddToken("e");
  const ByteVector written = writer.TakeBuffer();
  EXPECT_EQ(std::string(written.begin(), written.end()), "d7:id_highi-1e6:id_lowi7ee");
  const BencEntity parsed = BencodedDict::FromBytes(written.data(), written.size());
  EXPECT_EQ(SyncFileId::FromBencode(parsed.AsDict()),
            (SyncFileId{std::numeric_limits<uint64_t>::max(), 7}));
  const char* onlyHigh = "d7:id_highi5ee";
  const BencEntity partial = BencodedDict::FromBytes(onlyHigh, strlen(onlyHigh));
  EXPECT_EQ(SyncFileId::FromBencode(partial.AsDict()), (SyncFileId{5, 0}));

  EXPECT_EQ(SyncFileId::FromList({3, 4}), (SyncFileId{3, 4}));
  LogCapture log;
  EXPECT_EQ(SyncFileId::FromList({3, 4, 5}), (SyncFileId{3, 4}));
  EXPECT_TRUE(log.Contains("assert failed")) << "a wrong count is reported";
}

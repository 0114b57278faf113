/*
 * Checks how metadata values are read as numbers, text and bytes, how the string helpers split and
 * trim, and what the provider tables answer. The first two groups are pure calls on local data;
 * the last also changes a process-wide endpoint list and puts it back.
 */
#include "cloud/util/CloudMetadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

// A number needs at least one leading digit and may have a fraction, which is cut, not rounded:
// 18446744073709551615.9 still gives UINT64_MAX, while one more in the whole part overflows and
// gives no value. A sign or a trailing letter also gives none.
TEST(CloudMetadataTest, NumbersStringsAndBytes) {
  const CloudMetadataMap metadata = {{"n1", "42"},   {"n2", "42."},
                                     {"n3", ".5"},   {"n4", ""},
                                     {"n5", "-1"},   {"n6", "18446744073709551616"},
                                     {"n7", "12a"},  {"n8", "18446744073709551615.9"},
                                     {"s", "a%20b"}, {"h1", "0aFF"},
                                     {"h2", ""},     {"h3", "0g1"}};
  struct Case {
    const char* name;
    std::optional<uint64_t> number;
  };
  const Case cases[] = {{"n1", 42},           {"n2", 42},           {"n3", std::nullopt},
                        {"n4", std::nullopt}, {"n5", std::nullopt}, {"n6", std::nullopt},
                        {"n7", std::nullopt}, {"n8", UINT64_MAX},   {"absent", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(GetMetadataNumber(metadata, c.name), c.number) << c.name;

  // The last argument turns on percent-decoding, so %20 becomes a space only here.
  EXPECT_EQ(GetMetadataString(metadata, "s", true), "a b");
  EXPECT_EQ(GetMetadataString(metadata, "s", false), "a%20b");
  EXPECT_EQ(GetMetadataString(metadata, "absent", false), std::nullopt);

  EXPECT_EQ(GetMetadataHexBytes(metadata, "h1"), ByteVector("\x0a\xff", 2));
  // A present but empty value gives an empty byte vector, while an absent key gives nullopt;
  // callers can tell the two apart.
  EXPECT_EQ(GetMetadataHexBytes(metadata, "h2"), ByteVector());
  EXPECT_EQ(GetMetadataHexBytes(metadata, "h3"), ByteVector("\x00", 1))
      << "no digit counts 0, an odd last digit is ignored";
  EXPECT_EQ(GetMetadataHexBytes(metadata, "absent"), std::nullopt);
}

// Each character of the second argument is a separator by itself, as the ",;" case shows. The flag
// decides whether empty pieces between or after separators are kept.
TEST(CloudMetadataTest, SplitStringAndTrimRight) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(SplitString("a..b", ".", true), (Pieces{"a", "", "b"}));
  EXPECT_EQ(SplitString("a..b", ".", false), (Pieces{"a", "b"}));
  EXPECT_EQ(SplitString("a.", ".", true), (Pieces{"a", ""}));
  EXPECT_EQ(SplitString("", ".", true), (Pieces{""}));
  EXPECT_EQ(SplitString("", ".", false), Pieces{});
  EXPECT_EQ(SplitString("a,b;c", ",;", false), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(SplitString("a.b", "", false), (Pieces{"a.b"}));

  EXPECT_EQ(TrimRight("x///", "/"), "x");
  EXPECT_EQ(TrimRight("///", "/"), "");
  EXPECT_EQ(TrimRight("", "/"), "");
  EXPECT_EQ(TrimRight("x/", ""), "x/");
  EXPECT_EQ(TrimRight("a/b", "/"), "a/b");
}

TEST(CloudMetadataTest, ProviderTables) {
  EXPECT_EQ(AzBlockListTypes().at(2), "uncommitted");
  EXPECT_EQ(GSMetadataKeys().at("goog-reserved-posix-mode"), "mode");
  EXPECT_EQ(S3MetadataKeys().at("file-owner"), "uid");
  EXPECT_EQ(ODCopyStatusFromName("cancelPending"), 6);
  EXPECT_EQ(ODCopyStatusFromName("unknown"), 0);
  EXPECT_EQ(ODCopyStatusNames().size(), 7u) << "a look-up adds nothing";

  // The endpoint list is shared by the whole process, so the test starts from the defaults and
  // resets again at the end; otherwise the added endpoint would remain for later tests.
  S3ListV2Endpoints::Reset();
  EXPECT_TRUE(S3ListV2Endpoints::Contains("s3.amazonaws.com"));
  EXPECT_FALSE(S3ListV2Endpoints::Contains("minio.local:9000"));
  LogCapture log;
  S3ListV2Endpoints::Add("minio.local:9000");
  EXPECT_TRUE(S3ListV2Endpoints::Contains("minio.local:9000"));
  EXPECT_EQ(log.CountContaining("Looks like endpoint minio.local:9000 does not support "
                                "list-objects-v1"),
            1u);
  S3ListV2Endpoints::Reset();
}

}  // namespace

/*
 * Checks how a cluster's identity is derived from its secret and the local peer id: the share id,
 * the log tag, the text form and the cluster peer id. Secrets are generated anew for each test, so
 * most expectations compare derived values with one another instead of with fixed constants.
 * Identities without a secret are covered too, and so is the lookup of the cluster text in a
 * dictionary.
 */
#include "scale/ClusterID.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "util/BencEntity.h"

namespace {

using Scaleout::ClusterID;

// Bytes 0 to 9 are front and bytes 10 to 19 are back plus their index, so back 3 gives 13 up to
// 22. Ids with the same back therefore share their second half whatever their front is.
PeerID IdWithBytes(uint8_t front, uint8_t back) {
  uint8_t bytes[PeerID::kSize];
  for (size_t i = 0; i < PeerID::kSize; ++i) bytes[i] = i < 10 ? front : static_cast<uint8_t>(back + i);
  return PeerID::FromBytes(bytes, sizeof bytes);
}

TEST(ClusterIDTest, ShortIdIsTheLastTwoBytesBigEndian) {
  ByteVector id;
  EXPECT_EQ(Scaleout::ShortId(id), 0);
  id.push_back(0xAB);
  // Fewer than two bytes give 0, not a partial value.
  EXPECT_EQ(Scaleout::ShortId(id), 0);
  id.assign({0x01, 0x02, 0x12, 0xAB});
  EXPECT_EQ(Scaleout::ShortId(id), 0x12AB);
}

TEST(ClusterIDTest, SecretGivesIdTagTextAndClusterPeerId) {
  const Secrets::String secret = SyncSecret::GenerateNew();
  const PeerID local = PeerID::NewRandom();
  const ClusterID identity(1, local, secret, PeerID(), 2, "group");
  ASSERT_NE(identity.GetKeyReference(), nullptr);
  const ByteVector& shareId = *identity.GetKeyReference();
  EXPECT_EQ(identity.GetRemoteClusterId(), shareId);

  // Four hexadecimal digits and the terminating null.
  char tag[5];
  std::snprintf(tag, sizeof tag, "%04X", Scaleout::ShortId(shareId));
  EXPECT_EQ(std::string(identity.GetLogTag().begin(), identity.GetLogTag().end()), tag);
  // Form 2: the share id in upper-case hexadecimal.
  EXPECT_EQ(identity.GetText(), shareId.ToDebugString());
  EXPECT_EQ(identity.GetText().size(), shareId.size() * 2);
  EXPECT_STREQ(identity.TextKeyName(), "clid");

  const PeerID clusterId = identity.GetClusterPeerId();
  EXPECT_EQ(clusterId.data()[0], 0x24);
  // The cluster peer id joins two sources: it matches the share id as its key and keeps the suffix
  // of the local id, so members of one cluster remain distinct.
  EXPECT_TRUE(clusterId.MatchesKey(shareId));
  EXPECT_TRUE(clusterId.SameSuffix(local));
  EXPECT_EQ(identity.GetFolderKey()->GetPeerIDOrEmpty(), clusterId);
  EXPECT_EQ(identity.GetSecret().Text(), secret.Text());
}

TEST(ClusterIDTest, FormOneOfTheAllZeroPeerIdIsThirtyTwoA) {
  const ClusterID identity(1, PeerID::NewRandom(), SyncSecret::GenerateNew(), PeerID(), 1, "");
  // The local id and the secret are random while the text is fixed, so form 1 depends on neither.
  EXPECT_EQ(identity.GetText(), std::string(32, 'A'));
  EXPECT_EQ(identity.GetSecretForm(), 1);
}

TEST(ClusterIDTest, SameClusterComparesShareIdsOnly) {
  const Secrets::String secret = SyncSecret::GenerateNew();
  // a and b agree in nothing but the secret, whereas other repeats every argument of a except the
  // secret.
  const ClusterID a(1, IdWithBytes(1, 1), secret, IdWithBytes(5, 5), 2, "a");
  const ClusterID b(2, IdWithBytes(2, 9), secret, IdWithBytes(6, 6), 1, "b");
  const ClusterID other(1, IdWithBytes(1, 1), SyncSecret::GenerateNew(), IdWithBytes(5, 5), 2, "a");
  const ClusterID none1;
  const ClusterID none2(1, IdWithBytes(1, 1), Secrets::String(), PeerID(), 0, "x");
  EXPECT_TRUE(a.SameCluster(b));
  EXPECT_FALSE(a.SameCluster(other));
  EXPECT_FALSE(a.SameCluster(none1));
  EXPECT_FALSE(none1.SameCluster(a));
  // Two identities without a secret compare as the same cluster, so a caller cannot read true as
  // proof that a cluster is configured.
  EXPECT_TRUE(none1.SameCluster(none2));
  EXPECT_TRUE(none2.GetLogTag().empty());
  EXPECT_TRUE(none2.GetText().empty());
  EXPECT_EQ(none2.GetSecretForm(), 0);
  EXPECT_TRUE(none2.GetRemoteClusterId().empty());
  EXPECT_TRUE(none2.GetSecret().empty());
}

TEST(ClusterIDTest, ClusterFormKeepsTheAgentBytesAndIsIdempotent) {
  const ClusterID identity(1, PeerID::NewRandom(), SyncSecret::GenerateNew(), PeerID(), 2, "");
  const PeerID p1 = IdWithBytes(0x20, 3);
  const PeerID p2 = IdWithBytes(0x77, 3);
  const PeerID c1 = identity.ForCluster(p1);
  // p1 and p2 differ only in their first ten bytes, which the cluster form replaces; applying it
  // again changes nothing.
  EXPECT_EQ(c1, identity.ForCluster(p2));
  EXPECT_EQ(identity.ForCluster(c1), c1);
  for (size_t i = 10; i < PeerID::kSize; ++i) EXPECT_EQ(c1.data()[i], p1.data()[i]);
}

TEST(ClusterIDTest, FindTextTable) {
  BencEntity text(BENC_DICT);
  text.InsertString("clid", "ABC");
  BencEntity integer(BENC_DICT);
  integer.InsertInt("clid", 7);
  const BencEntity missing(BENC_DICT);

  const BencEntity* found = ClusterID::FindText(text);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetString(), "ABC");
  found = ClusterID::FindText(integer);
  ASSERT_NE(found, nullptr);
  // A value of the wrong type is found as an empty string, while a missing key gives null, so
  // callers can tell the two apart.
  EXPECT_TRUE(found->IsString());
  EXPECT_EQ(found->GetString(), "");
  EXPECT_EQ(ClusterID::FindText(missing), nullptr);
}

}  // namespace

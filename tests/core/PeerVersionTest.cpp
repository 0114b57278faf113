/*
 * Pins the version gates of PeerVersion to their exact edges. One table pairs each predicate with
 * the highest packed version that fails it, and a loop probes that value, the next one and both
 * ends of the range. A second table does the same for the classifiers that return a number, and
 * the last test covers the versions used by default or derived from a packet kind.
 */
#include "core/PeerVersion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/LogCapture.h"

namespace {

using PeerVersionPredicate = bool (*)(const PeerVersion&);

struct PeerVersionThreshold {
  const char* name;
  PeerVersionPredicate predicate;
  // A packed version has the major number in the top byte, the minor in the next and the rest in
  // the low 16 bits, so 0x020B0005 is 2.11.5. A low half of FFFF means that every version with
  // that minor number fails.
  uint32_t lastFailing;
};

// Every predicate with the highest version that fails it: the next version
// up passes.
const PeerVersionThreshold kPeerVersionThresholds[] = {
    {"SupportsCompressedMessages", PeerVersion::SupportsCompressedMessages, 0x01030000},
    {"UsesDoubleSlashDirectoryRequest", PeerVersion::UsesDoubleSlashDirectoryRequest, 0x0104FFFF},
    {"SupportsIfpInTunnelAccept", PeerVersion::SupportsIfpInTunnelAccept, 0x02000008},
    {"SupportsTorrentLoginDictionary", PeerVersion::SupportsTorrentLoginDictionary, 0x0200FFFF},
    {"SupportsTorrentPeersList", PeerVersion::SupportsTorrentPeersList, 0x0201FFFF},
    {"SupportsTunnelV2", PeerVersion::SupportsTunnelV2, 0x0201FFFF},
    {"SupportsDirectTransfer", PeerVersion::SupportsDirectTransfer, 0x0201FFFF},
    {"SupportsDirectTorrentV2", PeerVersion::SupportsDirectTorrentV2, 0x0202FFFF},
    {"ServesUnindexedFiles", PeerVersion::ServesUnindexedFiles, 0x0202FFFF},
    {"SupportsNodePaths", PeerVersion::SupportsNodePaths, 0x0206FFFF},
    {"SupportsLargeFileRequests", PeerVersion::SupportsLargeFileRequests, 0x0206FFFF},
    {"OmitsLoginPeerAndShare", PeerVersion::OmitsLoginPeerAndShare, 0x0208FFFF},
    {"SupportsTorrentStateErrors", PeerVersion::SupportsTorrentStateErrors, 0x020B0005},
    {"IsAtLeast2_11_6", PeerVersion::IsAtLeast2_11_6, 0x020B0005},
    {"SupportsLoginRequisitesV1", PeerVersion::SupportsLoginRequisitesV1, 0x02FFFFFF},
    {"SupportsDirectTorrentV3Detection", PeerVersion::SupportsDirectTorrentV3Detection, 0x02FFFFFF},
    {"SupportsConversionTables", PeerVersion::SupportsConversionTables, 0x02FFFFFF},
    {"SupportsLoginRequisitesV2", PeerVersion::SupportsLoginRequisitesV2, 0x03FFFFFF},
    {"SupportsCluster", PeerVersion::SupportsCluster, 0x03FFFFFF},
    {"SupportsTypedVirtualSocketOpen", PeerVersion::SupportsTypedVirtualSocketOpen, 0x03FFFFFF},
    {"SupportsWideAvailabilityStamp", PeerVersion::SupportsWideAvailabilityStamp, 0x03FFFFFF},
    {"IsVersion5", PeerVersion::IsVersion5, 0x04FFFFFF},
};

TEST(PeerVersionTest, EveryPredicatePassesJustAboveItsThresholdOnly) {
  for (const PeerVersionThreshold& t : kPeerVersionThresholds) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(t.predicate(PeerVersion(t.lastFailing)));
    // Adding one carries into the minor or major number where needed: 0x0201FFFF + 1 is
    // 0x02020000, which is 2.2.0.
    EXPECT_TRUE(t.predicate(PeerVersion(t.lastFailing + 1)));
    EXPECT_FALSE(t.predicate(PeerVersion(0)));
    // Unsigned: the top of the range passes everything.
    EXPECT_TRUE(t.predicate(PeerVersion(0xFFFFFFFF)));
    // This agent, 4.1.1, passes all but the 5.0 test.
    EXPECT_EQ(t.predicate(PeerVersion(4, 1, 1)), std::string(t.name) != "IsVersion5");
  }
}

TEST(PeerVersionTest, ClassifiersAtTheirEdges) {
  // The rows sit on both sides of each step. Availability goes to 2 just above 1.3.0, to 3 at 2.2
  // and to 4 at 2.3; directTorrent goes to 1 at 2.3 and to 2 at 3.0; generation goes to 2 at 2.0.
  const struct {
    uint32_t version;
    int availability;
    int directTorrent;
    int generation;
  } kCases[] = {
      {0, 1, 0, 1},          {0x01030000, 1, 0, 1}, {0x01030001, 2, 0, 1}, {0x01FFFFFF, 2, 0, 1},
      {0x02000000, 2, 0, 2}, {0x0201FFFF, 2, 0, 2}, {0x02020000, 3, 0, 2}, {0x0202FFFF, 3, 0, 2},
      {0x02030000, 4, 1, 2}, {0x02FFFFFF, 4, 1, 2}, {0x03000000, 4, 2, 2}, {0x04010001, 4, 2, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    const PeerVersion version(c.version);
    EXPECT_EQ(PeerVersion::AvailabilityInfoVersion(version), c.availability);
    EXPECT_EQ(PeerVersion::DirectTorrentVersion(version), c.directTorrent);
    EXPECT_EQ(PeerVersion::Generation(version), c.generation);
  }
}

TEST(PeerVersionTest, DefaultAndPacketKinds) {
  EXPECT_EQ(PeerVersion::Default().Packed(), 0x01020000u);
  // Both calls return a reference to the same object, not a fresh value.
  EXPECT_EQ(&PeerVersion::Default(), &PeerVersion::Default());
  EXPECT_EQ(PeerVersion::ForPacketKind(1).Packed(), 0x01020000u);
  const PeerVersion kind2 = PeerVersion::ForPacketKind(2);
  EXPECT_EQ(kind2.Packed(), 0x02000000u);
  EXPECT_EQ(PeerVersion::Generation(kind2), 2);
  // Kind 2 maps to 2.0.0, which is generation 2 but still below 2.0.9, the first version that
  // passes this predicate.
  EXPECT_FALSE(PeerVersion::SupportsIfpInTunnelAccept(kind2));
  // Another kind is a programming error that the agent survives.
  LogCapture log;
  // The fallback is 1.0.0, lower than what either valid kind gives.
  EXPECT_EQ(PeerVersion::ForPacketKind(7).Packed(), 0x01000000u);
  EXPECT_TRUE(log.Contains("assert failed")) << testing::PrintToString(log.Lines());
}

}  // namespace

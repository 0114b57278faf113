/*
 * Answers what a peer of a given version understands. The predicates and graded answers all go
 * through one strict comparison of the packed number, so they keep no state and depend only on the
 * version passed in. A packet kind or the default supplies a version when that is all there is to
 * go on.
 */
#include "core/PeerVersion.h"

#include "logging/Log.h"

namespace {

// The comparison is strict, so a threshold is the highest version still refused, not the first one
// admitted. With 0x0104FFFF, 1.4.65535 is refused and 1.5.0 (0x01050000) passes; a threshold of
// 0x01050000 would shut out 1.5.0 itself.
bool PeerVersionAbove(const PeerVersion& version, uint32_t threshold) {
  return version.Packed() > threshold;
}

}  // namespace

// The static is built once, on the first call, and lives until the program ends, so callers may
// keep the reference.
const PeerVersion& PeerVersion::Default() {
  static const PeerVersion kDefault(0x01020000);
  return kDefault;
}

// An unknown kind still returns a usable value after the assertion. 1.0.0 lies below every
// threshold in use here, so such a peer is treated as having none of the newer abilities.
PeerVersion PeerVersion::ForPacketKind(int kind) {
  if (kind == 1) return PeerVersion(0x01020000);
  if (kind == 2) return PeerVersion(0x02000000);
  ASSERT_FAILED();
  return PeerVersion(0x01000000);
}

bool PeerVersion::SupportsCompressedMessages(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x01030000);
}

bool PeerVersion::UsesDoubleSlashDirectoryRequest(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0104FFFF);
}

bool PeerVersion::SupportsIfpInTunnelAccept(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x02000008);
}

bool PeerVersion::SupportsTorrentLoginDictionary(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0200FFFF);
}

bool PeerVersion::SupportsTorrentPeersList(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0201FFFF);
}

bool PeerVersion::SupportsTunnelV2(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0201FFFF);
}

bool PeerVersion::SupportsDirectTransfer(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0201FFFF);
}

bool PeerVersion::SupportsDirectTorrentV2(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0202FFFF);
}

bool PeerVersion::ServesUnindexedFiles(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0202FFFF);
}

bool PeerVersion::SupportsNodePaths(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0206FFFF);
}

bool PeerVersion::SupportsLargeFileRequests(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0206FFFF);
}

bool PeerVersion::OmitsLoginPeerAndShare(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x0208FFFF);
}

// 0x0B is 11, so 2.11.5 is the last version refused.
bool PeerVersion::SupportsTorrentStateErrors(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x020B0005);
}

bool PeerVersion::IsAtLeast2_11_6(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x020B0005);
}

bool PeerVersion::SupportsLoginRequisitesV1(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x02FFFFFF);
}

bool PeerVersion::SupportsDirectTorrentV3Detection(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x02FFFFFF);
}

bool PeerVersion::SupportsConversionTables(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x02FFFFFF);
}

bool PeerVersion::SupportsLoginRequisitesV2(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x03FFFFFF);
}

bool PeerVersion::SupportsCluster(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x03FFFFFF);
}

bool PeerVersion::SupportsTypedVirtualSocketOpen(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x03FFFFFF);
}

bool PeerVersion::SupportsWideAvailabilityStamp(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x03FFFFFF);
}

bool PeerVersion::IsVersion5(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x04FFFFFF);
}

// The tests run from the newest threshold down and the first match wins, so their order matters.
// 2.2.5 (0x02020005) fails the first, passes the second and gets 3; with the lowest threshold
// tested first it would get 2. 1.3.0 passes none and gets 1.
int PeerVersion::AvailabilityInfoVersion(const PeerVersion& version) {
  if (PeerVersionAbove(version, 0x0202FFFF)) return 4;
  if (PeerVersionAbove(version, 0x0201FFFF)) return 3;
  if (PeerVersionAbove(version, 0x01030000)) return 2;
  return 1;
}

// Newest first here too: 3.0.0 passes both tests and must meet the higher one first. 2.5.0 gives
// 1.
int PeerVersion::DirectTorrentVersion(const PeerVersion& version) {
  if (PeerVersionAbove(version, 0x02FFFFFF)) return 2;
  if (PeerVersionAbove(version, 0x0202FFFF)) return 1;
  return 0;
}

int PeerVersion::Generation(const PeerVersion& version) {
  return PeerVersionAbove(version, 0x01FFFFFF) ? 2 : 1;
}

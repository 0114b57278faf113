#pragma once

#include <compare>
#include <cstdint>

// The version of a remote agent, packed as major << 24 | minor << 16 | patch
// so that versions compare as numbers. Every decision that depends on how old
// a peer is asks one named predicate here; each tests the packed value
// (unsigned) above one threshold. A plain value.
class PeerVersion {
 public:
  static constexpr uint32_t Pack(uint32_t major, uint32_t minor, uint32_t patch) {
    return (major & 0xFF) << 24 | (minor & 0xFF) << 16 | (patch & 0xFFFF);
  }
  // 1.2.0.
  static constexpr uint32_t kNewPeer = 1u << 24 | 2u << 16;

  constexpr PeerVersion() = default;
  constexpr explicit PeerVersion(uint32_t packed) : packed_(packed) {}
  constexpr PeerVersion(uint32_t major, uint32_t minor, uint32_t patch)
      : packed_(Pack(major, minor, patch)) {}

  constexpr uint32_t Packed() const { return packed_; }
  constexpr uint32_t Major() const { return packed_ >> 24; }
  constexpr uint32_t Minor() const { return (packed_ >> 16) & 0xFF; }
  constexpr uint32_t Patch() const { return packed_ & 0xFFFF; }

  constexpr auto operator<=>(const PeerVersion& other) const = default;

  // 1.2.0, the version of a discovery peer nothing better is known of.
  static const PeerVersion& Default();
  // The version a LAN discovery packet of this kind stands for: 1 is 1.2.0,
  // 2 is 2.0.0; any other kind is a programming error (non-fatal) and 1.0.0.
  static PeerVersion ForPacketKind(int kind);

  // 1.3.1 and later: peer messages travel zlib-compressed.
  static bool SupportsCompressedMessages(const PeerVersion& version);
  // 1.5.0: a whole directory is asked for with "//" instead of "*".
  static bool UsesDoubleSlashDirectoryRequest(const PeerVersion& version);
  // 2.0.9: the tunnel accept carries "ifp".
  static bool SupportsIfpInTunnelAccept(const PeerVersion& version);
  // 2.1.0: torrent logins are a bencoded dictionary with the requisites.
  static bool SupportsTorrentLoginDictionary(const PeerVersion& version);
  // 2.2.0: the torrent connection may send its "peers" list.
  static bool SupportsTorrentPeersList(const PeerVersion& version);
  // 2.2.0: the version 2 tunnel header.
  static bool SupportsTunnelV2(const PeerVersion& version);
  // 2.2.0: files may come from the peer by direct transfer.
  static bool SupportsDirectTransfer(const PeerVersion& version);
  // 2.3.0: direct sockets of the version 2 form; refused logins get an
  // error report.
  static bool SupportsDirectTorrentV2(const PeerVersion& version);
  // 2.3.0: files not fully indexed may be served to the peer.
  static bool ServesUnindexedFiles(const PeerVersion& version);
  // 2.7.0: the node walk sends paths as dictionaries, bounded replies.
  static bool SupportsNodePaths(const PeerVersion& version);
  // 2.7.0: file requests are not cut to their first 100000 paths.
  static bool SupportsLargeFileRequests(const PeerVersion& version);
  // 2.9.0: torrent logins leave out "p" and "s".
  static bool OmitsLoginPeerAndShare(const PeerVersion& version);
  // 2.11.6: the second kind of torrent error message.
  static bool SupportsTorrentStateErrors(const PeerVersion& version);
  // 2.11.6: the test a torrent applies to every peer connected to it.
  static bool IsAtLeast2_11_6(const PeerVersion& version);
  // 3.0.0: login requisites of form 1.
  static bool SupportsLoginRequisitesV1(const PeerVersion& version);
  // 3.0.0: a matching handshake goes straight to direct transfer version 3.
  static bool SupportsDirectTorrentV3Detection(const PeerVersion& version);
  // 3.0.0: the merge's identifier conversion tables and the newer message
  // forms of direct transfers and torrent connections.
  static bool SupportsConversionTables(const PeerVersion& version);
  // 4.0.0: login requisites of form 2.
  static bool SupportsLoginRequisitesV2(const PeerVersion& version);
  // 4.0.0: the peer may join a cluster.
  static bool SupportsCluster(const PeerVersion& version);
  // 4.0.0: virtual sockets open with the caller's tunnel command.
  static bool SupportsTypedVirtualSocketOpen(const PeerVersion& version);
  // 4.0.0: partial availability names an entry's version in 64 bits.
  static bool SupportsWideAvailabilityStamp(const PeerVersion& version);
  // 5.0.0.
  static bool IsVersion5(const PeerVersion& version);

  // The availability record form: 4 from 2.3.0, 3 for 2.2.x, 2 from 1.3.1
  // to 2.1.x, else 1.
  static int AvailabilityInfoVersion(const PeerVersion& version);
  // The direct transfer protocol: 2 (version 3) from 3.0.0, 1 (version 2)
  // from 2.3.0, else 0 (version 1).
  static int DirectTorrentVersion(const PeerVersion& version);
  // 2 from 2.0.0, else 1.
  static int Generation(const PeerVersion& version);

 private:
  uint32_t packed_ = kNewPeer;
};

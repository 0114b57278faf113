#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "core/PeerID.h"
#include "scale/FullRaftTerm.h"
#include "scale/RAFTConnections.h"
#include "util/ByteVector.h"
#include "util/PacketBuffer.h"

class BencodedDict;

namespace Scaleout {

// The election packet of a link between members: a 24-byte little-endian
// header (command, three zero bytes, data size, term number, four zero
// bytes, configuration version) followed by the data. Plain functions over
// bytes; any thread.
struct RAFTPkt {
  static constexpr size_t kHeaderSize = 24;
  // Larger data closes the link before anything is allocated: the election
  // sends a peer id per member or one configuration, far below it.
  static constexpr uint32_t kMaxDataSize = 16u << 20;

  uint8_t command = 0;
  uint32_t dataSize = 0;
  FullRaftTerm term;
  // The received data (dataSize bytes), in a receive-arena buffer.
  PacketSpan data;

  RAFTPkt() = default;
  RAFTPkt(RaftCommand command, const FullRaftTerm& term)
      : command(static_cast<uint8_t>(command)), term(term) {}

  // 1 to 7 and 10.
  static bool IsCommand(uint8_t command);
  // The header of the first kHeaderSize bytes at header.
  static RAFTPkt ReadHeader(const uint8_t* header);
  // Writes packet's header into the first kHeaderSize bytes at header.
  static void WriteHeader(uint8_t* header, const RAFTPkt& packet);
  // The packet's bytes: header and data.
  static ByteVector Make(RaftCommand command, const FullRaftTerm& term, const ByteVector& data = {});

  // A vote reply's data: the ids of previous in ascending order, without the
  // receiver's.
  static ByteVector VoteReplyData(const std::set<PeerID>& previous, const PeerID& receiver);
  // A configuration packet's data: the bencoded configuration with only the
  // keys members share ("v", "type", "name", "peerid", "agents", "config"),
  // never the secret or the sender's own id.
  static ByteVector ConfigData(const BencodedDict& config);
  // The received packet as the election reads it.
  static RaftMessage ToMessage(const RAFTPkt& header, ByteVector data);
  // The same with the packet's own received data.
  static RaftMessage ToMessage(const RAFTPkt& packet);
};

}  // namespace Scaleout

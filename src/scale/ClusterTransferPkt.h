#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "scale/SameStorageCheckRequest.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"
#include "util/PacketBuffer.h"

namespace Scaleout {

// The request packet of a cluster transfer link between members: an 8-byte
// little-endian header (command, three zero bytes, data size) followed by
// the data. Plain functions over bytes; any thread.
struct ClusterTransferPkt {
  enum class Command : uint8_t {
    kJobStateQuery = 6,
    kJobStatePassed = 7,
    kKeepCopy = 8,
    kStorageProbe = 9,
    kStorageProbeResult = 10,
  };
  static constexpr size_t kHeaderSize = 8;
  // Larger data closes the link before anything is allocated: the requests
  // carry a state name, one file entry or one probe, far below it.
  static constexpr uint32_t kMaxDataSize = 16u << 20;
  // The first send buffer tried for a dictionary.
  static constexpr size_t kDictBufferSize = 2048;
  // The error text a follower answers when it does not see the leader's
  // storage.
  static constexpr const char* kDifferentStorage = "different storage";

  uint8_t command = 0;
  uint32_t dataSize = 0;
  // The received data (dataSize bytes), in a receive-arena buffer.
  PacketSpan data;

  ClusterTransferPkt() = default;
  explicit ClusterTransferPkt(Command command) : command(static_cast<uint8_t>(command)) {}

  static ClusterTransferPkt ReadHeader(const uint8_t* header);
  static void WriteHeader(uint8_t* header, const ClusterTransferPkt& packet);
  // The packet's bytes: header and data.
  static ByteVector Make(Command command, const std::string& data = std::string());

  // The received data as text.
  std::string Text() const;

  // The probe dictionary a leader sends: "diskdev", "diskid" (signed 64-bit,
  // -1 when not known) and "probe".
  static BencEntity ProbeDict(const SameStorageCheckRequest& request);
  // A received probe: missing ids read as 0, a missing name as empty; the
  // requester is the link's member, never the data's. None when the data is
  // no bencoded dictionary.
  static std::optional<SameStorageCheckRequest> ReadProbe(const uint8_t* data, size_t size,
                                                          const PeerID& requester);
};

}  // namespace Scaleout

#pragma once

#include <cstdint>
#include <set>

#include "core/PeerID.h"
#include "scale/FullRaftTerm.h"
#include "util/ByteVector.h"

class BencodedDict;

namespace Scaleout {

// The election's commands on a link between members.
enum class RaftCommand : uint32_t {
  kLeaderHeartbeat = 1,
  kLeaderElectHeartbeat = 2,
  kVoteRequest = 3,
  kVoteReply = 4,
  kAlignmentUpdate = 5,
  kConfig = 6,
  kConfigRequest = 7,
  kVeto = 10,
};

// One received election message: its command, the term it names and its
// payload (20-byte peer ids for vote replies and alignment updates, one
// bencoded dictionary for a configuration).
struct RaftMessage {
  uint32_t command = 0;
  FullRaftTerm term;
  ByteVector payload;
};

// What the election sends to one member (or to the console witness) over
// that member's links. Core thread.
class IRAFTConnections {
 public:
  virtual ~IRAFTConnections() = default;

  // Command 1 with leader set, else command 2.
  virtual void SendHeartbeat(bool leader, const FullRaftTerm& term) = 0;
  virtual void SendVoteRequest(const FullRaftTerm& term) = 0;
  // The approval of term, with the agents the sender followed or voted for
  // before; the receiver's own id is left out.
  virtual void SendVoteReply(const FullRaftTerm& term, const std::set<PeerID>& previous) = 0;
  virtual void SendVeto(const FullRaftTerm& term) = 0;
  virtual void SendConfigRequest(const FullRaftTerm& term) = 0;
  // False when this version was sent on the link already.
  virtual bool SendConfig(uint64_t version, const BencodedDict& config) = 0;
};

}  // namespace Scaleout

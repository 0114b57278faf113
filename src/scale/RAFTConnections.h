#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "core/PeerID.h"
#include "scale/FullRaftTerm.h"
#include "util/ByteVector.h"

class BencodedDict;
class DataPipe;

namespace Scaleout {

class RAFTConnection;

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

  // The link sends go out on; none for the witness.
  virtual std::shared_ptr<RAFTConnection> GetConnection() const { return nullptr; }
  // True when link was one of this member's.
  virtual bool RemoveConnection(const std::shared_ptr<RAFTConnection>& /*link*/,
                                const DataPipe* /*tunnel*/) {
    return false;
  }
  virtual void AddConnection(std::shared_ptr<RAFTConnection> /*link*/, const DataPipe* /*tunnel*/) {}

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

// The links to one member agent: every link receives, the primary one
// sends. The primary link is the first one added, or one over the tunnel
// the member is reached by. Core thread.
class RAFTConnections final : public IRAFTConnections {
 public:
  std::shared_ptr<RAFTConnection> GetConnection() const override { return primary_; }
  bool RemoveConnection(const std::shared_ptr<RAFTConnection>& link, const DataPipe* tunnel) override;
  void AddConnection(std::shared_ptr<RAFTConnection> link, const DataPipe* tunnel) override;
  size_t GetLinkCount() const { return links_.size(); }
  // The list's reference to link, or none.
  std::shared_ptr<RAFTConnection> Find(const RAFTConnection* link) const {
    for (const std::shared_ptr<RAFTConnection>& held : links_)
      if (held.get() == link) return held;
    return nullptr;
  }

  void SendHeartbeat(bool leader, const FullRaftTerm& term) override;
  void SendVoteRequest(const FullRaftTerm& term) override;
  void SendVoteReply(const FullRaftTerm& term, const std::set<PeerID>& previous) override;
  void SendVeto(const FullRaftTerm& term) override;
  void SendConfigRequest(const FullRaftTerm& term) override;
  // Each version goes once per primary link; never the secret or the
  // sender's own id.
  bool SendConfig(uint64_t version, const BencodedDict& config) override;

  // Whether link's lowest pipe runs over tunnel.
  static bool RunsOver(RAFTConnection& link, const DataPipe* tunnel);

 private:
  void SendTerm(RaftCommand command, const FullRaftTerm& term);

  std::vector<std::shared_ptr<RAFTConnection>> links_;
  std::shared_ptr<RAFTConnection> primary_;
};

}  // namespace Scaleout

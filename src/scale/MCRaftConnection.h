#pragma once

#include <memory>
#include <set>
#include <utility>

#include "scale/ElectionTiming.h"
#include "scale/ElectionWitness.h"
#include "scale/RAFTConnections.h"

namespace Scaleout {

// The console witness in the election's table: vote requests and heartbeats
// ask it to back the term; it has no links and sends no packet. Core thread.
class MCRaftConnection final : public IRAFTConnections {
 public:
  explicit MCRaftConnection(std::shared_ptr<ElectionWitness> witness) : witness_(std::move(witness)) {}

  void SendHeartbeat(bool, const FullRaftTerm& term) override { SendVoteRequest(term); }
  void SendVoteRequest(const FullRaftTerm& term) override {
    if (witness_ != nullptr) witness_->ElectLeader(term.version, term.term, GetHeartbeatInterval());
  }
  void SendVoteReply(const FullRaftTerm&, const std::set<PeerID>&) override {}
  void SendVeto(const FullRaftTerm&) override {}
  void SendConfigRequest(const FullRaftTerm&) override {}
  bool SendConfig(uint64_t, const BencodedDict&) override { return false; }

 private:
  std::shared_ptr<ElectionWitness> witness_;
};

}  // namespace Scaleout

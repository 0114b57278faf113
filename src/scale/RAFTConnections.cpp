#include "scale/RAFTConnections.h"

#include <algorithm>

#include "scale/RAFTConnection.h"
#include "scale/RAFTPkt.h"

namespace Scaleout {

bool RAFTConnections::RunsOver(RAFTConnection& link, const DataPipe* tunnel) {
  if (tunnel == nullptr) return false;
  DataPipe* bottom = link.GetBottomPipe();
  return bottom != nullptr && bottom->GetLower() == tunnel;
}

void RAFTConnections::AddConnection(std::shared_ptr<RAFTConnection> link, const DataPipe* tunnel) {
  if (link == nullptr) return;
  if (links_.empty() || RunsOver(*link, tunnel)) primary_ = link;
  links_.push_back(std::move(link));
}

bool RAFTConnections::RemoveConnection(const std::shared_ptr<RAFTConnection>& link,
                                       const DataPipe* tunnel) {
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it == links_.end()) return false;
  links_.erase(it);
  if (primary_ == link) {
    primary_ = links_.empty() ? nullptr : links_.front();
    for (const std::shared_ptr<RAFTConnection>& other : links_) {
      if (RunsOver(*other, tunnel)) {
        primary_ = other;
        break;
      }
    }
  }
  return true;
}

void RAFTConnections::SendTerm(RaftCommand command, const FullRaftTerm& term) {
  if (primary_ != nullptr) primary_->SendTerm(command, term);
}

void RAFTConnections::SendHeartbeat(bool leader, const FullRaftTerm& term) {
  SendTerm(leader ? RaftCommand::kLeaderHeartbeat : RaftCommand::kLeaderElectHeartbeat, term);
}

void RAFTConnections::SendVoteRequest(const FullRaftTerm& term) {
  SendTerm(RaftCommand::kVoteRequest, term);
}

void RAFTConnections::SendVeto(const FullRaftTerm& term) {
  SendTerm(RaftCommand::kVeto, term);
}

void RAFTConnections::SendConfigRequest(const FullRaftTerm& term) {
  SendTerm(RaftCommand::kConfigRequest, term);
}

void RAFTConnections::SendVoteReply(const FullRaftTerm& term, const std::set<PeerID>& previous) {
  if (primary_ == nullptr) return;
  primary_->SendIds(RaftCommand::kVoteReply, term,
                    RAFTPkt::VoteReplyData(previous, primary_->GetRemotePeer()));
}

bool RAFTConnections::SendConfig(uint64_t version, const BencodedDict& config) {
  if (primary_ == nullptr || primary_->WasConfigSent(version)) return false;
  primary_->NoteConfigSent(version);
  primary_->SendIds(RaftCommand::kConfig, FullRaftTerm{}, RAFTPkt::ConfigData(config));
  return true;
}

}  // namespace Scaleout

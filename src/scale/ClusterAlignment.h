#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/PeerID.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogThrottle.h"
#include "net/DataPipeMessageThread.h"
#include "net/PipeConnection.h"
#include "net/PktReadWithBE32Len.h"
#include "scale/ClusterID.h"
#include "scale/RemoteClusterID.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/SenderRights.h"

namespace Scaleout {

// A connection from another cluster's leader (tunnel command 22): bencoded
// dictionaries, each framed by a 4-byte big-endian length. Frames above
// kMaxFrameSize close it before anything is allocated.
//
// Threads: framing on the pool's network thread; sends, the listener and the
// release on the core thread.
class AlignmentConnection final : public PipeConnection<ByteVectorArenaAdapter>,
                                  public PktReadWithBE32Len<AlignmentConnection> {
 public:
  // A member list is a few dozen ids of 20 bytes.
  static constexpr uint32_t kMaxFrameSize = 1u << 20;

  AlignmentConnection(ConnectionPool* pool, DataPipeMessageThreadConfig& config)
      : PipeConnection(pool, true, config) {}
  // The owner's reference: releasing it closes the chain.
  static std::shared_ptr<AlignmentConnection> Wrap(AlignmentConnection* connection);

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  bool AcceptFrameLength(uint32_t length);

  // Core thread: dict bencoded behind its length; false when the link is
  // not up or no send buffer can be had.
  bool SendDict(const BencodedDict& dict);

  const PeerID& GetRemotePeer() const { return remote_; }
  void SetRemotePeer(const PeerID& remote) { remote_ = remote; }

 private:
  PeerID remote_;
};

// The remote members each key is given: both lists laid over the same N * K
// positions, a key takes every remote member it shares positions with.
// keys in byte order; an empty remote list gives every key an empty set.
std::map<PeerID, std::set<PeerID>> DivideAlignment(const std::set<PeerID>& keys,
                                                   const std::vector<PeerID>& remote);
// "{ 1A2B: 5E6F, 7A8B }; { 3C4D: 7A8B, 9C0D }".
std::string AlignmentText(const std::map<PeerID, std::set<PeerID>>& table);
// The ids of an alignment message's "members" (20-byte strings, anything
// else the all-zero id); false without a "members" list.
bool ReadMemberList(const BencodedDict& dict, std::vector<PeerID>* members);

// This cluster's alignment with one remote cluster: the remote leader's
// member list divided among this cluster's members (the table's keys, fixed
// at construction). Cluster provides GetLogTag and OnAlignmentChanged(id).
// Core thread.
template <class Cluster>
class ClusterAlignmentT final : public PipeConnection<ByteVectorArenaAdapter>::ConnectionListener {
 public:
  // Any holder of the folder's read-only secret can speak as another
  // cluster's leader, and each list is kept and passed to every member: a
  // list longer than any cluster is refused, so that what one party sends
  // stays small wherever it goes.
  static constexpr size_t kMaxRemoteMembers = 256;

  ClusterAlignmentT(Cluster& cluster, const std::vector<PeerID>& members, RemoteClusterID id)
      : id_(std::move(id)), cluster_(cluster), tag_(cluster.GetLogTag()) {
    for (const PeerID& member : members) table_.emplace(member, std::set<PeerID>());
  }
  ClusterAlignmentT(const ClusterAlignmentT&) = delete;
  ClusterAlignmentT& operator=(const ClusterAlignmentT&) = delete;

  void AddConnection(const PeerID& opener, std::shared_ptr<AlignmentConnection> connection) {
    connection->SetRemotePeer(opener);
    AlignmentConnection* raw = connection.get();
    connections_.push_back(std::move(connection));
    if (raw->GetListener() == nullptr) {
      raw->SetListener(this);
      raw->DeliverMTCallbacks(true);
    }
  }

  void PipeConnectionOnState(PipeConnection<ByteVectorArenaAdapter>* connection,
                             DataPipe::State state, const DataPipeError&) override {
    auto* link = static_cast<AlignmentConnection*>(connection);
    if (state <= DataPipe::kReady) {
      link->SendDict(MemberMessage().AsDict());
      return;
    }
    for (auto it = connections_.begin(); it != connections_.end();)
      it = it->get() == link ? connections_.erase(it) : std::next(it);
  }

  void PipeConnectionOnPacket(PipeConnection<ByteVectorArenaAdapter>* connection,
                              ByteVectorArenaAdapter&& frame) override {
    auto* link = static_cast<AlignmentConnection*>(connection);
    bool parsed = false;
    const BencEntity value = BencodedDict::Parse(frame.data(), frame.size(), &parsed);
    if (!parsed) {
      LogMessage(LogCategory::kCore,
                 "CL[%R] [%04X]: dropping alignment frame from %04X, not a dictionary", &tag_,
                 ShortId(id_), link->GetRemotePeer().ShortTag());
      return;
    }
    OnMemberList(link->GetRemotePeer(), value.AsDict());
  }

  void OnMemberList(const PeerID& sender, const BencodedDict& dict) {
    LogMessage(LogCategory::kCore, "CL[%R] [%04X]: got member list from %04X", &tag_, ShortId(id_),
               sender.ShortTag());
    std::vector<PeerID> list;
    // The connection's one message, taken only with its row of who may
    // send it.
    if (SenderRights::Find(SenderRights::Protocol::kAlignment, "members") == nullptr) return;
    if (!ReadMemberList(dict, &list) || list == remote_) return;
    if (list.size() > kMaxRemoteMembers) {
      static LogThrottle lines;
      if (const uint64_t count = lines.Count())
        LogMessage(LogCategory::kCore,
                   "CL[%R] [%04X]: member list of %zu ids from %04X refused, more than %zu (%t "
                   "since the last such line)",
                   &tag_, ShortId(id_), list.size(), sender.ShortTag(), kMaxRemoteMembers, count);
      return;
    }
    std::set<PeerID> keys;
    for (const auto& [key, set] : table_) keys.insert(key);
    // An empty list empties the sets but keeps the keys, so that a later
    // list is divided again.
    table_ = DivideAlignment(keys, list);
    remote_ = std::move(list);
    LogMessage(LogCategory::kCore, "CL[%R] [%04X]: Updated alignment %s", &tag_, ShortId(id_),
               AlignmentText(table_).c_str());
    cluster_.OnAlignmentChanged(id_);
  }

  const std::map<PeerID, std::set<PeerID>>& GetTable() const { return table_; }
  const RemoteClusterID& GetRemoteClusterId() const { return id_; }
  size_t GetConnectionCount() const { return connections_.size(); }

 private:
  BencEntity MemberMessage() const {
    BencEntity message(BENC_DICT);
    BencEntity* members = message.Insert("members", BencEntity(BENC_LIST));
    for (const auto& [key, set] : table_)
      members->AsList().AppendString(reinterpret_cast<const char*>(key.data()), PeerID::kSize);
    return message;
  }

  RemoteClusterID id_;
  std::vector<std::shared_ptr<AlignmentConnection>> connections_;
  std::map<PeerID, std::set<PeerID>> table_;
  std::vector<PeerID> remote_;
  Cluster& cluster_;
  ByteVector tag_;
};

}  // namespace Scaleout

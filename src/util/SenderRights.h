#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Who may send each message another party can send this agent, and the
// function that checks it: one table over the piece wire, the peer message
// connection, the cluster transfer and alignment links, the relay and the
// lock server.
// The dispatchers take no message without a row, so a message added to one
// of them without its row here is refused. Plain data; any thread.
namespace SenderRights {

enum class Protocol : uint8_t {
  kPeerWire,     // the piece wire's message ids
  kPeerMessage,  // the peer message connection's "m" names
  kClusterLink,  // the requests of a cluster transfer link (tunnel command 21)
  kAlignment,    // the messages of a cluster alignment connection (tunnel command 22)
  kRelay,        // the relay's packet types
  kLocks,        // the lock server's "c" commands
};

// Low to high. A party holds a right when it proved it on the connection
// the message came over; each right is one step above the one before it.
enum class Right : uint8_t {
  kAnyone,         // nothing proved: whoever reaches the port
  kReadOnly,       // the folder's read-only secret (its tunnel)
  kReadWrite,      // the folder's read-write secret (the writer's proof)
  kClusterMember,  // the cluster's secret (a link over the cluster's own tunnel)
  kClusterLeader,  // a proven member that this agent follows as its leader
};

// The party one step below right, the one a row refuses; kAnyone has none
// below it and answers itself.
constexpr Right Below(Right right) {
  return right == Right::kAnyone ? Right::kAnyone
                                 : static_cast<Right>(static_cast<uint8_t>(right) - 1);
}

struct Row {
  Protocol protocol;
  // The message's number on its wire; 0 where the protocol names it.
  uint32_t code;
  std::string_view name;
  Right right;
  // The function that refuses a party below right.
  std::string_view checkedBy;
};

inline constexpr std::array kRows = {
    // The piece wire runs over a folder's tunnel only: the tunnel's key
    // exchange proved the read-only secret; a piece is written only once
    // its hash matches an entry a writer signed.
    Row{Protocol::kPeerWire, 0, "VR_CHOKE", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 1, "VR_UNCHOKE", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 2, "VR_INTERESTED", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 3, "VR_NOT_INTERESTED", Right::kReadOnly,
        "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 4, "VR_HAVE", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 5, "VR_BITFIELD", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 6, "VR_REQUEST", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 7, "VR_PIECE", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 8, "VR_CANCEL", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 14, "VR_HAVE_ALL", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 15, "VR_HAVE_NONE", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 16, "VR_REJECT", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 20, "VR_EXTENSION", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 21, "VR_BAD_PIECE", Right::kReadOnly, "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 22, "VR_PEERS_LIST", Right::kReadOnly,
        "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 23, "VR_FILE_ENTRY", Right::kReadOnly,
        "PeerConnection::HandleMessage"},
    Row{Protocol::kPeerWire, 24, "VR_ERROR", Right::kReadOnly, "PeerConnection::HandleMessage"},

    // A merge is taken only from a peer of the folder reached through the
    // folder's own tunnel; what a read-only peer's entries may change is the
    // merge's signature check of each entry.
    Row{Protocol::kPeerMessage, 0, "get_root", Right::kReadOnly, "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "root", Right::kReadOnly, "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "conv_table", Right::kReadOnly, "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "start_full_merge", Right::kReadOnly,
        "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "get_nodes", Right::kReadOnly, "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "nodes", Right::kReadOnly, "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "get_files", Right::kReadOnly, "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "files", Right::kReadOnly, "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "get_have_pieces", Right::kReadOnly,
        "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "have_pieces", Right::kReadOnly, "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "get_files_next", Right::kReadOnly,
        "BaseTransfer::OnMergeMessage"},
    Row{Protocol::kPeerMessage, 0, "get_files2", Right::kReadOnly, "BaseTransfer::OnMergeMessage"},
    // The transfer's own requests and the availability exchange, from a
    // peer of the folder (BaseTransfer::OnPeerMessage drops a stranger's).
    Row{Protocol::kPeerMessage, 0, "greeting during initial indexing", Right::kReadOnly,
        "BaseTransfer::OnPeerRequest"},
    Row{Protocol::kPeerMessage, 0, "response - greeting during initial indexing", Right::kReadOnly,
        "BaseTransfer::OnPeerRequest"},
    Row{Protocol::kPeerMessage, 0, "state_notify", Right::kReadOnly, "BaseTransfer::OnPeerRequest"},
    Row{Protocol::kPeerMessage, 0, "bad_signature", Right::kReadOnly,
        "BaseTransfer::OnPeerRequest"},
    Row{Protocol::kPeerMessage, 0, "id", Right::kReadOnly, "BaseTransfer::OnPeerRequest"},
    Row{Protocol::kPeerMessage, 0, "peers", Right::kReadOnly, "BaseTransfer::OnPeerRequest"},
    Row{Protocol::kPeerMessage, 0, "sl", Right::kReadOnly, "BaseTransfer::OnPeerRequest"},
    Row{Protocol::kPeerMessage, 0, "get_availability", Right::kReadOnly,
        "PartialFilesAvailability::ProcessResponse"},
    Row{Protocol::kPeerMessage, 0, "availability", Right::kReadOnly,
        "PartialFilesAvailability::ProcessResponse"},
    Row{Protocol::kPeerMessage, 0, "notify_availability", Right::kReadOnly,
        "PartialFilesAvailability::ProcessResponse"},
    Row{Protocol::kPeerMessage, 0, "notify_availability_confirm", Right::kReadOnly,
        "PartialFilesAvailability::ProcessResponse"},
    Row{Protocol::kPeerMessage, 0, "get_full_availability", Right::kReadOnly,
        "SlaveTransferJob::OnPeerMessage"},
    Row{Protocol::kPeerMessage, 0, "full_availability", Right::kReadOnly,
        "ReferencePeerAvailabilityResolver::OnPeerMessage"},

    // A cluster link is a member's only over a tunnel of the cluster's
    // secret (ClusterTransfer::AddIncomingSocket); the leader's requests are
    // taken only from the member this agent follows.
    Row{Protocol::kClusterLink, 6, "job state query", Right::kClusterMember,
        "ClusterTransfer::PipeConnectionOnPacket"},
    Row{Protocol::kClusterLink, 7, "job state passed", Right::kClusterLeader,
        "ClusterTransfer::IsFollowedLeader"},
    Row{Protocol::kClusterLink, 8, "keep copy", Right::kClusterMember,
        "ClusterTransfer::OnKeepCopyRequest"},
    Row{Protocol::kClusterLink, 9, "storage probe", Right::kClusterLeader,
        "ClusterTransfer::OnStorageProbeRequest"},
    Row{Protocol::kClusterLink, 10, "storage probe result", Right::kClusterMember,
        "ClusterTransfer::OnStorageProbeResult"},

    // Another cluster's leader is only a peer of the folder: its member
    // list is taken from a peer announcing itself as one, over the folder's
    // tunnel, and bounded in what it holds.
    Row{Protocol::kAlignment, 0, "members", Right::kReadOnly, "BaseTransfer::OnIncomingAlignment"},

    // The relay holds no secret: a REGISTER proves nothing of its id, so it
    // takes no place from an earlier link of that id, and a link joins only
    // the connections it asked for or was asked for.
    Row{Protocol::kRelay, 1, "REGISTER", Right::kAnyone, "RelayServer::ConnectionRegistered"},
    Row{Protocol::kRelay, 2, "CONNECT", Right::kAnyone, "RelayServer::Connect"},
    Row{Protocol::kRelay, 3, "ACCEPT", Right::kAnyone, "IncomingConnection::OnPacketHeader"},
    Row{Protocol::kRelay, 4, "DATA", Right::kAnyone, "IncomingConnection::OnPacketHeader"},
    Row{Protocol::kRelay, 5, "CLOSE", Right::kAnyone, "IncomingConnection::OnClose"},

    // The lock server is reached over a folder's tunnel. Read opens need no
    // proof; a write lock needs the writer's proof on the connection, and a
    // connection that did not prove it speaks for no id that a writer proved.
    Row{Protocol::kLocks, 0, "proof_nonce", Right::kReadOnly, "SharedLocksServer::ProcessCommand"},
    Row{Protocol::kLocks, 0, "prove", Right::kReadOnly, "SharedLocksServer::ProcessProve"},
    Row{Protocol::kLocks, 0, "root", Right::kReadOnly, "SharedLocksServer::ProcessRoot"},
    Row{Protocol::kLocks, 0, "get_nodes", Right::kReadOnly, "SharedLocksServer::ProcessGetNodes"},
    Row{Protocol::kLocks, 0, "user_names", Right::kReadOnly, "SharedLocksServer::ProcessCommand"},
    Row{Protocol::kLocks, 0, "locks", Right::kReadOnly, "SharedLocksServer::ProcessLocks"},
    // The write locks of a "locks" command, its own row: the server refuses
    // them to a connection without the proof.
    Row{Protocol::kLocks, 1, "locks (write)", Right::kReadWrite, "SharedLocksServer::ProcessLocks"},
};

// The row of a numbered message, or null.
constexpr const Row* Find(Protocol protocol, uint32_t code) {
  for (const Row& row : kRows)
    if (row.protocol == protocol && row.code == code) return &row;
  return nullptr;
}

// The first row of a named message, or null.
constexpr const Row* Find(Protocol protocol, std::string_view name) {
  for (const Row& row : kRows)
    if (row.protocol == protocol && row.name == name) return &row;
  return nullptr;
}

}  // namespace SenderRights

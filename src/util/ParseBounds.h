#pragma once

#include <cstddef>

// What one parse may build, in bytes of the value tree (each element's slot,
// each dictionary member, each string's bytes), by the kind of text parsed.
// A text is bounded in bytes where it is read, but a few bytes can stand for
// a large tree (an empty list is two bytes and a slot of the tree; a
// compressed run of them shrinks a thousandfold), so the tree is bounded
// too, while it grows: a parse past its kind's bound fails before it builds
// more. Each bound is sized to the largest text of its kind the agent itself
// makes or takes from a well-behaved sender, with room to spare.
namespace ParseBounds {

struct Kind {
  const char* name;
  size_t treeBytes;
};

// Peer messages (merges, availability, states, shared locks): a merge step
// holds at most some thousands of entries and a lock frame some tens of
// thousands of names, a few MiB of tree.
inline constexpr Kind kPeerMessage{"peer message", size_t{16} << 20};
// Tunnel logins and checks, LAN discovery, tracker and relay packets,
// cluster packets: a datagram or a short frame, but for a tracker's reply,
// whose peers fill up to tracker_max_reply_size (1 MiB) at some ten bytes of
// tree a byte.
inline constexpr Kind kPeerPacket{"peer packet", size_t{16} << 20};
// Torrent wire extensions and direct-torrent logins.
inline constexpr Kind kTorrentWire{"torrent wire message", size_t{4} << 20};
// The console's commands and events, and the local HTTP faces' bodies
// (HttpRequest bounds those to 16 MiB of text).
inline constexpr Kind kConsoleMessage{"console message", size_t{64} << 20};
inline constexpr Kind kHttpBody{"HTTP body", size_t{64} << 20};
// Cloud services' replies: listing pages (a thousand items at most) and
// errors, credentials.
inline constexpr Kind kCloudReply{"cloud service reply", size_t{64} << 20};
// What the agent wrote itself (state, settings, caches) and reads back.
inline constexpr Kind kStoredFile{"stored file", size_t{1} << 30};

// Every kind of text from outside, for the tests that play each.
inline constexpr Kind kOutsideKinds[] = {kPeerMessage,    kPeerPacket, kTorrentWire,
                                         kConsoleMessage, kHttpBody,   kCloudReply};

}  // namespace ParseBounds

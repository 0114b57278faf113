#pragma once

#include <cstdint>
#include <memory>

#include "core/FullFilesAvailability.h"
#include "core/PeerMessageConnectionCallback.h"

class FolderKey;
class MasterTransferJob;
class PeerMessageConnection;
class SyncFileEntry;
class SyncPeer;

// What a master transfer job knows of one reference peer: the peer's
// whole-tree availability, asked for with "get_full_availability" once both
// sides have the same tree hash, so that the job's clean-up deletes only
// files the peer holds in full. A failed attempt leaves state 0 and the
// job's periodic task asks again; the resolver keeps no retry count. State 2
// is final. Owned by its job (or the clean-up it hands its resolvers to);
// core thread only.
class ReferencePeerAvailabilityResolver : public PeerMessageConnectionCallback {
 public:
  enum State : uint32_t { kIdle = 0, kRequested = 1, kResolved = 2 };

  // job may be null (a resolver that is never asked): it then has no files
  // controller and its availability no folder context.
  explicit ReferencePeerAvailabilityResolver(MasterTransferJob* job);
  // Closes a request still open, without its callback.
  virtual ~ReferencePeerAvailabilityResolver();
  ReferencePeerAvailabilityResolver(const ReferencePeerAvailabilityResolver&) = delete;
  ReferencePeerAvailabilityResolver& operator=(const ReferencePeerAvailabilityResolver&) = delete;

  // Opens a request connection to peer, kept in the peer's list; false, in
  // state 0, while the local tree hash is not calculated or when no
  // connection can be made.
  bool Connect(const std::shared_ptr<SyncPeer>& peer);
  // Sends the request with the local tree hash.
  void OnPeerMessageConnected(PeerMessageConnection* connection) override;
  // The answer: read into the availability when the tree hashes agree.
  bool OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) override;

  uint32_t GetState() const { return state_; }
  FullFilesAvailability& GetAvailability() { return availability_; }
  // Whether the peer holds the entry's file in full.
  virtual bool HasFile(const SyncFileEntry& entry);

 private:
  // The job's local tree hash, read without recalculating; empty without a
  // files controller.
  ByteVector LocalTreeHash() const;
  const ByteVector& LogTag() const;

  std::shared_ptr<FolderKey> folderKey_;
  MasterTransferJob* job_;  // not owned
  FullFilesAvailability availability_;
  uint32_t state_ = kIdle;
  std::weak_ptr<PeerMessageConnection> connection_;
};

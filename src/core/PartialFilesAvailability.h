#pragma once

#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/FilesAvailability.h"
#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "fs/FileEntryWeakPtr.h"

class BencodedDict;

// What this agent has learnt of one peer's copy entry by entry, asked for
// and told in small requests instead of whole-tree records. This form knows
// nothing yet: every count is 0, nothing is resolved, no request is built and
// no message is handled, so a peer in partial mode asks for nothing and
// downloads nothing until the requests and answers are written. Core thread
// only.
class PartialFilesAvailability : public FilesAvailability {
 public:
  // The peer's queues of entries to tell about and to ask for, oldest first.
  using EntryQueue = boost::circular_buffer<FileEntryWeakPtr>;

  // What ProcessResponse made of a message.
  struct AvailabilityUpdate {
    // The message was one of the four availability messages.
    bool handled = false;
    // Some entry's knowledge changed.
    bool changed = false;
    // A full index was forced or a modification ignored.
    bool acted = false;
    // The local entries the message touched.
    std::vector<SyncFileEntry*> entries;
  };

  PartialFilesAvailability(std::shared_ptr<ShareContext> share, const PeerID& peer)
      : FilesAvailability(std::move(share)), peer_(peer) {}

  virtual void SetPeerVersion(const PeerVersion& version) { peerVersion_ = version; }
  const PeerVersion& GetPeerVersion() const { return peerVersion_; }
  const PeerID& GetPeer() const { return peer_; }

  // Whether the peer's availability of the entry is known.
  virtual bool IsResolved(const SyncFileEntry& entry);
  // Fill the empty message from the queue at position, advancing position
  // past every entry taken or skipped; true when there is a message to send.
  virtual bool MakeNotifyRequest(BencodedDict& message, EntryQueue::const_iterator& position,
                                 EntryQueue::const_iterator end);
  virtual bool MakeResolveRequest(BencodedDict& message, EntryQueue::const_iterator& position,
                                  EntryQueue::const_iterator end);
  // A request is answered into reply.
  virtual AvailabilityUpdate ProcessResponse(BencodedDict& message, BencodedDict& reply);
  // No request of this agent is outstanding.
  virtual bool IsRequestComplete();
  virtual void AbortRequest();
  // Whether anything was forgotten.
  virtual bool ResetNoPiecesEntries();
  virtual bool IsNoPiecesCacheEmpty();
  virtual bool ResetExtendedEntries();

  uint32_t CountDownloadablePieces(const SyncFileEntry& entry, bool requireSeedable,
                                   bool strict) override;
  uint32_t CountPiecesPeerLacks(const SyncFileEntry& entry) override;
  void SetHavePieces(const SyncFileEntry& entry, uint32_t have, const uint8_t* bitfield,
                     uint32_t piecesDigest) override;
  void SetSeedable(const SyncFileEntry& entry, bool seedable) override;
  bool IsSeedable(const SyncFileEntry& entry) override;
  bool HasAllPieces(const SyncFileEntry& entry, bool strict) override;
  bool IsNotFullyAvailable(const SyncFileEntry& entry) override;
  void SetNotAvailable(const SyncFileEntry& entry, bool force) override;
  void Reset(const SyncFileEntry& entry) override;

 private:
  PeerID peer_;
  PeerVersion peerVersion_{0};
};

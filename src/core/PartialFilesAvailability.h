#pragma once

#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/AvailabilityInfo.h"
#include "core/FileAvailabilityRecord.h"
#include "core/FilesAvailability.h"
#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncNodeBase.h"
#include "fs/SyncTree.h"
#include "util/BencEntity.h"

class BencodedDict;
class SyncFilesController;

// What this agent has learnt of one peer's copy entry by entry, asked for
// ("get_availability", answered by "availability") and told
// ("notify_availability", confirmed) in small requests instead of
// whole-tree records. Each entry has a 2-bit code by its index: 0 nothing
// known, 1 the peer has it all, 2 the peer has none, 3 the peer's state is in
// the entry's record. Answers of none are forgotten after
// "partial_availability_timeout", records after
// "partial_availability_timeout_extended", so that they are asked again;
// folders the peer reported as holding no pieces stay out of requests for
// "partial_availability_timeout". One request is outstanding at a time.
//
// Request trees name entries by path, each with a stamp of the version meant
// (owner id and otime), so that both sides speak of the same version.
// Core thread only.
class PartialFilesAvailability : public FilesAvailability {
 public:
  // The peer's queues of entries to tell about and to ask for, oldest first.
  using EntryQueue = boost::circular_buffer<FileEntryWeakPtr>;

  // What ProcessResponse made of a message.
  struct AvailabilityUpdate {
    // The message was one of the four availability messages.
    bool handled = false;
    // Some entry's code changed, or some entry is partial.
    bool changed = false;
    // A full index was forced or a modification ignored.
    bool acted = false;
    // The local entries the message touched, each at most once per item.
    std::vector<SyncFileEntry*> entries;
  };

  // The folder context, settings and tree come from controller, held
  // weakly: once it is gone, no request is built and no message handled.
  PartialFilesAvailability(SyncFilesController& controller, const PeerID& peer);
  // Without a files controller: the codes and records work, but no request
  // is built and no message handled (a scripted stand-in's base).
  PartialFilesAvailability(std::shared_ptr<ShareContext> share, const PeerID& peer);
  ~PartialFilesAvailability() override;

  virtual void SetPeerVersion(const PeerVersion& version) { peerVersion_ = version; }
  const PeerVersion& GetPeerVersion() const { return peerVersion_; }
  const PeerID& GetPeer() const { return peer_; }

  // The entry's code is not 0, or it lies in a folder reported empty.
  virtual bool IsResolved(const SyncFileEntry& entry);
  // The entry or one of its folders is in the no-pieces cache.
  bool IsInNoPiecesFolder(const SyncFileEntry& entry) const;
  // Fill the empty message from the queue at position, advancing position
  // past every entry taken or skipped; true when there is a message to send.
  // Entries that left the tree are skipped.
  virtual bool MakeNotifyRequest(BencodedDict& message, EntryQueue::const_iterator& position,
                                 EntryQueue::const_iterator end);
  virtual bool MakeResolveRequest(BencodedDict& message, EntryQueue::const_iterator& position,
                                  EntryQueue::const_iterator end);
  // The four availability messages; the two requests are answered into
  // reply. Anything else is not handled and changes nothing.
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

  // The entry's code (0 to 3).
  uint8_t GetCode(const SyncFileEntry& entry) const;
  uint32_t GetPendingRequestId() const { return pendingRequestId_; }
  size_t GetRecordCount() const { return records_.size(); }
  // The stamp of the entry as this peer's version reads it: an 8-byte string
  // or an integer.
  BencEntity MakeStamp(const SyncFileEntry& entry) const;

 private:
  struct HeldRecord {
    FileAvailabilityRecord record;
    // When last fetched, in the core's cached monotonic seconds.
    int64_t updated = 0;
  };
  using NoPiecesNode = SyncNodeBase<int64_t>;

  bool IsWideCapable() const;
  uint64_t WideStamp(const SyncFileEntry& entry) const;
  uint32_t NarrowStamp(const SyncFileEntry& entry) const;
  // Whether value (a stamp, or 0 for any version) names the entry's version.
  bool StampMatches(const BencEntity& value, const SyncFileEntry& entry) const;
  bool IsOwnedByPeer(const SyncFileEntry& entry) const;
  void AddToRequestTree(BencodedDict& tree, const SyncFileEntry& entry, bool withFolderItems) const;
  // One item per non-dictionary value of dict, in key order.
  void WriteTreeItems(const BencodedDict& dict, const SyncFileEntry* entry,
                      AvailabilityInfo& writer, bool seedPartial, unsigned depth) const;
  void ApplyTreeItems(const BencodedDict& dict, SyncFileEntry* entry, AvailabilityInfo& reader,
                      SyncFilesController& controller, AvailabilityUpdate& update, bool skipLocked,
                      unsigned depth);
  void ApplyItem(const BencEntity& stamp, SyncFileEntry* entry, const AvailabilityItem& item,
                 SyncFilesController& controller, AvailabilityUpdate& update, bool skipLocked);
  // The version 4 items of the entries tree names, as a writer's bytes.
  ByteVector AnswerTree(const BencodedDict& tree, const SyncFilesController& controller) const;
  std::unique_ptr<AvailabilityInfo> MakeReader(const BencodedDict& message) const;

  uint8_t GetCodeAt(uint64_t index) const;
  // The old code; records are not touched.
  uint8_t SetCodeAt(uint64_t index, uint8_t code);
  void SetCode(const SyncFileEntry& entry, uint8_t code);
  FileAvailabilityRecord& GetOrCreateRecord(const SyncFileEntry& entry);
  FileAvailabilityRecord* FindRecord(const SyncFileEntry& entry);

  void AddNoPiecesFolder(const SyncFileEntry& folder);
  uint32_t TakeRequestId();
  int32_t SettingInt(uint64_t index) const;

  std::weak_ptr<SyncFilesController> controller_;  // empty for a stand-in
  ByteVector codes_;
  std::unordered_map<uint64_t, HeldRecord> records_;
  PeerID peer_;
  PeerVersion peerVersion_{0};
  uint32_t lastRequestId_ = 0;
  uint32_t pendingRequestId_ = 0;
  // The "tree" of the last "get_availability" built, until its answer.
  std::unique_ptr<BencEntity> savedRequestTree_;
  // Folders reported holding no pieces, valued with the time of the report.
  SyncTree<NoPiecesNode, int64_t> noPieces_{""};
};

#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "util/BencEntity.h"

class BencodedDict;
class PeerMessageConnection;
class TransferSettings;

// A transfer's admission of folder merges: how many run at once
// (merge_max_concurrent), which wait (oldest first), and which one merge may
// hand received entries to the folder at a time (the exclusive connection),
// whose next message is held back while the files controller is overloaded.
// A merge is queued, then active, possibly also exclusive; FinishMerge takes
// it out of every state.
//
// Core thread only. Made by the transfer's constructor, destroyed with it.
class ConcurrentMergeController {
 public:
  explicit ConcurrentMergeController(std::shared_ptr<TransferSettings> settings);
  // Clear, then the settings released.
  ~ConcurrentMergeController();
  ConcurrentMergeController(const ConcurrentMergeController&) = delete;
  ConcurrentMergeController& operator=(const ConcurrentMergeController&) = delete;

  // False while an exclusive connection is set; else whether fewer merges
  // than merge_max_concurrent are active (0 admits none).
  bool CanStartMerge() const;
  void AddActive(std::shared_ptr<PeerMessageConnection> connection);
  // Keeps a copy of the first message until the merge is admitted.
  void Enqueue(const BencodedDict& message, std::shared_ptr<PeerMessageConnection> connection);
  // False when another connection is exclusive; else makes this one so.
  bool TryTakeExclusive(const std::shared_ptr<PeerMessageConnection>& connection);
  bool IsExclusive(const PeerMessageConnection* connection) const;
  bool HasExclusive() const { return exclusiveConnection_ != nullptr; }
  // Takes the connection out of every state and may admit the oldest
  // queued merge.
  void FinishMerge(const std::shared_ptr<PeerMessageConnection>& connection);
  // Delivers the oldest queued message to its connection's listener as if
  // it had just arrived; the transfer's admission runs again for it.
  void StartNextQueued();
  // Keeps the exclusive merge's response back. Fatal without an exclusive
  // connection or with a message already held.
  void HoldMessage(BencEntity&& message);
  // Sends and drops the held message; whether it sent one.
  bool SendHeldMessage();
  bool IsHolding() const { return held_; }
  // No exclusive connection, nothing active, nothing queued.
  bool IsIdle() const;
  // Finishes the merges whose connections have closed; the one-second tick.
  void CheckExpiredRequests();
  // Closes every active, then every queued connection and forgets all.
  void Clear();
  // "active_size", "queue_size", "exclusive_merge_connection".
  void GetDebugInfo(BencodedDict& out) const;

  uint64_t GetActiveCount() const { return activeCount_; }
  uint64_t GetQueueCount() const { return queueCount_; }

 private:
  struct Item {
    BencEntity message;
    std::shared_ptr<PeerMessageConnection> connection;
  };

  uint64_t MaxConcurrent() const;

  std::shared_ptr<TransferSettings> settings_;
  std::list<Item> active_;
  uint64_t activeCount_ = 0;
  std::list<Item> queue_;
  uint64_t queueCount_ = 0;
  std::shared_ptr<PeerMessageConnection> exclusiveConnection_;
  BencEntity heldMessage_;
  bool held_ = false;
};

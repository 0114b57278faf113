#pragma once

#include <functional>
#include <utility>
#include <vector>

class BaseTransfer;

// The collector of the transfers added while a caller joins their
// announcements into one batch (the console client over one policy's job
// list). The caller holds it shared; the core manager refers to it weakly and
// appends each new transfer instead of announcing it. When the last holder
// lets go, the announce action runs once per collected transfer, in the order
// of addition except that a removed transfer's place goes to the last one, on
// that holder's thread (the core thread, or with the CoreLock
// held). Core thread or CoreLock.
class PendingTransferEvents {
 public:
  explicit PendingTransferEvents(std::function<void(BaseTransfer*)> announce)
      : announce_(std::move(announce)) {}
  ~PendingTransferEvents();
  PendingTransferEvents(const PendingTransferEvents&) = delete;
  PendingTransferEvents& operator=(const PendingTransferEvents&) = delete;

  void Add(BaseTransfer* transfer) { transfers_.push_back(transfer); }
  // A transfer removed before the batch ends is not announced: the last
  // transfer takes its place.
  void Remove(BaseTransfer* transfer);
  // Nothing is announced any more (the core is shutting down).
  void ClearAnnounce() { announce_ = nullptr; }
  const std::vector<BaseTransfer*>& GetTransfers() const { return transfers_; }

 private:
  std::vector<BaseTransfer*> transfers_;
  std::function<void(BaseTransfer*)> announce_;
};

/*
 * Announces the collected transfers on destruction, unless the action was cleared before.
 */
#include "core/PendingTransferEvents.h"

#include <algorithm>

PendingTransferEvents::~PendingTransferEvents() {
  if (!announce_) return;
  for (BaseTransfer* transfer : transfers_) announce_(transfer);
}

// Takes out the first match only; an unknown transfer changes nothing.
void PendingTransferEvents::Remove(BaseTransfer* transfer) {
  const auto found = std::find(transfers_.begin(), transfers_.end(), transfer);
  if (found == transfers_.end()) return;
  *found = transfers_.back();
  transfers_.pop_back();
}

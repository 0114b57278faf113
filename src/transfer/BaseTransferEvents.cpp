// The transfer's own listener list and the events it fires over it.

#include "transfer/BaseTransfer.h"

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/SyncPeer.h"
#include "fs/SyncFileEntry.h"

// Keeps the transfer's listener list and fires the transfer's own events over it. Single and bulk
// registration end in the same list Add, under the core lock, while the firing methods take no
// lock here and hand this transfer to the callback.
bool BaseTransfer::AddListener(const ListenerList<SyncCoreListener*>::Entry& entry) {
  if (entry.Get() == nullptr) return false;
  ScopedCoreLock lock;
  return listeners_.Add(entry);
}

bool BaseTransfer::RemoveListener(SyncCoreListener* listener) {
  ScopedCoreLock lock;
  return listeners_.Remove(listener);
}

void BaseTransfer::AddListeners(
    const std::vector<ListenerList<SyncCoreListener*>::Entry>& entries) {
  ScopedCoreLock lock;
  // Add refuses listeners already live or pending; during a pass the others
  // wait as pending entries until the outermost pass ends.
  for (const ListenerList<SyncCoreListener*>::Entry& entry : entries) listeners_.Add(entry);
}

void BaseTransfer::AddListenersOf(const ListenerList<SyncCoreListener*>& list) {
  // Holding the lock across both calls copies live and pending entries as of one moment.
  // AddListeners takes it again, so the lock has to stay re-entrant.
  ScopedCoreLock lock;
  AddListeners(list.GetEntries());
  AddListeners(list.GetPending());
}

void BaseTransfer::AddCoreListeners() {
  AddListenersOf(ListenerList<SyncCoreListener*>::Core());
}

// Listeners get a bare pointer, kept valid during the pass by the caller's shared_ptr.
void BaseTransfer::FirePeerConnected(const std::shared_ptr<SyncPeer>& peer) {
  listeners_.Fire(&SyncCoreListener::OnPeerConnected, this, peer.get());
}

void BaseTransfer::FirePeerDisconnected(const std::shared_ptr<SyncPeer>& peer) {
  listeners_.Fire(&SyncCoreListener::OnPeerDisconnected, this, peer.get());
}

void BaseTransfer::FirePeerError(const std::shared_ptr<SyncPeer>& peer) {
  listeners_.Fire(&SyncCoreListener::OnPeerError, this, peer.get());
}

void BaseTransfer::FireFileTooBig(const SyncFileEntry& entry) {
  listeners_.Fire(&SyncCoreListener::OnFileTooBig, this, entry);
}

void BaseTransfer::FireHighAvailabilityFailover() {
  // Without a files controller the event is dropped, not kept for later.
  if (filesController == nullptr) return;
  listeners_.Fire(&SyncCoreListener::OnHighAvailabilityFailover, this);
}

void BaseTransfer::FireTransferSizeChanged() {
  listeners_.Fire(&SyncCoreListener::OnTransferSizeChanged, this);
}

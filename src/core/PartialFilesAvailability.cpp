#include "core/PartialFilesAvailability.h"

bool PartialFilesAvailability::IsResolved(const SyncFileEntry&) { return false; }

bool PartialFilesAvailability::MakeNotifyRequest(BencodedDict&, EntryQueue::const_iterator&,
                                                 EntryQueue::const_iterator) {
  return false;
}

bool PartialFilesAvailability::MakeResolveRequest(BencodedDict&, EntryQueue::const_iterator&,
                                                  EntryQueue::const_iterator) {
  return false;
}

PartialFilesAvailability::AvailabilityUpdate PartialFilesAvailability::ProcessResponse(
    BencodedDict&, BencodedDict&) {
  return {};
}

bool PartialFilesAvailability::IsRequestComplete() { return true; }

void PartialFilesAvailability::AbortRequest() {}

bool PartialFilesAvailability::ResetNoPiecesEntries() { return false; }

bool PartialFilesAvailability::IsNoPiecesCacheEmpty() { return true; }

bool PartialFilesAvailability::ResetExtendedEntries() { return false; }

uint32_t PartialFilesAvailability::CountDownloadablePieces(const SyncFileEntry&, bool, bool) {
  return 0;
}

uint32_t PartialFilesAvailability::CountPiecesPeerLacks(const SyncFileEntry&) { return 0; }

void PartialFilesAvailability::SetHavePieces(const SyncFileEntry&, uint32_t, const uint8_t*,
                                             uint32_t) {}

void PartialFilesAvailability::SetSeedable(const SyncFileEntry&, bool) {}

bool PartialFilesAvailability::IsSeedable(const SyncFileEntry&) { return true; }

bool PartialFilesAvailability::HasAllPieces(const SyncFileEntry&, bool) { return false; }

bool PartialFilesAvailability::IsNotFullyAvailable(const SyncFileEntry&) { return false; }

void PartialFilesAvailability::SetNotAvailable(const SyncFileEntry&, bool) {}

void PartialFilesAvailability::Reset(const SyncFileEntry&) {}

#pragma once

#include <cstdint>
#include <string>

#include "util/ByteVector.h"

class SyncFileEntry;

// What a files controller tells its folder (the transfer, the folder state)
// about its entries. Every notice has an empty default; a listener overrides
// those it wants. Called on the core thread or under the core lock, with tree
// entries that stay valid only for the call.
class FilesControllerListener {
 public:
  virtual ~FilesControllerListener() = default;

  // The entry's have-pieces count changed from previous.
  virtual void OnEntryPiecesChanged(SyncFileEntry* /*entry*/, uint32_t /*previous*/) {}
  // The strategy changed, or (entry null) the folder's overwrite mode took
  // effect on its invalidated files.
  virtual void OnStrategyChanged(SyncFileEntry* /*entry*/) {}
  virtual void OnEntryInvalidated(SyncFileEntry* /*entry*/) {}
  virtual void OnInvalidatedEntryChanged(SyncFileEntry* /*entry*/) {}
  virtual void OnInvalidatedFileCountChanged(uint32_t /*count*/) {}
  virtual void OnEntrySelectionChanged(SyncFileEntry* /*entry*/) {}
  virtual void OnFullHashNeeded(SyncFileEntry* /*entry*/) {}
  virtual void OnFileArchived(const std::string& /*path*/, const ByteVector& /*hash*/,
                              uint64_t /*value*/) {}
  virtual void OnEntryUnselected(SyncFileEntry* /*entry*/) {}
  virtual void OnLocalEntryAdded(SyncFileEntry* /*entry*/) {}
  virtual void OnLocalEntryReplacing(SyncFileEntry* /*entry*/) {}
  virtual void OnLocalEntryReplaced(SyncFileEntry* /*entry*/) {}
  virtual void OnEntryRemovedLocally(SyncFileEntry* /*entry*/) {}
};

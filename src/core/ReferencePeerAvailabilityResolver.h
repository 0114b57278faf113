#pragma once

class SyncFileEntry;

// What a master transfer job knows of one reference peer: which files the
// peer holds in full. The availability itself comes with folder peer
// synchronisation; until then a resolver knows of no file (so a clean-up
// keeps every file) and says so at debug level. Asked under the core lock.
class ReferencePeerAvailabilityResolver {
 public:
  virtual ~ReferencePeerAvailabilityResolver() = default;

  // Whether the peer holds the entry's file in full.
  virtual bool HasFile(const SyncFileEntry& entry) const;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <unordered_map>

#include "fs/FileChangeStamp.h"

// What this agent last saw on disk of each file whose content it knows: the
// file's change stamp (size, device and inode, modification and inode change
// times at the storage's precision) when the agent hashed the file or placed
// it there, or when a look found it as its entry says. An entry keeps only
// the size and a whole-second modification time, which a file renamed onto
// another of the same size and second shares with the one it replaced; the
// identity and the inode change time tell them apart. Kept by the entry's
// number as a 64-bit digest; a whole save of the entries keeps the digests
// beside them (ToSave), and the next start takes them back (Restore), so
// that a file still holding the stamp it had is not read again. Core thread
// only, but for the load, which runs before anything else looks.
class DiskStampIndex {
 public:
  // kToTake: the entry's next stamp is its own (the agent moved the file).
  enum class Verdict { kUnknown, kSame, kChanged, kToTake };

  // A stamp without an identity or an inode change time tells nothing: the
  // entry's stamp is forgotten instead. recordedAt: now, on the precise
  // clock, which the second form reads itself.
  void Record(uint64_t entryNumber, const FileChangeStamp& stamp, const timespec& recordedAt);
  void Record(uint64_t entryNumber, const FileChangeStamp& stamp);
  void Forget(uint64_t entryNumber);
  // The entry's next stamp is taken as it comes: after a change this agent
  // made itself that moves the stamp (a rename moves the change time).
  void TakeNext(uint64_t entryNumber);
  // kUnknown where nothing is recorded for the entry or the stamp tells
  // nothing.
  Verdict Check(uint64_t entryNumber, const FileChangeStamp& stamp) const;
  size_t Size() const { return digests_.size(); }

  // What a save keeps of the entry's record: the digest bound to the
  // entry's version (VersionDigest), so that read back beside another
  // version of the entry (its row older or newer than the save of the
  // digests) it matches no stamp. None where nothing is recorded, the next
  // stamp is to be taken, or times are whole seconds and the stamp was
  // taken in the second of the file's last change: a later change in that
  // second leaves the stamp as it is, and after a start the restart check's
  // cut-off judges the file instead.
  std::optional<uint64_t> ToSave(uint64_t entryNumber, uint64_t version) const;
  // Takes back what a save kept, for an entry loaded with version.
  void Restore(uint64_t entryNumber, uint64_t saved, uint64_t version);
  void Reserve(size_t count) { digests_.reserve(count); }
  // The entry's content as the digests are bound to it: its hash, size and
  // modification time.
  static uint64_t VersionDigest(const uint8_t* hash, size_t length, uint64_t size, int64_t mtime);

 private:
  static bool IsTelling(const FileChangeStamp& stamp);
  static uint64_t Digest(const FileChangeStamp& stamp);

  // 0: take the next stamp; else a stamp's digest (even) with bit 0 set
  // where a save may keep it.
  std::unordered_map<uint64_t, uint64_t> digests_;
};

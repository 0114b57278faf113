#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "fs/FileChangeStamp.h"

// What this agent last saw on disk of each file whose content it knows: the
// file's change stamp (size, device and inode, modification and inode change
// times at the storage's precision) when the agent hashed the file or placed
// it there, or when a look found it as its entry says. An entry keeps only
// the size and a whole-second modification time, which a file renamed onto
// another of the same size and second shares with the one it replaced; the
// identity and the inode change time tell them apart. Kept by the entry's
// number as a 64-bit digest, in memory only: after a start every file's
// stamp is taken afresh. Core thread only.
class DiskStampIndex {
 public:
  // kToTake: the entry's next stamp is its own (the agent moved the file).
  enum class Verdict { kUnknown, kSame, kChanged, kToTake };

  // A stamp without an identity or an inode change time tells nothing: the
  // entry's stamp is forgotten instead.
  void Record(uint64_t entryNumber, const FileChangeStamp& stamp);
  void Forget(uint64_t entryNumber);
  // The entry's next stamp is taken as it comes: after a change this agent
  // made itself that moves the stamp (a rename moves the change time).
  void TakeNext(uint64_t entryNumber);
  // kUnknown where nothing is recorded for the entry or the stamp tells
  // nothing.
  Verdict Check(uint64_t entryNumber, const FileChangeStamp& stamp) const;
  size_t Size() const { return digests_.size(); }

 private:
  static bool IsTelling(const FileChangeStamp& stamp);
  static uint64_t Digest(const FileChangeStamp& stamp);

  std::unordered_map<uint64_t, uint64_t> digests_;
};

#include "fs/DiskStampIndex.h"

#include "util/linux/FileTimes.h"

namespace {

// One step of splitmix64: every bit of the value moves every bit of the
// result, so that two stamps that differ in any field differ in the digest
// but for a chance of one in 2^63.
uint64_t Mix(uint64_t hash, uint64_t value) {
  uint64_t z = hash + value + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The value that stands for "take the next stamp"; no stamp's digest.
constexpr uint64_t kTakeNext = 0;
// Set beside a digest that a save may keep.
constexpr uint64_t kSavable = 1;

}  // namespace

bool DiskStampIndex::IsTelling(const FileChangeStamp& stamp) {
  return stamp.id.IsValid() && stamp.ctime.tv_sec != -1;
}

uint64_t DiskStampIndex::Digest(const FileChangeStamp& stamp) {
  uint64_t hash = 0;
  for (const uint64_t value :
       {static_cast<uint64_t>(stamp.size), stamp.id.id_high, stamp.id.id_low,
        static_cast<uint64_t>(stamp.mtime.tv_sec), static_cast<uint64_t>(stamp.mtime.tv_nsec),
        static_cast<uint64_t>(stamp.ctime.tv_sec), static_cast<uint64_t>(stamp.ctime.tv_nsec)}) {
    hash = Mix(hash, value);
  }
  hash &= ~kSavable;
  return hash == kTakeNext ? 2 : hash;
}

uint64_t DiskStampIndex::VersionDigest(const uint8_t* hash, size_t length, uint64_t size,
                                       int64_t mtime) {
  uint64_t digest = Mix(Mix(0, size), static_cast<uint64_t>(mtime));
  for (size_t i = 0; i < length; i += 8) {
    uint64_t word = 0;
    for (size_t j = i; j < length && j < i + 8; ++j) word = (word << 8) | hash[j];
    digest = Mix(digest, word);
  }
  return Mix(digest, length);
}

void DiskStampIndex::Record(uint64_t entryNumber, const FileChangeStamp& stamp) {
  Record(entryNumber, stamp, FileTimes::GetPreciseClock());
}

void DiskStampIndex::Record(uint64_t entryNumber, const FileChangeStamp& stamp,
                            const timespec& recordedAt) {
  if (!IsTelling(stamp)) {
    Forget(entryNumber);
    return;
  }
  const bool savable = !stamp.HasWholeSecondsOnly() || stamp.ctime.tv_sec < recordedAt.tv_sec;
  digests_[entryNumber] = Digest(stamp) | (savable ? kSavable : 0);
}

void DiskStampIndex::Forget(uint64_t entryNumber) {
  digests_.erase(entryNumber);
}

void DiskStampIndex::TakeNext(uint64_t entryNumber) {
  digests_[entryNumber] = kTakeNext;
}

DiskStampIndex::Verdict DiskStampIndex::Check(uint64_t entryNumber,
                                              const FileChangeStamp& stamp) const {
  const auto found = digests_.find(entryNumber);
  if (found == digests_.end() || !IsTelling(stamp)) return Verdict::kUnknown;
  if (found->second == kTakeNext) return Verdict::kToTake;
  return (found->second & ~kSavable) == Digest(stamp) ? Verdict::kSame : Verdict::kChanged;
}

std::optional<uint64_t> DiskStampIndex::ToSave(uint64_t entryNumber, uint64_t version) const {
  const auto found = digests_.find(entryNumber);
  if (found == digests_.end() || (found->second & kSavable) == 0) return std::nullopt;
  return (found->second & ~kSavable) ^ version;
}

void DiskStampIndex::Restore(uint64_t entryNumber, uint64_t saved, uint64_t version) {
  // Read back beside the version it was saved with, the digest itself;
  // beside another, a value no stamp is likely to have, never the mark
  // that takes the next stamp.
  uint64_t digest = (saved ^ version) & ~kSavable;
  if (digest == kTakeNext) digest = 2;
  digests_[entryNumber] = digest | kSavable;
}

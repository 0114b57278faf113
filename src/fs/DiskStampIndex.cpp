#include "fs/DiskStampIndex.h"

namespace {

// One step of splitmix64: every bit of the value moves every bit of the
// result, so that two stamps that differ in any field differ in the digest
// but for a chance of one in 2^64.
uint64_t Mix(uint64_t hash, uint64_t value) {
  uint64_t z = hash + value + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The digest that stands for "take the next stamp"; no stamp's digest.
constexpr uint64_t kTakeNext = 0;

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
  return hash == kTakeNext ? 1 : hash;
}

void DiskStampIndex::Record(uint64_t entryNumber, const FileChangeStamp& stamp) {
  if (!IsTelling(stamp)) {
    Forget(entryNumber);
    return;
  }
  digests_[entryNumber] = Digest(stamp);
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
  return found->second == Digest(stamp) ? Verdict::kSame : Verdict::kChanged;
}

#include "fs/storage/HaveBitfieldStorage.h"

#include "fs/SyncFileEntry.h"
#include "logging/Log.h"

namespace {

uint64_t KeyOf(const SyncFileEntry& entry) {
  if (entry.GetInode() == 0) ASSERT_FATAL();
  return entry.GetInode();
}

}  // namespace

ByteVector PiecesStorage::GetPieces(const SyncFileEntry& entry) const {
  const uint64_t key = KeyOf(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = bitfields_.find(key);
  if (found == bitfields_.end()) return ByteVector();
  ByteVector bitfield = found->second;
  const size_t length = BitfieldLength(entry.GetTotalPieces());
  if (bitfield.size() != length) {
    ASSERT_FAILED();
    bitfield.resize(length, 0);
  }
  return bitfield;
}

void PiecesStorage::SetPieces(const SyncFileEntry& entry, const ByteVector& bitfield) {
  const uint64_t key = KeyOf(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  bitfields_[key] = bitfield;
}

void PiecesStorage::RemovePieces(const SyncFileEntry& entry) {
  const uint64_t key = KeyOf(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  bitfields_.erase(key);
}

bool PiecesStorage::HasPieces(const SyncFileEntry& entry) const {
  const uint64_t key = KeyOf(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  return bitfields_.count(key) != 0;
}

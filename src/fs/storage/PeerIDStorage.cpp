#include "fs/storage/PeerIDStorage.h"

#include <cstring>

uint64_t PeerIDStorage::KeyOf(const PeerID& id) {
  uint64_t key = 0;
  std::memcpy(&key, id.data() + PeerID::kSize - sizeof(key), sizeof(key));
  return key;
}

PeerIDStorage::PeerIDStorage(const PeerID& ownId) {
  ids_.push_back(std::make_unique<PeerID>(ownId));
  own_.push_back(true);
}

const PeerID* PeerIDStorage::Get(uint32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < ids_.size() ? ids_[index].get() : nullptr;
}

uint32_t PeerIDStorage::AddLocked(const PeerID& id) {
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (*ids_[i] == id) return static_cast<uint32_t>(i);
  }
  ids_.push_back(std::make_unique<PeerID>(id));
  own_.push_back(false);
  return static_cast<uint32_t>(ids_.size() - 1);
}

uint32_t PeerIDStorage::Add(const PeerID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AddLocked(id);
}

int64_t PeerIDStorage::FindIndex(const PeerID& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (*ids_[i] == id) return static_cast<int64_t>(i);
  }
  return -1;
}

bool PeerIDStorage::IsOwnIndex(uint32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < own_.size() && own_[index];
}

bool PeerIDStorage::IsOwnKey(uint64_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (KeyOf(*ids_[i]) == key) return own_[i];
  }
  return false;
}

bool PeerIDStorage::HasKey(uint64_t key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& id : ids_) {
    if (KeyOf(*id) == key) return true;
  }
  return false;
}

void PeerIDStorage::MarkOwn(const PeerID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  own_[AddLocked(id)] = true;
}

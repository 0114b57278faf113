#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "fs/tree/BaseAllocator.h"

// A tree pool for tests of the entry record: heap blocks it keeps track of,
// so a test can count what is in use and everything goes when it is
// destroyed (as a pool's chunks do).
class TestTreeAllocator final : public BaseAllocator {
 public:
  ~TestTreeAllocator() override {
    for (auto& [pointer, size] : blocks_) std::free(pointer);
  }
  void* Alloc(size_t size) override {
    void* pointer = std::malloc(size == 0 ? 1 : size);
    blocks_[pointer] = size;
    return pointer;
  }
  void* Realloc(void* pointer, size_t size) override {
    if (pointer == nullptr) return Alloc(size);
    if (size == 0) {
      Free(pointer);
      return nullptr;
    }
    void* moved = Alloc(size);
    const size_t old = blocks_.at(pointer);
    std::memcpy(moved, pointer, old < size ? old : size);
    Free(pointer);
    return moved;
  }
  void Free(void* pointer) override {
    if (pointer == nullptr || freeingDisabled_) return;
    blocks_.erase(pointer);
    std::free(pointer);
  }
  size_t GetSize(const void* pointer) const override {
    return pointer == nullptr ? 0 : blocks_.at(const_cast<void*>(pointer));
  }
  size_t GetMaxSmallSize() const override { return 1016; }
  size_t GetGranule() const override { return 8; }
  size_t GetHeaderSize() const override { return 8; }
  uint64_t GetAllocatedBytes() const override {
    uint64_t total = 0;
    for (const auto& [pointer, size] : blocks_) total += size;
    return total;
  }
  uint64_t GetFreeBytes() const override { return 0; }
  void DisableFreeing() override { freeingDisabled_ = true; }

  bool Owns(const void* pointer) const { return blocks_.count(const_cast<void*>(pointer)) != 0; }
  size_t BlocksInUse() const { return blocks_.size(); }

 private:
  std::unordered_map<void*, size_t> blocks_;
  bool freeingDisabled_ = false;
};

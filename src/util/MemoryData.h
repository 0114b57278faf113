#pragma once

#include <cstdint>

#include "util/DataContainer.h"

// A block of bytes that the container does not own; the block must outlive
// it (an archive compiled into the agent does). Never fails.
class MemoryData : public DataContainer {
 public:
  MemoryData(const void* data, uint64_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  const uint8_t* Data() const override { return data_; }
  uint64_t Size() const override { return size_; }
  int32_t Failed() const override { return 0; }
  void Release() override {}

 private:
  const uint8_t* data_;
  uint64_t size_;
};

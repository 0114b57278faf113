#pragma once

#include <cstdint>

// A read-only block of bytes that holders share through a shared pointer: an
// archive compiled into the agent (MemoryData) or a file loaded whole
// (FileData). The bytes are set when the container is made and only read
// afterwards, so any thread may read them; Release must not race with
// readers.
class DataContainer {
 public:
  virtual ~DataContainer() = default;

  // The first byte, or null when there are none.
  virtual const uint8_t* Data() const = 0;
  virtual uint64_t Size() const = 0;
  // 0 when the bytes are usable; otherwise the kind's own failure code.
  virtual int32_t Failed() const = 0;
  // Lets go of the bytes.
  virtual void Release() = 0;
};

// The UTP2 engine fed a peer's datagrams as FuzzOlderUtp.h describes:
// accepting, connecting, writing, and its timers, pacing and
// acknowledgements at each timer step.

#include <cstddef>
#include <cstdint>

#include "FuzzOlderUtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOlderUtp<Utp2Traits>::Run(data, size);
  return 0;
}

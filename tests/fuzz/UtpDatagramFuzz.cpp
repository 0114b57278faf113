// The generation-1 uTP engine fed a peer's datagrams as FuzzOlderUtp.h
// describes: accepting, connecting, writing, and its time-outs and deferred
// acknowledgements at each timer step.

#include <cstddef>
#include <cstdint>

#include "FuzzOlderUtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOlderUtp<Utp1Traits>::Run(data, size);
  return 0;
}

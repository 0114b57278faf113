#include "util/ThreadHelpers.h"

#include <cstdint>
#include <cstdlib>

#include "logging/Log.h"
#include "util/posix/RandomSource.h"

bool StartDetachedThread(void* (*body)(void*), void* argument, pthread_t* idOut) {
  pthread_t id;
  if (pthread_create(&id, nullptr, body, argument) != 0) return false;
  pthread_detach(id);
  if (idOut != nullptr) *idOut = id;
  return true;
}

void SeedCRandom() {
  uint32_t seed = 0;
  if (ReadRandomBytes(&seed, sizeof(seed)) != sizeof(seed)) ASSERT_FATAL();
  srand(seed);
}

bool ReturnTrue() {
  return true;
}

void PlatformHook() {}

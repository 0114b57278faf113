#include "util/posix/ThreadName.h"

#include <pthread.h>

#include <cstring>

#include "logging/Log.h"

void SetThreadName(const char* name) {
  if (name == nullptr || strlen(name) > kMaxThreadNameLength) ASSERT_FATAL();
  pthread_setname_np(pthread_self(), name);
}

#pragma once

#include <pthread.h>

// Small thread and process helpers. Reentrant; any thread.

// Starts a detached thread running body(argument). True, with the thread's id
// in idOut (when given), when it started; false otherwise, idOut untouched.
bool StartDetachedThread(void* (*body)(void*), void* argument, pthread_t* idOut = nullptr);

// Seeds the C library's rand() with 4 bytes of the kernel's random source.
// Threads call it when they start, the core message thread first of all. A
// process that cannot read them stops (fatal assertion). rand() is shared by
// the whole process.
void SeedCRandom();

bool ReturnTrue();

// Called periodically by the core message thread; nothing to do on this
// platform.
void PlatformHook();

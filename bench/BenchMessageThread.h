#pragma once

// The benchmarks run work on the core's message thread through the library's
// own RunOnMessageThreadAndWait.
#include "core/SyncMessageThread.h"

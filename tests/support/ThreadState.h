#pragma once

#include <sys/types.h>

// Whether the thread of this process with the given kernel id is asleep
// (state 'S' in its /proc stat): a thread blocked on a lock shows it.
bool IsThreadSleeping(pid_t thread);

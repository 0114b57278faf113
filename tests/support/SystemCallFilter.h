#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// Makes each listed system call (number, error number) fail with its error
// number in this process for the rest of its life, as a kernel without the
// call or a system short of a resource would. Only for death-test children.
// False when the filter cannot be installed.
bool RefuseSystemCalls(const std::vector<std::pair<int, int>>& refusals);

// The same for one call, only when its argument (0 to 5, the low 32 bits)
// has any of the given bits set: a futex operation with a flag, say.
bool RefuseSystemCallWithArgumentBits(int number, int argument, uint32_t bits, int error);

// Ends this process with SIGSYS at its next use of the call, as a kill at
// that moment would. Only for death-test children.
bool KillOnSystemCall(int number);

#pragma once

#include <cstdint>

// Gives the open file descriptor size bytes of disk space and that size
// (fallocate, mode 0); on a file system without it the size alone is set
// (ftruncate). Never writes zeros. 0 or the errno of the failure.
int PreallocateFile(int descriptor, uint64_t size);

#pragma once

#include <string>

// What the file system of a folder takes of direct I/O (O_DIRECT), asked of
// it with a file of its own: tests expect what the file system they run on
// does, whatever it is (a tmpfs takes unaligned direct reads on recent
// kernels and refused O_DIRECT altogether on older ones).
struct DirectIo {
  bool opens = false;                // a file opens with O_DIRECT
  bool takesUnalignedReads = false;  // a read into a buffer off a page succeeds
};

DirectIo ProbeDirectIo(const std::string& folder);

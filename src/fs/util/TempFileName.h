#pragma once

#include <cstddef>
#include <string>

// Names of temporary files: "<folder>/<pid as 8 hex digits>-<counter as 4 hex
// digits>.<extension>" in the folder TMPDIR names ("/tmp" when unset). The
// counter is the process's, atomic: any thread.

// Writes the temporary folder (TMPDIR or "/tmp", cut to size - 1 bytes, one
// trailing "/" removed) into buffer and returns its length; a null buffer is
// a caller error (reported, 0).
size_t GetTempPath(size_t size, char* buffer);

// Creates a new empty file (0600; a name that exists, or a link planted
// there, is passed over for the next counter) and returns its path, for the
// caller to open; "" on failure, logged. An empty extension becomes "vqz", in
// the caller's text too.
std::string GetTempFileName(std::string& extension);

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// File operations the lower layers need before the file-system layer exists.
// Safe on any thread; none keeps state of its own. Failures leave errno set.

// The names of a folder's entries, without "." and "..", in listing order.
bool ListFolder(const std::string& path, std::vector<std::string>* names);

// The bytes that an unprivileged user can still write to the file system
// holding path: available blocks times the fragment size (statvfs).
bool GetFreeDiskSpace(const std::string& path, uint64_t* bytes);

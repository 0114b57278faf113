#pragma once

#include <string>
#include <vector>

// File operations the lower layers need before the file-system layer exists.
// Safe on any thread; none keeps state of its own. Failures leave errno set.

// Creates every missing folder of path, each readable by the agent's user
// alone (0700); folders that exist are left as they are. True when the whole
// path exists as a folder afterwards.
bool CreateDirectories(const std::string& path);

// Renames from to to, failing with EEXIST instead of replacing a file that
// already has the name to.
bool MoveFileNoReplace(const std::string& from, const std::string& to);

// True when something exists at path (a link is not followed).
bool FileExists(const std::string& path);

// The names of a folder's entries, without "." and "..", in listing order.
bool ListFolder(const std::string& path, std::vector<std::string>* names);

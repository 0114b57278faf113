#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Which local (or cloud) paths the agent may use, by the configuration's
// directory root, its policy and the whitelist of folders below the root.
// Reentrant; the caller keeps the policy from changing during a check (the
// core manager's members: core thread or CoreLock).
//
// Every comparison is made between canonical paths (ResolveCanonicalPath:
// symbolic links, "." and ".." resolved as far as the path exists), so a link
// inside the root or a whitelisted folder cannot lead a path out of it while
// its text still looks inside. A path that cannot be resolved (a loop of
// links, a dangling link, a folder that may not be searched, a link another
// user could have put or replaced) is refused whenever a root or a whitelist
// decides.

// What the caller wants to do with the path.
enum PathAccessMode : int32_t {
  kPathAccessUse = 0,     // a folder used as it is
  kPathAccessBrowse = 1,  // listing folders on the way to allowed ones
  kPathAccessCreate = 2,  // a folder about to be created
};

// The directory root's policy values (directory_root_policy).
enum DirectoryRootPolicy : int32_t {
  kRootPolicyAll = 0,        // the root and everything below it
  kRootPolicyBelowRoot = 1,  // only what lies strictly below the root
};

// True when path may be used in mode. A relative path is taken from the
// root, or from the current directory when there is no root. The whitelist
// entries are relative to the root (absolute without one); an entry that is
// no folder is ignored, and once one is a folder, only paths inside an
// entry pass (in browse mode also their ancestors). Without a root and a
// whitelist that decides, every path passes. canonical (may be null)
// receives the canonical form of the full path that was judged.
bool CheckPathAccess(const std::string& root, int32_t policy,
                     const std::vector<std::string>& whitelist, const std::string& path,
                     int32_t mode, std::string* canonical);

// directory and name joined: "/" + name for an empty directory, no doubled
// separator after a directory that is exactly "/" or "\", "\" as the
// separator after a directory that begins with "\", else "/" (also after a
// directory that already ends with one).
std::string AppendPathComponent(const std::string& directory, const std::string& name);
std::string AppendPathComponent(const std::string& directory, const char* name);

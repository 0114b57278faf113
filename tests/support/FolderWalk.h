#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

// Calls each with the path relative to folder and the lstat of every regular
// file below folder outside its top ".sync" (links not followed: what find's
// "-type f" takes), read without a process. False when the walk met an
// error (a file or folder gone meanwhile, one it may not read); the files it
// could read are still given.
bool ForEachRegularFile(const std::string& folder,
                        const std::function<void(const std::string&, const struct stat&)>& each);

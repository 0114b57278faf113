#pragma once

#include <string>

// Lines of a script for tools/lock-client: bencoded "sl" requests, each in
// lower-case hexadecimal.

// The bytes in lower-case hexadecimal.
std::string LockHex(const std::string& bytes);

// An "sl" request opening one file of folder "docs" with the access mask
// (the share mask is 7: read, write and delete).
std::string SlOpen(const std::string& name, int access);

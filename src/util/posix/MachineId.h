#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

// The machine's identity as systemd and D-Bus keep it: the whole content of
// /etc/machine-id, or of /var/lib/dbus/machine-id when that one is missing,
// empty or "uninitialized" (a first boot under way), line end included. Empty
// when neither gives an id. Any thread.
std::string ReadMachineId();

// The whole content of the first of paths that reads as a regular file of at
// most maxSize bytes holding an id (not empty, not "uninitialized"); empty
// when none does.
std::string ReadFirstMachineId(std::initializer_list<const char*> paths, size_t maxSize);

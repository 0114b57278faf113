#pragma once

#include <cstddef>

// Named pipes between the agent and a process of the same user, kept where
// no other user can place or swap them. Reentrant; any thread.

// Opens the folder at path, which must be a folder itself (a symbolic link
// in its place is refused), owned by the effective user and closed to group
// and others. The descriptor (close-on-exec), or -1 with errno set: EPERM
// when the folder is not private.
int OpenPrivateFolder(const char* path);

// Opens name inside the folder (O_RDONLY or O_WRONLY as accessMode says),
// blocking as a FIFO does until its other end is open, without following a
// symbolic link (ELOOP). The file opened must be a FIFO (else EINVAL) owned
// by the effective user (else EPERM). The descriptor (close-on-exec), or -1
// with errno set.
int OpenOwnFifo(int folder, const char* name, int accessMode);

// Writes every byte, retrying interrupted and partial writes. A reader that
// has gone fails the write with EPIPE instead of raising SIGPIPE. False with
// errno set.
bool WriteAllWithoutSigpipe(int descriptor, const void* bytes, size_t length);

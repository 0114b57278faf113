#pragma once

// Descriptor options that the HTTP server's sockets and the network's
// sockets share. The calling thread owns the descriptor.

// Adds O_NONBLOCK to the descriptor's status flags (O_NONBLOCK alone when
// they cannot be read). The result of the setting call: -1 with errno set on
// failure.
int SetNonBlocking(int descriptor);

// SO_REUSEADDR set to on; with on and sharePort, SO_REUSEPORT 1 as well (a
// kernel without it, ENOPROTOOPT, still counts as success). Only sockets that
// share their port on purpose pass sharePort: a TCP listener with
// SO_REUSEPORT would split its connections with another process's. On any
// other failure errno goes to *error (when given) and the answer is false.
bool SetReuseAddr(int descriptor, int* error, bool on, bool sharePort = false);

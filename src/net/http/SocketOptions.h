#pragma once

#include <cstdint>

// Descriptor options that the HTTP server's sockets and the network's
// sockets share. The calling thread owns the descriptor.

// Adds O_NONBLOCK to the descriptor's status flags (O_NONBLOCK alone when
// they cannot be read). The result of the setting call: -1 with errno set on
// failure.
int SetSocketNonBlocking(int descriptor);

// SO_REUSEADDR set to sharePort; when sharing, SO_REUSEPORT 1 as well (a
// kernel without it, ENOPROTOOPT, still counts as success). On any other
// failure errno goes to *error (when given) and the answer is false.
bool SetSocketReuseAddress(int descriptor, int32_t* error, bool sharePort);

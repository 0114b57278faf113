#pragma once

#include <cstdint>

class DataPipe;

// This end's cost of the connection of pipe, sent as "ifp" in the tunnel
// handshake and summed with the other end's (lower is better): 10000 when
// relayed, 1000 when its local address is on a wireless interface, else 100.
// Core thread; reads the network layer's interface list.
int32_t GetInterfacePriority(const DataPipe& pipe);

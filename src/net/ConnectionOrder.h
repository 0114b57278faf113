#pragma once

#include "net/Transport.h"

// The rank of a connection between two agents by its transport and whether
// its remote counts as on the LAN: the greater the rank, the better. On the
// LAN: in-process 11, uTP3 10, uTP2 9 when preferUtp2Lan (the
// prefer_utp2_lan setting) else 6, TCP 8, uTP 7; across networks uTP3 5,
// uTP2 4, uTP 3, TCP 2; relayed 1; UNKNOWN 0. A tunnel's rank reads the LAN
// rules (NetworkInterfaces::IsAddressAllowed) of its remote, a candidate
// address's SockAddr::IsLocal. An in-process connection is on the LAN by
// construction; one that is not is a programming error (fatal).
int GetConnectionRank(TRANSPORT transport, bool lan, bool preferUtp2Lan);

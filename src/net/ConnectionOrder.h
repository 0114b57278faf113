#pragma once

#include "net/Transport.h"

// The rank of a connection between two agents by its transport and whether
// its remote counts as local (NetworkInterfaces::IsAddressAllowed): the
// greater the rank, the better the connection. preferUtp2Lan is the
// prefer_utp2_lan setting. An in-process connection has a local remote by
// construction; any other is a programming error (fatal).
int GetConnectionOrder(TRANSPORT transport, bool localRemote, bool preferUtp2Lan);

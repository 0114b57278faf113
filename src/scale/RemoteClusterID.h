#pragma once

#include "util/ByteVector.h"

namespace Scaleout {

// The id of a cluster as its members and their peers carry it: the cluster
// key's bytes ("cm" of a tunnel handshake).
using RemoteClusterID = ByteVector;

}  // namespace Scaleout

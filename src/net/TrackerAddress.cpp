/*
 * Compares both addresses, so differing in either one means different trackers.
 */
#include "net/TrackerAddress.h"

bool TrackerAddress::operator==(const TrackerAddress& other) const {
  return ipv4 == other.ipv4 && ipv6 == other.ipv6;
}

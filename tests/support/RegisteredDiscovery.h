#pragma once

#include <memory>

class FolderKey;
class SyncDiscovery;

// A started discovery of key over default settings, with no owner and no
// in-process listening: what tests of the encryption handlers need in the
// registry. The pointer keeps the discovery's settings alive.
std::shared_ptr<SyncDiscovery> CreateDiscoveryForKey(std::shared_ptr<FolderKey> key);

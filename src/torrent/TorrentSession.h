#pragma once

// The network session. So far only its start as the core manager's start
// calls it: the settings store is saved; the network itself (UDP managers,
// connection pools, bandwidth quota thread) is not built yet. Main thread,
// under the CoreLock, once per core start.
class TorrentSession {
 public:
  static void Start();
};

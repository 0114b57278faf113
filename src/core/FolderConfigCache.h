#pragma once

// The per-host folder configurations (trackers, relays and push proxies of
// one configuration host) that the agent keeps across restarts. Folder
// configurations are not built yet: there is nothing to keep, and the entry
// points say so in the debug log. Core thread.
class FolderConfigCache {
 public:
  // Pins every configuration still in use, so that it outlives the
  // transfers that are about to stop.
  static void KeepAll();
};

#pragma once

#include <string>

class BencodedDict;
class BencStreamWriter;

// Keeps the per-host folder configurations (FolderConfig) across restarts, as
// the "folder_configs" list of the core state file: one {"host", "config"}
// entry per configuration, and the management console's default under the
// host "default". A default from the configuration file is never kept: the
// file gives it again at every start. Core thread.
class FolderConfigCache {
 public:
  // Writes the key "folder_configs" and its list; drops the registry's
  // entries whose configurations are gone.
  static void Save(BencStreamWriter& writer);
  // Recreates the configurations of the state's "folder_configs", and the
  // console's default.
  static void Load(const BencodedDict& state);
  // Pins every configuration still in use, so that it outlives the
  // transfers that are about to stop.
  static void RetainAll();
  // The cache stops pinning the host's configuration.
  static void Remove(const std::string& host);
};

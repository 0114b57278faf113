#pragma once

#include <array>
#include <memory>

#include "core/SharedSettingsNode.h"

class DiskIO;
class DnsResolver;
class SyncFolderScannerHolder;
class TransferSettings;
class WorkerPool;

// Switches of optional core behaviour, all on in every context the core makes.
struct SyncFeatures {
  static constexpr size_t kCount = 4;
  // Tunnels may compress their stream (with tunnel_compress_stream).
  static constexpr size_t kTunnelCompression = 2;
  // Files found on disk may wait unhashed until needed (lazy_indexing).
  static constexpr size_t kLazyIndexing = 3;
  std::array<bool, kCount> enabled{true, true, true, true};
};

// The bundle of core services that the core hands to the objects it creates:
// their settings node, the disk I/O pools and the worker pool (weakly: the
// core manager owns them), the DNS resolver, the folder scanner holder and
// the feature switches. Holders that keep a context of their own (transfers,
// clusters, console actions) keep a Copy.
//
// Threads: filled by the core manager on the core thread before it hands the
// context out (the pools when it creates them); read by any thread after. The
// settings node alone is replaced later (SyncManager::SetGlobalTransferSettings)
// and is read safely meanwhile (SharedSettingsNode).
class RunContext {
 public:
  // A new root settings node without a parent, holding the defaults, and all
  // features on; the other members stay empty.
  RunContext();

  // A new context whose members refer to the same objects as the source's.
  static std::shared_ptr<RunContext> Copy(const std::shared_ptr<RunContext>& source);

  SharedSettingsNode settings;
  std::weak_ptr<DiskIO> diskIO;
  std::weak_ptr<WorkerPool> workers;
  std::shared_ptr<SyncFeatures> features;
  std::shared_ptr<DnsResolver> dnsResolver;
  std::shared_ptr<SyncFolderScannerHolder> folderScanner;
};

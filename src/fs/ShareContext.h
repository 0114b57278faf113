#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/AclMap.h"
#include "fs/FSBridgeOptions.h"

#include "util/ByteVector.h"

class ConversionTableStorage;
class DownloadQueueSorting;
class ErrorStorage;
class FolderKey;
class FSAclStorage;
class FSProbesController;
class HashProvider;
class FSBridgeImplBase;
class PeerID;
class PeerIDStorage;
class PiecesStorage;
class SyncFileEntry;
class SyncFilesController;
class TransferSettings;

// The per-folder bundle that entry operations take as "share": the folder's
// key, id storages, settings, storage bridge and storage probes, and the
// modes derived from them that the entry rules read. Made empty by its owner
// (the files controller, a transfer job, a folder being moved) and held by
// shared pointer; the set-up operations fill it, the files controller keeps
// the settings-derived fields current, and entries only read it. Storages,
// probes and bridge are replaced as whole shared objects, so a reader that
// took one keeps a valid one. Set up on the core thread; read from any
// thread through shared pointers; the storages lock themselves.
struct ShareContext {
  // ---- Set-up (core thread)

  // Takes the key and settings and makes the storages and a new probes
  // controller. The same key again changes nothing. Another key keeps the
  // peer-id, ACL, conversion-table, error and pieces storages the context
  // holds (entries hold ids into them); only missing ones are made.
  void SetFolderKey(std::shared_ptr<FolderKey> folderKey,
                    std::shared_ptr<TransferSettings> settingsNode);
  // SetFolderKey with the controller's key and settings.
  void InitForController(const SyncFilesController& controller);
  // A new probes controller, then SetBridge: a context that checks a folder
  // location.
  void InitForPath(const std::shared_ptr<TransferSettings>& settingsNode, const std::string& path);
  // Makes the bridge of the path's kind under the settings, takes its
  // separator and hands the probes the path in the bridge's form. The probes
  // controller must exist (fatal otherwise).
  void SetBridge(const std::shared_ptr<TransferSettings>& settingsNode, const std::string& path);
  // With a bridge set and a strategy installed, new entries carry file ids
  // exactly when the controller may write to the storage.
  void SetFilesController(const SyncFilesController& controller);
  // A new context sharing the old one's peer-id, ACL and conversion-table
  // storages, so that owner indexes, ACL ids and conversion tables survive a
  // move of the folder; the owner sets it up again.
  static std::shared_ptr<ShareContext> CloneForRelocation(const ShareContext& old);
  // The bridge options from the probes and the settings, handed to the
  // bridge.
  void UpdateBridgeOptions();
  // Drops the probes controller, which holds this context in turn.
  void ReleaseProbes();
  // Row 0 of the conversion table for a peer: its column is the peer's own
  // index, and position first + i maps to the index of peerIds[i]; unknown
  // ids join the peer-id storage. A column only grows at its end: the
  // position that would have left a gap is given back and nothing from it
  // on is mapped.
  std::optional<uint32_t> MapRemotePeerIDs(const PeerID& remote, const std::vector<PeerID>& peerIds,
                                           uint32_t first = 0);

  std::shared_ptr<PeerIDStorage> peerIds;
  std::shared_ptr<ErrorStorage> errors;
  std::shared_ptr<PiecesStorage> pieces;
  std::shared_ptr<FSAclStorage> acls;
  std::shared_ptr<ConversionTableStorage> conversionTables;
  // The folder's key: its hashing mode picks the digests; null reads mode 2.
  std::shared_ptr<FolderKey> key;
  std::shared_ptr<FSBridgeImplBase> bridge;
  // The folder's settings chain; null reads every setting's default.
  std::shared_ptr<TransferSettings> settings;
  std::shared_ptr<FSProbesController> probes;
  // Handed to the bridge when it is made and by UpdateBridgeOptions.
  FSBridgeOptions bridgeOptions;
  // The bridge's path separator; '|' until a bridge is set.
  char separator = '|';

  // The folder's root path, shared with the descriptors of the detached
  // entries made for paths on disk; null when unknown.
  std::shared_ptr<std::string> rootPath;
  // The folder's service folder (its ".sync" folder or the configured one),
  // where downloads wait under their path-hash names; empty when none.
  std::string serviceFolderPath;
  // The folder's stored "max_path_component_length"; 0 when it has none.
  uint32_t storedMaxPathComponentLength = 0;

  // The folder key's short identifier, printed by "%R" in log lines.
  ByteVector logTag;
  // Cluster role (0 none, 1 leader, 5 follower) and type; in a cluster of
  // type 2 only owner index 0 counts as this agent.
  uint8_t clusterRole = 0;
  uint32_t clusterType = 0;
  // This agent's key: the last eight bytes of its PeerID (PeerIDStorage::ShortIdOf).
  uint64_t agentKey = 0;
  // Bytes of the tree hash and the content hash, from the key's provider;
  // 0 when the folder has none.
  uint32_t treeHashLength = 0;
  uint32_t contentHashLength = 0;
  // Entries keep the file ids the storage reports (SetFilesController).
  bool keepsFileIds = false;
  // Whether the folder may change files on disk.
  bool writable = true;
  // Copied from the strategy: the folder needs a file's full information
  // before it downloads it.
  bool needsFullFileInfo = false;
  // The download queue is sorted by file-name rules.
  bool downloadQueueByFilename = false;
  // The folder's download-queue ordering, which its peers sort their queues
  // with; null for none. Replaced only by the files controller
  // (ApplyDownloadQueueSorting), which keeps downloadQueueByFilename with it.
  std::shared_ptr<DownloadQueueSorting> downloadQueueSorting;
  // From the strategy: placeholder differences make versions differ.
  bool comparePlaceholders = false;
  // Copied by the files controller: fs_enable_meta, normalize_unicode_paths
  // (the stored value, else the setting) and transfer_job_sign_files.
  bool metadataEnabled = true;
  bool normalizeUnicodePaths = true;
  int32_t signFiles = 1;
  // posix_fs_acl_mode as the files controller copies it; 0: ACLs are off.
  uint32_t posixAclMode = 0;
  // The default ACLs of each entry type (0 to 5) by kind, made from the
  // settings (FSAcl::GetDefaultAcls) whenever the controller applies them.
  std::array<AclMap, 6> defaultAcls;

  // The bencoded values of the settings two agents must agree on, as the
  // folder merge compares them; built by the first merge that needs it and
  // dropped whenever one of those settings changes. Core thread.
  ByteVector settingsDigest;

  // The folder's cluster id ("cluster_id").
  ByteVector clusterId;

  // Whether new entries keep the remote times they came with: the setting
  // ignore_mtime_assign_errors is on, or the bridge cannot set file times.
  bool KeepsRemoteTimes() const;
  bool IsClusterOfOwnIndexOnly() const { return clusterType == 2; }
  // Whether owner index 0 names this agent alone. Where the folder's key has
  // no id (a transfer job's files) every agent files every version under the
  // all-zero id, so "this agent's own version" tells nothing of who made it.
  bool IsOwnIdKnown() const;
  // Files' ACLs are read when some ACL mode is on (the bridge is not asked),
  // and synced when the POSIX mode is on and the bridge keeps ACLs.
  bool IsAnyAclModeEnabled() const;
  bool IsFSAclSyncEnabled() const { return GetPosixAclMode() != 0; }
  // The POSIX ACL mode in effect (0 where the bridge keeps no ACLs), and as
  // the setting posix_fs_acl_mode has it.
  uint32_t GetPosixAclMode() const { return BridgeSupportsAcl() ? posixAclMode : 0; }
  uint32_t GetPosixAclModeSetting() const;
  // The setting windows_fs_acl_mode.
  uint32_t GetWindowsAclMode() const;
  // The ACL kind read from files: 0 when ACLs are synced, else -1.
  int32_t GetAclKind() const { return IsFSAclSyncEnabled() ? 0 : -1; }
  // Kind 0: the POSIX ACL mode setting is not 0; kind 1: the Windows ACL mode
  // is 1 or 2. Another kind is a caller's mistake (fatal).
  bool IsAclModeEnabled(int32_t kind) const;
  // 1 for SHA-1, any other value for SHA-256: the key's hashing algorithm.
  int32_t GetHashingMode() const;
  // Whether this agent signs its own entries: transfer_job_sign_files asks
  // for it, or the folder's secret can sign (a read-write secret).
  bool SignsEntries() const;
  // Whether peers' entries count only with the read-write key's signature:
  // transfer_job_sign_files asks for it, or the folder's secret is of a
  // keyed format, read-write or read-only, whatever the setting says. A
  // peer holding the read-only secret cannot sign, so it changes nothing at
  // a writer nor at another reader; what a writer signed passes through
  // readers with its signature.
  bool VerifiesEntries() const;
  // Whether a peer's entry (new, changed, deleted, renamed, a torrent's or a
  // cluster copy's) may be taken: every remote entry passes here. Where the
  // folder verifies, only the read-write key's signature under key (the
  // caller's copy of the folder key: workers hold their own) counts, and
  // nothing does while the secret lacks the public key.
  bool TakesRemoteEntry(const SyncFileEntry& entry, const FolderKey* folderKey) const;
  bool TakesRemoteEntry(const SyncFileEntry& entry) const {
    return TakesRemoteEntry(entry, key.get());
  }
  // Signs the entry with the folder's secret when the secret can sign, just
  // before it goes to a peer: whatever this agent keeps it vouches for, and
  // entries stored or changed without a signature get theirs here. The event
  // id stays. Core thread (the entry is the tree's or a torrent's).
  void SignForPeers(SyncFileEntry& entry) const;
  // The digest source of that mode (never owned).
  const HashProvider& GetHashProvider() const;

  // How modification and creation times are compared (PVInfo time modes): the
  // folder's setting when not -1, else by what the bridge can do.
  // The creation-time mode is 3 where the probe found creation times
  // unusable. The local forms keep only mode 3.
  uint32_t GetExactTimestampsMode() const;
  uint32_t GetExactCtimeTimestampsMode() const;
  uint32_t GetLocalExactTimestampsMode() const { return GetExactTimestampsMode() == 3 ? 3 : 0; }
  uint32_t GetLocalExactCtimeTimestampsMode() const {
    return GetExactCtimeTimestampsMode() == 3 ? 3 : 0;
  }
  // Seconds two times may differ and still agree: fs_mtime_resolution when
  // not -1, else the probe's measured resolution, else 0.
  int64_t GetMtimeResolution() const;
  // The probe's "etags" when measured, else true.
  bool IsETagsEnabled() const;
  // Metadata records are kept: fs_enable_meta and the bridge keeps them.
  bool IsFSMetaEnabled() const { return metadataEnabled && BridgeSupportsFSMeta(); }
  bool BridgeSupportsAcl() const;
  bool BridgeSupportsETags() const;
  bool BridgeSupportsFolders() const;
  bool BridgeSupportsFSMeta() const;
  bool BridgeSupportsSetFileTimes() const;
  // The longest file name: the folder's stored limit, else the setting
  // fs_max_path_component_length, else the bridge's (255 without a bridge).
  uint32_t GetMaxFileNameLength() const;
  // The bridge's longest path (1024 without a bridge).
  uint32_t GetMaxPathLength() const;
  int32_t GetIntSetting(uint64_t index) const;
  bool GetBoolSetting(uint64_t index) const;
};

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/AclMap.h"

#include "util/ByteVector.h"

class ConversionTableStorage;
class ErrorStorage;
class FolderKey;
class FSAclStorage;
class HashProvider;
class FSBridgeImplBase;
class PeerIDStorage;
class PiecesStorage;
class TransferSettings;

// The per-folder bundle that entry operations take as "share": the folder's
// id storages, its storage bridge and the folder's modes that the entry rules
// read. Made by the folder's files controller, which keeps the modes current;
// entries only read it. Core thread or under the core lock; the storages lock
// themselves.
struct ShareContext {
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
  // Bytes of the tree hash and the content hash; 0 when the folder has none.
  uint32_t treeHashLength = 0;
  uint32_t contentHashLength = 0;
  // Entries keep the file ids the storage reports.
  bool keepsFileIds = false;
  // Whether the folder may change files on disk.
  bool writable = true;
  // Copied from the strategy: the folder needs a file's full information
  // before it downloads it.
  bool needsFullFileInfo = false;
  // The download queue is sorted by file-name rules.
  bool downloadQueueByFilename = false;
  // From the strategy: placeholder differences make versions differ.
  bool comparePlaceholders = false;
  // The POSIX ACL mode when the bridge keeps ACLs; 0: ACLs are off.
  uint32_t posixAclMode = 0;
  // The default ACLs of each entry type (0 to 5) by kind, made from the
  // settings (FSAcl::GetDefaultAcls) whenever the controller applies them.
  std::array<AclMap, 6> defaultAcls;

  // What the folder's file-system probe found, once it ran.
  bool probeRan = false;
  bool probeCreationTimesUnusable = false;
  bool probeReportsETags = true;
  int64_t probeMTimeResolution = 0;
  // The answers of the opportunistic-lock and the unbuffered-I/O probes;
  // empty until that probe ran.
  std::optional<bool> probeOppLocks;
  std::optional<bool> probeUnbufferedIo;

  // Whether new entries keep the remote times they came with: the setting
  // ignore_mtime_assign_errors is on, or the bridge cannot set file times.
  bool KeepsRemoteTimes() const;
  bool IsClusterOfOwnIndexOnly() const { return clusterType == 2; }
  // POSIX ACLs are the only ACL mode of this platform's storages: files'
  // ACLs are read, and synced, exactly when it is on.
  bool IsAnyAclModeEnabled() const { return posixAclMode != 0; }
  bool IsFSAclSyncEnabled() const { return posixAclMode != 0; }
  // The POSIX ACL mode in effect (0 where the bridge keeps no ACLs), and as
  // the setting posix_fs_acl_mode has it.
  uint32_t GetPosixAclMode() const { return posixAclMode; }
  uint32_t GetPosixAclModeSetting() const;
  // The setting windows_fs_acl_mode.
  uint32_t GetWindowsAclMode() const;
  // The ACL kind read from files: 0 when ACLs are synced, else -1.
  int32_t GetAclKind() const { return posixAclMode != 0 ? 0 : -1; }
  // Kind 0: the POSIX ACL mode setting is not 0; kind 1: the Windows ACL mode
  // is 1 or 2. Another kind is a caller's mistake (fatal).
  bool IsAclModeEnabled(int32_t kind) const;
  // 1 for SHA-1, any other value for SHA-256: the key's hashing algorithm.
  int32_t GetHashingMode() const;
  // The digest source of that mode (never owned).
  const HashProvider& GetHashProvider() const;

  // How modification and creation times are compared (PVInfo time modes): the
  // folder's setting when not -1, else by what the bridge can do.
  uint32_t GetExactTimestampsMode() const;
  uint32_t GetExactCtimeTimestampsMode() const;
  // Seconds two times may differ and still agree: fs_mtime_resolution when
  // not -1, else the probe's measured resolution when it ran, else 0.
  int64_t GetTimeTolerance() const;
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

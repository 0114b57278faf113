#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "crypto/Secrets.h"
#include "util/BencEntity.h"

class BaseTransfer;
class FolderKey;
class FSBridgeImplBase;

// What a folder is, in the folder's mode.
enum FolderMode : uint8_t {
  kFolderModeReadWrite = 0,
  kFolderModeReadOnly = 1,  // the key grants read access only
  kFolderModeVirtual = 2,   // the local API's virtual folders
  kFolderModeNoStorage = 3,
  kFolderModeMobileBackup = 4,
};

// Which folder class a folder is (sync.dat's folder_type).
enum FolderKind : uint32_t {
  kFolderKindSync = 0,
  kFolderKindScriptedCommands = 1,
};

// The description of a folder to add. The caller owns and fills it in; the
// admission checks and the folder's creation read it and write some fields
// back (the resolved path, the key, the mode, the flags). A plain record used
// by one thread at a time (the core thread, or under the CoreLock).
struct FolderParams {
  // Replaces path by its resolved form, once: the bridge's canonical form of
  // its native form when a storage bridge is installed (normalised false),
  // else NormalizePath (normalised true). givenPath keeps the path as given.
  void ResolvePath();
  // The record, or the given path, resolved first.
  FolderParams& GetResolved();
  const std::string& GetGivenPath();
  // The cluster information holds at least one key.
  bool IsClustered() const;

  std::string path;
  std::string givenPath;
  Secrets::String secret;
  // When present it wins over the secret.
  std::shared_ptr<FolderKey> key;
  // The console job's eventMeta.
  std::string eventMeta;
  uint8_t mode = kFolderModeReadWrite;
  uint32_t kind = kFolderKindSync;
  bool selective = false;
  // Add the folder even if it is not empty.
  bool force = false;
  // A folder of the same share is a conflict.
  bool checkSharedIdentity = true;
  bool secretGenerated = false;
  bool resolved = false;
  bool userDefinedPath = false;
  // The key keeps its peer id: a local copy gets no new one.
  bool keepKeyPeerId = false;
  // The folder syncs only with another folder of this agent.
  bool localCopy = false;
  bool normalised = true;
  // The folder this one is a local copy of; null for none.
  BaseTransfer* sourceFolder = nullptr;
  // The console job's name.
  std::string name;
  BencEntity clusterInfo{BENC_DICT};
  std::shared_ptr<FSBridgeImplBase> storageBridge;
};

// Checks a description before a folder is made from it, and installs the
// storage bridge in it: a secret must make a folder secret
// (SE_SM_INVALID_SECRET), a path is needed except for the virtual and
// storage-less modes (SE_FS_NO_FOLDER), and a cloud path must name a known
// provider and its whole root (SE_FS_MALFORMED_CLOUD_PATH). Then the path is
// resolved unless skipResolution. Failures carry no message.
ErrorInfo ValidateFolderParams(FolderParams& params, std::shared_ptr<FSBridgeImplBase> bridge,
                               bool skipResolution);

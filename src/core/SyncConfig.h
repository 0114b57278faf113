#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/SyncCoreListener.h"
#include "core/ConfigStoreSettings.h"
#include "core/ConfigTypedSettings.h"
#include "crypto/Secrets.h"
#include "net/util/ConfigAddress.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

class SyncManager;

// The configuration record: what one load of the configuration file `sync.conf`
// gave, waiting to be applied to the running agent. A record is built and
// loaded on one thread (the main thread at start-up, the reload's thread on
// SIGHUP) and is read-only once loaded; a reload builds a new record. The
// markers -1 of the integer fields tell a key the file did not give.
//
// Loading writes a few process-wide values on the way (the pid file path, the
// web UI context text, whether the web UI password may be empty, the storage
// folder); everything else stays in the record. The core manager registers
// the record it runs with as a core listener.
class SyncConfig final : public SyncCoreListener {
 public:
  // The management server section.
  struct ORX {
    std::string host;
    Secrets::String bootstrapToken;
    // The first value given for a tag name wins.
    std::map<std::string, std::string> agentTags;
    // Null when the file gives none.
    std::shared_ptr<ByteVector> pinnedCertAuthorityFingerprint;
    bool disableCertCheck = false;
  };

  // One object of `shared_folders`.
  struct SharedFolder {
    std::string dir;
    Secrets::String secret;
    bool useRelayServer = true;
    bool useTracker = true;
    uint32_t overwriteChanges = 0;
    bool searchLan = true;
    bool useSyncTrash = true;
    bool selectiveSync = false;
    // Host or address, a colon and a port.
    std::vector<std::string> knownHosts;
    // Used only while an array of `proxy_server_local_addrs` is read.
    std::vector<std::string> localAddrs;
  };

  class ConfigParser;

  // Sets the default storage folder to "./.sync/". typedSettings is the
  // record's own tree (root and values node); storeSettings the process's
  // configurable settings-store entries, which outlive the record.
  SyncConfig(std::unique_ptr<ConfigTypedSettings> typedSettings,
             ConfigStoreSettings& storeSettings);
  SyncConfig(const SyncConfig&) = delete;
  SyncConfig& operator=(const SyncConfig&) = delete;

  // Loads "sync.conf" of the default storage folder when it exists, into a
  // fresh values node and with the queue of store values emptied. True when
  // there is no such file or it loaded; on failure the path is emptied and
  // the error text tells why.
  bool LoadFromStorageFolder();
  // Loads "sync.conf" beside the executable when the executable's folder is
  // known and holds one. True when there is no folder, no file, or it loaded.
  bool LoadBesideExecutable();
  // Adopts the storage path as the process's storage folder unless one is
  // set already (SetProcessStoragePath).
  bool ApplyStoragePath();

  const std::shared_ptr<ORX>& GetORX() const { return orx_; }
  // Name to value texts of the start-up's `setting` options.
  const BencEntity& GetCommandLineSettings() const { return commandLineSettings_; }
  // Adds one of them; a name given before keeps its first value.
  void AddCommandLineSetting(const std::string& name, const std::string& value);
  // The port options of the command line, laid over what the files gave: the
  // listening port and typed settings of the record's values node.
  void SetCommandLineListeningPort(int32_t port);
  void SetCommandLineIntSetting(int64_t index, int32_t value);
  void SetCommandLineBoolSetting(int64_t index, bool value);
  // Lays the command line's part of other (port options and `setting`
  // pairs) over this record, so that a reloaded file keeps what the command
  // line gave at the start.
  void TakeCommandLine(const SyncConfig& other);
  const std::string& GetPath() const { return path_; }
  ConfigTypedSettings& TypedSettings() { return *typedSettings_; }
  bool IsLoadedFromStorageFolder() const { return loadedFromStorageFolder_; }
  const std::string& GetDeviceName() const { return deviceName_; }
  const std::string& GetStoragePath() const { return storagePath_; }
  const std::string& GetDirectoryRoot() const { return directoryRoot_; }
  const std::string& GetCmdPipeName() const { return cmdPipeName_; }
  // 0 "all", 1 "belowroot".
  int32_t GetDirectoryRootPolicy() const { return directoryRootPolicy_; }
  bool IsDirectoryRootPolicyGiven() const { return directoryRootPolicyGiven_; }
  int32_t GetListeningPort() const { return listeningPort_; }
  int32_t GetUseUpnp() const { return useUpnp_; }
  int32_t GetCheckForUpdates() const { return checkForUpdates_; }
  int32_t GetDisplayNewVersion() const { return displayNewVersion_; }
  bool GetUseGui() const { return useGui_; }
  bool GetWebUIAutostart() const { return webUIAutostart_; }
  bool GetTray() const { return tray_; }
  const std::string& GetConsentAnswer() const { return consentAnswer_; }
  bool IsWebUIListenGiven() const { return webUIListenGiven_; }
  const std::string& GetWebUIListen() const { return webUIListen_; }
  const std::string& GetWebUICertificateFile() const { return webUICertificateFile_; }
  const std::string& GetWebUIPrivateKeyFile() const { return webUIPrivateKeyFile_; }
  bool GetForceHttps() const { return forceHttps_; }
  int32_t GetUploadLimit() const { return uploadLimit_; }
  int32_t GetDownloadLimit() const { return downloadLimit_; }
  // The first error of the last failed load; empty after a good one.
  const std::string& GetError() const { return error_; }
  const std::vector<SharedFolder>& GetSharedFolders() const { return sharedFolders_; }
  const std::vector<std::string>& GetDirWhitelist() const { return dirWhitelist_; }
  const std::string& GetTestInterceptorPipe() const { return testInterceptorPipe_; }
  // Each entry is one group of addresses.
  const std::vector<std::vector<ConfigAddress>>& GetTrackers() const { return trackers_; }
  const std::vector<std::vector<ConfigAddress>>& GetRelays() const { return relays_; }
  const std::vector<std::vector<ConfigAddress>>& GetMobilePushProxies() const {
    return mobilePushProxies_;
  }

  // ---- Applying the record to the running agent (SyncConfigApply.cpp)

  // The settings store and the web UI values from the record: the queued
  // store values (read-only from then on), the rate limits, the listening
  // port (read-only when given), port mapping, the version notice, the
  // consent, the tray and web UI switches and the web UI's address,
  // certificate and key; then the store is saved. fresh: the storage folder
  // held no settings.dat at start-up, so that a value the file does not give
  // takes its first-start default; a reload passes false and leaves such
  // values as they are.
  void ApplySettings(bool fresh) const;
  // Gives the core manager the directory root (made when missing, canonical)
  // with its policy, the folder whitelist and a new agent-level settings node
  // below the record's values node, so that the file's typed settings stand
  // above the agent's. A directory root that cannot be used leaves the root,
  // the policy, the whitelist and the settings node as they were. fresh as
  // for ApplySettings.
  void ApplyToManager(bool fresh, SyncManager& manager) const;
  // The web UI's listen address was given, and no shared folder is
  // configured or the debug features ask for the web UI all the same.
  bool IsWebUIEnabled() const;
  // Fired once the core has applied its saved state: the device name the
  // file gives becomes the agent's. Core thread.
  void OnCoreStarted() override;
  // The reload's counterpart of OnCoreStarted; the device name only when
  // setDeviceName. When the file lists shared folders, the three folder
  // steps follow, in this order.
  void ApplyOnReload(bool setDeviceName) const;
  // Removes (files kept) every transfer whose share no listed folder's
  // secret names, unless it waits for its deletion. Under the CoreLock.
  void RemoveUnlistedTransfers(SyncManager& manager) const;
  // Adds each listed folder; one that is not empty is taken on a second
  // try. A folder that cannot be added is logged and the next one follows.
  void AddSharedFolders(SyncManager& manager) const;
  // Each listed folder's switches on the transfer of its share (search LAN,
  // relay, tracker, trash, overwrite changes, known hosts). Under the
  // CoreLock.
  void ApplyFolderOptions(SyncManager& manager) const;

 private:
  friend bool LoadConfigFile(SyncConfig& config, const std::string& path);

  // Replace the error text by the formatted message; Fail returns false.
  bool Fail(const char* format, ...);
  void FailV(const char* format, va_list args);

  std::shared_ptr<ORX> orx_;
  BencEntity commandLineSettings_{BENC_DICT};
  // The command line's port options: its listening port (0: none given) and
  // typed settings, in the order given.
  struct TypedOverride {
    int64_t index;
    bool isBool;
    int32_t value;
  };
  int32_t commandLineListeningPort_ = 0;
  std::vector<TypedOverride> commandLineTyped_;
  std::string path_;
  std::unique_ptr<ConfigTypedSettings> typedSettings_;
  ConfigStoreSettings& storeSettings_;
  bool loadedFromStorageFolder_ = false;
  std::string deviceName_;
  std::string storagePath_;
  std::string directoryRoot_;
  std::string cmdPipeName_;
  int32_t directoryRootPolicy_ = 0;
  bool directoryRootPolicyGiven_ = false;
  int32_t listeningPort_ = -1;
  int32_t useUpnp_ = -1;
  int32_t checkForUpdates_ = -1;
  int32_t displayNewVersion_ = -1;
  bool useGui_ = false;
  bool webUIAutostart_ = true;
  bool tray_ = true;
  std::string consentAnswer_ = "no";
  bool webUIListenGiven_ = false;
  std::string webUIListen_;
  std::string webUICertificateFile_;
  std::string webUIPrivateKeyFile_;
  bool forceHttps_ = false;
  int32_t uploadLimit_ = -1;
  int32_t downloadLimit_ = -1;
  std::string error_;
  std::vector<SharedFolder> sharedFolders_;
  std::vector<std::string> dirWhitelist_;
  std::string testInterceptorPipe_;
  std::vector<std::vector<ConfigAddress>> trackers_;
  std::vector<std::vector<ConfigAddress>> relays_;
  std::vector<std::vector<ConfigAddress>> mobilePushProxies_;
};

// The most bytes a configuration file may hold: far beyond any real file, and
// a bound on what a file put in the configuration's place can make the agent
// read.
constexpr size_t kMaxConfigFileSize = 16 * 1024 * 1024;

// Reads, parses and checks the file at path into config. False with the
// reason in the record's error text; what the parse stored stays in the record
// then. The record's path takes path whatever the result.
bool LoadConfigFile(SyncConfig& config, const std::string& path);

// Adopts path (one trailing "/" dropped, kept in holder) as the process's
// storage folder unless one is set already; then true and nothing changes.
// False when path names no folder.
bool SetProcessStoragePath(std::string& holder, const std::string& path);

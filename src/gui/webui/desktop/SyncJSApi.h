#pragma once

#include <string>
#include <vector>

#include "gui/webui/desktop/BaseJSApi.h"

// The script interface of a desktop host's page: the actions of every web UI
// and those of a desktop agent, behind a consent gate: until the user has
// accepted the terms of use (is_firstrun_window_shown) only the consent-free
// actions run. The agent itself never makes one; a desktop host does and
// hands it to its page bridge.
//
// Threads as BaseJSApi: calls arrive on the core thread (web UI actions) or
// on the page bridge's thread (queued calls); the gate and the unguarded
// handlers read settings without a lock.
class SyncJSApi final : public BaseJSApi {
 public:
  SyncJSApi();
  ~SyncJSApi() override;

  uint32_t CallAction(const std::string& name, const BencodedDict& params, BencodedDict& reply,
                      SyncApiActionSource source) override;
  void ProcessCalls(const std::vector<std::shared_ptr<JSApiCallContext>>& calls) override;

 private:
  // A parameter's text; empty when missing or no text.
  static std::string Text(const BencodedDict& params, const char* key);

  uint32_t ApiUserLang(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiLicenseAgreed(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetLicenseAgreed(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetCredentials(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetUserLang(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiAddSyncFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetSuggestedPath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiCreateTempFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetFoldersStoragePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetFoldersStoragePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiCheckNewVersion(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiRemoveFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSecret(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiFolderPref(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetFolderPref(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiKnownHosts(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetKnownHosts(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiUpdatePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiQueue(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetArchiveFilePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiAdvancedSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetAdvancedSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiLogPath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiCheckForUpdate(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiDeletePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSendFeedback(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSendStat(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetEmail(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiIsEmailSet(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetFileMode(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiIsPortFree(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiRemovePeer(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetChartData(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetSessionStats(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiResetSessionStats(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetPeersStat(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetDisksInfo(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetDiskChartData(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiRescanFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetScheduler(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetSyncFolders(const BencodedDict&, BencodedDict&, SyncApiActionSource);

  // Locations whose files stayed on disk when removefolder removed their
  // folders: the only paths deletepath deletes. Under the API mutex.
  std::vector<std::string> preservedPaths_;
};

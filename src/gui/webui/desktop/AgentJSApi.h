#pragma once

#include "gui/webui/desktop/BaseJSApi.h"

// The agent's script interface: the actions of every web UI and those of an
// agent that a management console may manage (its restrictions, the two
// bandwidth schedules, the folders storage path). settings, getsyncfolders
// and getsyncjobs replace the base actions and extend their replies.
// Threads as BaseJSApi; every handler here holds the core lock throughout.
class AgentJSApi final : public BaseJSApi {
 public:
  AgentJSApi();
  ~AgentJSApi() override;

 private:
  uint32_t ApiGetActiveFiles(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetManagedClientState(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetSettings(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetServerAddr(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetFoldersStoragePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetFoldersStoragePath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetScheduler(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetPendingJobs(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiSetPendingJobPath(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetSyncFolders(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiDisconnectTransfer(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiChangePathOfSyncFolder(const BencodedDict&, BencodedDict&, SyncApiActionSource);
  uint32_t ApiGetSyncJobs(const BencodedDict&, BencodedDict&, SyncApiActionSource);
};

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/ErrorInfo.h"
#include "orx/ManagedClient.h"

class BaseTransfer;
class BencodedDict;
class DiskIO;
class FolderKey;
class RunContext;
class ScriptLauncher;
class TransferRegistry;
struct FolderParams;

// The place a folder or a console location may take, whoever names it (the
// local API, REST v3, the web UI, the console, sync.conf, a folder moved):
// a path that is empty (unless the folder stores no files: pathRequired
// false), relative, holds a NUL, or is the agent's storage folder, lies
// inside it or holds it is refused with the reason in the message. Links
// are followed as far as the path exists. No caller's force lifts it: the
// storage folder's files (state, settings, keys) must never be shared.
ErrorInfo CheckFolderLocation(std::string_view path, bool pathRequired = true);

// The core manager's admission of new folders and transfer jobs: a folder's
// description checked against the sync folders of the registry (and a
// console job's preferences folder against every transfer), the folder or
// job made, keyed and initialised, and registered once it reports no error.
// Nothing of a failed admission stays behind.
//
// The core manager owns it, with the registry it admits into; the run
// context, disk I/O and script launcher are the manager's, read at each
// admission (they are made after the admission exists), and markDirty asks
// for sync.dat to be saved.
//
// Threads: core thread or a holder of the CoreLock; the checks report a
// caller without the lock (non-fatal) and go on. AddFolderWithKey takes the
// CoreLock itself; it is the only lock taken here, before whatever the
// folder's initialisation takes.
class FolderAdmission {
 public:
  FolderAdmission(TransferRegistry& transfers, const std::shared_ptr<RunContext>& runContext,
                  const std::shared_ptr<DiskIO>& diskIO,
                  const std::shared_ptr<ScriptLauncher>& scriptLauncher,
                  std::function<void()> markDirty);
  FolderAdmission(const FolderAdmission&) = delete;
  FolderAdmission& operator=(const FolderAdmission&) = delete;

  // The description against the sync folders (ignore, may be null, left
  // out), after its path is resolved: a folder of the same share, at the
  // same path, or one folder inside another, as the folders' modes, keys,
  // selective flags and clusters allow; for a local copy, its place against
  // its source. The first conflict is the result; a conflict with a folder
  // names it in the message. A description without a key is never "the same
  // secret" as a folder.
  ErrorInfo CheckFolderConflicts(const BaseTransfer* ignore, FolderParams& params) const;
  // A console job's preferences folder (prefsFolderName, ".sync" when empty,
  // inside the job's path) must not be the folder of another transfer; no
  // check for script jobs, jobs whose secret grants write access and
  // "%GETFILES%" paths.
  ErrorInfo CheckPrefsFolderConflict(const ManagedClient::JobEntry& job,
                                     const ManagedClient::JobPathEntry& path,
                                     const std::string& prefsFolderName) const;

  // A new, unregistered folder of the kind (FolderKind); none, with the
  // reason in error, for an unknown kind or one that cannot be made.
  std::unique_ptr<BaseTransfer> CreateFolderObject(uint32_t kind, ErrorInfo& error);
  // Admits a folder from its description: validated, checked against the
  // folders there are, made, keyed (the description's key, else its secret,
  // else a new secret) and initialised, with settings (may be null) as its
  // own settings. The new folder is registered and running; on failure none,
  // with the reason in error.
  BaseTransfer* AddFolder(FolderParams& params, ErrorInfo& error, const BencodedDict* settings);
  // The last steps of AddFolder for a folder the caller made: the key from
  // the description's secret, or a new read-write secret (a read-only key
  // makes a read-write description read-only), then AddFolderWithKey.
  ErrorInfo AddFolderWithSecret(BaseTransfer* folder, FolderParams& params,
                                const BencodedDict* settings);
  // Under the CoreLock: the conflicts checked again with the key, the
  // settings applied, the folder initialised and, when it reports no error,
  // registered (the registry owns it then; on failure the caller keeps it)
  // and sync.dat marked for saving.
  ErrorInfo AddFolderWithKey(BaseTransfer* folder, FolderParams& params,
                             const BencodedDict* settings);
  // A new transfer job of the type (TransferJob::Type), registered; none,
  // with the reason in error, when it cannot be made or reports an error.
  // preMove: a slave receives into a temporary folder first.
  BaseTransfer* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                  const std::string& path, ErrorInfo& error,
                                  const BencodedDict* settings, bool preMove = false);

 private:
  TransferRegistry& transfers_;
  const std::shared_ptr<RunContext>& runContext_;
  const std::shared_ptr<DiskIO>& diskIO_;
  const std::shared_ptr<ScriptLauncher>& scriptLauncher_;
  std::function<void()> markDirty_;
};

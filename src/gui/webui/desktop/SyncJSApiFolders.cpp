// The folder, secret, preference, known-hosts, queue, archive and peer
// actions of SyncJSApi.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/FilesAvailability.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/FolderState.h"
#include "core/PathAccess.h"
#include "core/PeerID.h"
#include "core/Settings.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/OsFile.h"
#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/DiscoverySettings.h"
#include "net/KnownHosts.h"
#include "transfer/FoldersStoragePath.h"
#include "transfer/SyncFolder.h"
#include "util/Base64.h"
#include "util/BencEntity.h"
#include "util/NumberText.h"
#include "util/ParseUtil.h"
#include "util/string/StringUtil.h"

namespace {

// getsuggestedpath's bound: the numbered candidates tried after the name
// itself. Each try is a stat under the core lock.
constexpr int kMaxSuggestedCandidates = 999;

// Gives an empty text both for a missing key and for a value that is no text; handlers that care
// test params.Find before.
std::string ParamText(const BencodedDict& params, const char* key) {
  const std::string* text = JSApiTextParam(params, key);
  return text != nullptr ? *text : std::string();
}

// The sync folder whose id the parameter holds as unsigned decimal text; none
// for 0 or a text that is no number. The caller holds the core lock.
BaseTransfer* FindFolderByParam(const BencodedDict& params, const char* key) {
  // Callers go on using the raw pointer after the return, so the lock has to cover the lookup and
  // the use together, not the lookup alone.
  if (!CoreLock::IsHeld()) ASSERT_FAILED();
  uint64_t id = 0;
  const std::string* text = JSApiTextParam(params, key);
  if (text == nullptr || ParseUInt64(text->c_str(), &id) != kParseNumberOk || id == 0) {
    return nullptr;
  }
  SyncManager* manager = SyncManager::Instance();
  // The position is asked for by the call but not used here.
  size_t index = 0;
  return manager != nullptr ? manager->FindTransferPosition(id, &index) : nullptr;
}

// Null both for a null transfer and for one that is not a SyncFolder, so callers need a single
// check after a lookup.
SyncFolder* AsSyncFolder(BaseTransfer* transfer) {
  return dynamic_cast<SyncFolder*>(transfer);
}

// The key's secret can change the folder: read-write, of version 2 or 4.
bool IsWritableKey(const std::shared_ptr<FolderKey>& key) {
  // A missing key or secret counts as not writable, which spares callers their own null checks.
  return key != nullptr && key->GetSecret() != nullptr && key->GetSecret()->HasWriteAccess();
}

// Writes at the top level of the reply. Its callers mostly answer with status 200, so the page has
// to look at "error" to see the failure.
void InsertCodeAndMessage(BencodedDict& reply, SYNC_ERROR code) {
  reply.InsertInt64("error", static_cast<int64_t>(code));
  reply.InsertString("message", SyncErrorToMessage(code));
}

// A boolean folder setting written into the folder's own node, unless the
// value in force is read-only (the node then logs and refuses it).
void SetFolderSwitch(BaseTransfer& folder, uint64_t key, bool on) {
  // The settings take text, hence the two words. A folder without its own settings node is passed
  // over silently.
  if (folder.settings != nullptr) folder.settings->SetValueFromText(key, on ? "true" : "false");
}

}  // namespace

// Adds a folder from a path and a secret, or with a key taken from an existing folder when
// origin_id is given. Refusals before AddFolder are plain errors; a failure of AddFolder itself
// comes back with status 200 and its code inside "value".
uint32_t SyncJSApi::ApiAddSyncFolder(const BencodedDict& params, BencodedDict& reply,
                                     SyncApiActionSource) {
  if (params.Find("path") == nullptr) return Refuse(reply, "'path' parameter is required");
  // Kept apart from the text, because an empty secret and a missing one both read as "" while only
  // a given one is echoed in the reply.
  const bool hasSecret = params.Find("secret") != nullptr;
  const std::string givenSecret = ParamText(params, "secret");
  FolderParams description;
  description.path = ParamText(params, "path");
  description.secret = Secrets::String(givenSecret);
  description.force = JSApiBoolParam(params, "force");
  description.selective = JSApiBoolParam(params, "selectivesync");
  // Held to the end of the handler: the origin, its key and the new folder are all used through
  // pointers owned by the core.
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  if (params.Find("origin_id") != nullptr) {
    BaseTransfer* origin = FindFolderByParam(params, "origin_id");
    if (origin == nullptr) return Refuse(reply, "Can't find folder by origin_id");
    const bool readOnly = JSApiBoolParam(params, "read_only");
    const std::shared_ptr<FolderKey> key = origin->folderKey;
    if (key == nullptr || key->GetSecret() == nullptr) {
      return Refuse(reply, "Origin folder doesn't have a key");
    }
    const std::shared_ptr<SyncSecret>& secret = key->GetSecret();
    if (!readOnly) {
      // Write access cannot be gained from a folder that lacks it, so a request that does not ask
      // for read_only fails on a read-only origin.
      if (!IsWritableKey(key)) return Refuse(reply, "Can't get RW key from RO folder");
      description.key = FolderKey::CreateWithSecret(*key, secret);
    } else if (secret->GetAccessMode() == SyncSecret::kReadWrite) {
      // A read-write origin is narrowed: the new key is made from its read-only secret and keeps
      // the origin's hashing algorithm.
      description.key =
          FolderKey::Create(secret->GetReadOnlySecretWithHost(), key->GetHashingAlgo());
    } else if (secret->GetAccessMode() == SyncSecret::kReadOnly) {
      // The origin is already read-only, so its secret is passed on as it is.
      description.key = FolderKey::CreateWithSecret(*key, secret);
    } else {
      return Refuse(reply, "Can't get RO secret of origin folder");
    }
  }
  ErrorInfo error;
  BaseTransfer* folder = manager->AddFolder(description, error, nullptr);
  // Filled before the outcome is checked, so a failure also tells the page which path and secret
  // it belongs to.
  BencEntity* value = reply.InsertDict("value");
  value->InsertString("path", ParamText(params, "path"));
  if (hasSecret) value->InsertString("secret", givenSecret);
  // A null folder counts as a failure even when error was not set, which keeps the lines below
  // free of null checks on it.
  if (error.IsError() || folder == nullptr) {
    value->InsertInt64("error", static_cast<int64_t>(error.sync_error));
    value->InsertString("message", error.ToString());
    return 200;
  }
  // Sent as text, the form FindFolderByParam reads back. As a script number, an id above 2^53
  // could lose its last digits.
  value->InsertString("folderid", std::to_string(folder->transferId));
  if (folder->folderKey != nullptr && folder->folderKey->GetSecret() != nullptr) {
    const std::shared_ptr<SyncSecret>& secret = folder->folderKey->GetSecret();
    // Under an existing key the given text stays (a reply never overwrites).
    value->InsertString("secret", secret->GetSecretWithHost().Text());
    value->InsertInt("secrettype", secret->GetAccessMode());
    // Only a read-write secret has a weaker one to hand out beside it.
    if (secret->GetAccessMode() == SyncSecret::kReadWrite) {
      value->InsertString("readonlysecret", secret->GetReadOnlySecretWithHost());
    }
  }
  return 200;
}

uint32_t SyncJSApi::ApiGetSuggestedPath(const BencodedDict& params, BencodedDict& reply,
                                        SyncApiActionSource) {
  if (params.Find("foldername") == nullptr) {
    return Refuse(reply, "'foldername' parameter is required");
  }
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  const std::string base =
      Settings::GetFoldersStoragePath() + "/" + ParamText(params, "foldername");
  std::string candidate = base;
  // Tries the plain name, then numbered ones. If "Docs" and "Docs (1)" are directories, number 1
  // makes "Docs (1)", number 2 makes "Docs (2)", and the loop ends there. Nothing is created, so
  // the name is a proposal and not a reservation.
  for (int number = 1; OsFile::IsDirectory(candidate.c_str()); ++number) {
    // Reached with 1000 once "(999)" has also proved taken; the bound keeps the core lock from
    // being held for an endless search.
    if (number > kMaxSuggestedCandidates) return Refuse(reply, "no free folder name");
    candidate = base + " (" + std::to_string(number) + ")";
  }
  // Checked for the final candidate only, after the search. A forbidden place is reported as a
  // code in a 200 reply, without a path.
  if (!manager->CheckPathAccess(candidate, kPathAccessCreate)) {
    InsertCodeAndMessage(reply, SE_FS_RESTRICTED_AREA);
    return 200;
  }
  reply.InsertString("path", candidate);
  reply.InsertInt64("available_space", OsFile::GetAvailableSpace(candidate));
  return 200;
}

uint32_t SyncJSApi::ApiGetFoldersStoragePath(const BencodedDict&, BencodedDict& reply,
                                             SyncApiActionSource) {
  // One lock covers both reads, so the space reported belongs to the path reported.
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  const std::string path = Settings::GetFoldersStoragePath();
  reply.InsertString("value", path);
  reply.InsertInt64("available_space", OsFile::GetAvailableSpace(path));
  return 200;
}

uint32_t SyncJSApi::ApiSetFoldersStoragePath(const BencodedDict& params, BencodedDict& reply,
                                             SyncApiActionSource) {
  if (params.Find("path") == nullptr) return Refuse(reply, "path is needed");
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  const std::string path = ParamText(params, "path");
  // A path that fails validation leaves the stored one as it was.
  if (const SYNC_ERROR code = ValidateFoldersStoragePath(path); code != SE_NO_ERROR) {
    InsertCodeAndMessage(reply, code);
    return 200;
  }
  // Starts as the given path, so that one is stored if CheckPathAccess leaves the output alone.
  std::string resolved = path;
  manager->CheckPathAccess(path, kPathAccessUse, &resolved);
  Settings::SetFoldersStoragePath(resolved);
  // The page gets the path as stored, which may differ from the one it sent.
  reply.InsertString("path", resolved);
  return 200;
}

// Removes the folder from the core but leaves its files, and remembers where they are so that a
// later deletepath may delete them.
uint32_t SyncJSApi::ApiRemoveFolder(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  BaseTransfer* folder = FindFolderByParam(params, "folderid");
  if (manager == nullptr || folder == nullptr) {
    return Refuse(reply, "'folder' parameter is required and must be valid");
  }
  // The folder pointer is not used after this call; all that is needed later is in the returned
  // paths.
  const std::vector<std::string> kept = manager->RemoveFolderWithLocalCopies(folder, false);
  for (const std::string& path : kept) {
    LogMessage(LogCategory::kCore,
               "Folder is being removed and the files at '%s' are being preserved.", path.c_str());
  }
  // Taken while the core lock is still held, so the order is core lock first, API mutex second.
  // Code that holds the API mutex must not wait for the core lock, or the two can deadlock;
  // ApiDeletePath lets go of one before it takes the other.
  std::lock_guard<std::recursive_mutex> apiLock(ApiMutex());
  preservedPaths_.insert(preservedPaths_.end(), kept.begin(), kept.end());
  return 200;
}

// Deletes a tree from disk, and only one that ApiRemoveFolder recorded. The steps are: find the
// path in the record, make sure no live folder has to do with it, delete, then strike it from the
// record.
uint32_t SyncJSApi::ApiDeletePath(const BencodedDict& params, BencodedDict& reply,
                                  SyncApiActionSource) {
  if (params.Find("path") == nullptr) return Refuse(reply, "'path' parameter is required");
  const std::string path = ParamText(params, "path");
  LogMessage(LogCategory::kCore, "Deleting folder by path '%s'\n", path.c_str());
  {
    std::lock_guard<std::recursive_mutex> apiLock(ApiMutex());
    // Compared as exact text, so the page must send the path just as it was recorded; a trailing
    // slash is enough to miss. A miss is answered with false and status 200.
    if (std::find(preservedPaths_.begin(), preservedPaths_.end(), path) == preservedPaths_.end()) {
      reply.InsertBool("value", false);
      return 200;
    }
  }
  // A path that a live folder uses again is no longer the removed folder's.
  {
    ScopedCoreLock lock;
    SyncManager* manager = SyncManager::Instance();
    // Three cases are ruled out. For "/data/a" these are a live folder at "/data/a" itself, one
    // around it such as "/data", and one inside it such as "/data/a/b".
    if (manager != nullptr && (manager->FindSyncFolderByPath(path) != nullptr ||
                               manager->FindSyncFolderContaining(path) != nullptr ||
                               manager->HasSyncFolderInside(path, nullptr))) {
      return Refuse(reply, "path belongs to a folder");
    }
  }
  // Runs with neither lock held, so a large tree does not stall the core or other calls.
  if (!OsFile::DeleteTree(path.c_str())) {
    // Copied at once, because logging may overwrite errno before it is printed.
    const int error = errno;
    LogMessage(LogCategory::kCore, "Can't remove folder %s:  %d %s", path.c_str(), error,
               std::strerror(error));
    // What is left on disk decides the code: a directory still there means it could not be
    // emptied, none means there was nothing to delete. The path stays recorded, so the page can
    // try again.
    InsertCodeAndMessage(
        reply, OsFile::IsDirectory(path.c_str()) ? SE_FS_FOLDER_NOT_EMPTY : SE_FS_NO_FOLDER);
    reply.InsertBool("value", false);
    return 200;
  }
  {
    std::lock_guard<std::recursive_mutex> apiLock(ApiMutex());
    // Takes out every equal entry, since the same path is recorded again each time a folder there
    // is removed.
    preservedPaths_.erase(std::remove(preservedPaths_.begin(), preservedPaths_.end(), path),
                          preservedPaths_.end());
  }
  reply.InsertBool("value", true);
  return 200;
}

// Describes a given secret, or makes a new one when the parameter is absent. Nothing is stored and
// no folder is touched, so no core lock is taken.
uint32_t SyncJSApi::ApiSecret(const BencodedDict& params, BencodedDict& reply,
                              SyncApiActionSource) {
  std::shared_ptr<SyncSecret> secret;
  if (params.Find("secret") != nullptr) {
    const std::string text = ParamText(params, "secret");
    // An empty text is an error and not a request for a new secret; otherwise a page that sent an
    // empty field would get a secret the user never typed.
    if (text.empty()) return Refuse(reply, "Invalid 'secret' parameter");
    secret = CreateSyncSecretFromString(text);
  } else {
    secret = CreateSyncSecret(SyncSecret::GenerateNew());
  }
  // One check for both ways: a text that could not be parsed gives null or an invalid secret.
  if (secret == nullptr || !secret->IsValid()) return Refuse(reply, "'Invalid secret key");
  BencEntity* value = reply.InsertDict("value");
  value->InsertInt("secrettype", secret->GetAccessMode());
  value->InsertString("secret", secret->GetSecretWithHost().Text());
  if (secret->GetAccessMode() == SyncSecret::kReadWrite) {
    value->InsertString("readonlysecret", secret->GetReadOnlySecretWithHost());
  }
  return 200;
}

uint32_t SyncJSApi::ApiFolderPref(const BencodedDict& params, BencodedDict& reply,
                                  SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* folder = FindFolderByParam(params, "id");
  if (folder == nullptr) return Refuse(reply, "can't find folder by folderid");
  const TransferSettings& settings = folder->SettingsLevel();
  // A copy of the shared pointer, so the controller lives until the reply is complete.
  const std::shared_ptr<SyncFilesController> controller = folder->filesController;
  SyncFolder* syncFolder = AsSyncFolder(folder);
  const bool writable = IsWritableKey(folder->folderKey);
  BencEntity* value = reply.InsertDict("value");
  // Feature 0x8 overrides the setting: while it is on, relay is shown as off, though the stored
  // value is unchanged.
  value->InsertBool("relay", settings.GetBool(TransferSettings::kFolderDefaultsUseRelay) &&
                                 !IsFeatureEnabled(0x8));
  value->InsertBool("usetracker", settings.GetBool(TransferSettings::kFolderDefaultsUseTracker));
  const DiscoverySettings* discovery = folder->GetDiscoverySettings();
  value->InsertBool("searchlan", discovery != nullptr && discovery->GetSearchLan());
  const KnownHosts* hosts = folder->GetKnownHosts();
  value->InsertBool("usehosts", hosts != nullptr && hosts->IsUsed());
  value->InsertBool("iswritable", writable);
  // Counts any reason, while ApiSetFolderPref lifts only the user's own. A folder can therefore
  // still read as paused after the page has unpaused it; the same goes for "stopped".
  value->InsertBool("paused", folder->folderState->IsPausedBy(FolderState::kAnyReason));
  value->InsertBool("stopped", folder->folderState->IsStoppedBy(FolderState::kAnyReason));
  value->InsertBool("selectivesync", syncFolder != nullptr && syncFolder->IsSelectiveSync());
  // The trash folder's own switch is the one in force. Before it exists the SyncFolder's copy is
  // shown, and for another kind of transfer the answer is false.
  value->InsertBool("deletetotrash", controller != nullptr && controller->trashFolder != nullptr
                                         ? controller->trashFolder->GetUseTrash()
                                         : syncFolder != nullptr && syncFolder->useTrash);
  if (folder->folderKey != nullptr && folder->folderKey->GetSecret() != nullptr) {
    const std::shared_ptr<SyncSecret>& secret = folder->folderKey->GetSecret();
    value->InsertInt("secrettype", secret->GetAccessMode());
    if (writable) value->InsertString("readonlysecret", secret->GetReadOnlySecretWithHost());
  }
  if (!writable && controller != nullptr) {
    // Sent for folders without write access only, so the page can take a missing "override" as not
    // applicable.
    value->InsertInt("override", controller->GetOverwriteChanges());
  }
  return 200;
}

// Changes just the preferences named in the request, one after the other. There is no rollback,
// and a preference that does not apply to this folder is skipped without an error.
uint32_t SyncJSApi::ApiSetFolderPref(const BencodedDict& params, BencodedDict& reply,
                                     SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* folder = FindFolderByParam(params, "id");
  if (folder == nullptr) return Refuse(reply, "can't find folder by folderid");
  const std::shared_ptr<SyncFilesController> controller = folder->filesController;
  SyncFolder* syncFolder = AsSyncFolder(folder);
  // Tells a preference left out, which must stay as it is, from one sent as off.
  const auto present = [&params](const char* key) { return params.Find(key) != nullptr; };
  if (present("relay")) {
    SetFolderSwitch(*folder, TransferSettings::kFolderDefaultsUseRelay,
                    JSApiBoolParam(params, "relay"));
  }
  if (present("usetracker")) {
    SetFolderSwitch(*folder, TransferSettings::kFolderDefaultsUseTracker,
                    JSApiBoolParam(params, "usetracker"));
  }
  if (present("searchlan")) {
    if (DiscoverySettings* discovery = folder->GetDiscoverySettings(); discovery != nullptr) {
      discovery->SetSearchLan(JSApiBoolParam(params, "searchlan"));
    }
  }
  if (present("usehosts")) folder->SetKnownHostsUsed(JSApiBoolParam(params, "usehosts"));
  if (present("override") && controller != nullptr) {
    // A text that does not begin with a number becomes 0 here.
    controller->SetOverwriteChanges(std::atoi(ParamText(params, "override").c_str()));
  }
  if (present("stopped")) {
    if (JSApiBoolParam(params, "stopped")) {
      // Sets or lifts the user's reason alone, so a stop made for another reason survives a start
      // from the page. Pausing below works the same way.
      folder->Stop(FolderState::kStoppedByUser, false, false);
    } else {
      folder->Start(FolderState::kStoppedByUser, false);
    }
  }
  if (present("paused")) {
    if (JSApiBoolParam(params, "paused")) {
      folder->Pause(FolderState::kPausedByUser, "");
    } else {
      folder->Unpause(FolderState::kPausedByUser, "");
    }
  }
  if (present("deletetotrash")) {
    const bool on = JSApiBoolParam(params, "deletetotrash");
    // Both copies are written to keep them equal: ApiFolderPref reads the trash folder's once
    // there is one and the SyncFolder's before that.
    if (syncFolder != nullptr) syncFolder->useTrash = on;
    if (controller != nullptr && controller->trashFolder != nullptr) {
      controller->trashFolder->SetUseTrash(on);
    }
  }
  // A one-time command and not a preference, ignored unless the folder is in selective sync and
  // has a controller. The cleaning is queued, so the reply does not mean it is done.
  if (JSApiBoolParam(params, "clearfoldercontents") && syncFolder != nullptr &&
      syncFolder->IsSelectiveSync() && controller != nullptr) {
    LogMessage(LogCategory::kCore, "Clearing folder contents for selective sync folder '%s'.",
               folder->GetPath().c_str());
    controller->QueueCleanDownloadedFiles();
  }
  return 200;
}

uint32_t SyncJSApi::ApiKnownHosts(const BencodedDict& params, BencodedDict& reply,
                                  SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* folder = FindTransferForRequest(params);
  if (folder == nullptr) return Refuse(reply, "can't find folder by folderid");
  // Inserted before the hosts are looked up, so a folder without any gives an empty list and not a
  // missing one.
  BencodedList& list = reply.InsertList("value")->AsList();
  if (const KnownHosts* hosts = folder->GetKnownHosts(); hosts != nullptr) {
    int32_t index = 0;
    for (const std::unique_ptr<KnownHosts::Host>& host : hosts->GetHosts()) {
      BencodedDict& item = *list.AppendDict();
      // Host and port are joined in one text: "nas" with port 3000 gives "nas:3000". The index
      // counts from 0 in list order.
      item.InsertString("peer", host->GetHost() + ":" + std::to_string(host->GetPort()));
      item.InsertInt("index", index++);
    }
  }
  return 200;
}

uint32_t SyncJSApi::ApiSetKnownHosts(const BencodedDict& params, BencodedDict& reply,
                                     SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* folder = FindTransferForRequest(params);
  if (folder == nullptr) return Refuse(reply, "'folderid', 'hosts' parameters are required");
  if (folder->settings != nullptr) {
    // The host list is handed over as one text under a single key. A missing "hosts" parameter is
    // passed as an empty text.
    folder->settings->SetValueFromText(TransferSettings::kFolderDefaultsKnownHosts,
                                       ParamText(params, "hosts").c_str());
  }
  return 200;
}

uint32_t SyncJSApi::ApiUpdatePath(const BencodedDict& params, BencodedDict& reply,
                                  SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  // Another kind of transfer gives null here and is refused like an unknown id.
  SyncFolder* folder = AsSyncFolder(FindFolderByParam(params, "folderid"));
  if (folder == nullptr) return Refuse(reply, "can't find folder by folderid");
  if (params.Find("newpath") == nullptr) return Refuse(reply, "'newpath' parameter is required");
  const ErrorInfo error = folder->SetFolderPath(TrimWhitespace(ParamText(params, "newpath")),
                                                JSApiBoolParam(params, "force"));
  // The code is sent on success and failure alike, with status 200, so the page must read "value"
  // to know whether the folder moved.
  reply.InsertInt64("value", static_cast<int64_t>(error.sync_error));
  return 200;
}

// Lists the files still to be exchanged with one peer, as "down" and "up" entries, and counts them
// all.
uint32_t SyncJSApi::ApiQueue(const BencodedDict& params, BencodedDict& reply, SyncApiActionSource) {
  uint64_t max = 50;
  // Checked before the core lock is taken. Without "max" the limit is 50; 0 is refused like a text
  // that is no number.
  if (params.Find("max") != nullptr &&
      (ParseUInt64(ParamText(params, "max").c_str(), &max) != kParseNumberOk || max == 0)) {
    return Refuse(reply, "'max' must be a positive number");
  }
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  uint64_t id = 0;
  ParseUInt64(ParamText(params, "id").c_str(), &id);
  BaseTransfer* folder = manager != nullptr ? manager->GetTransferById(id) : nullptr;
  if (folder == nullptr) return Refuse(reply, "can't find folder by folderid");
  // A reference to the folder's own entry, good only while the core lock keeps the peer in place.
  const std::shared_ptr<SyncPeer>& peer =
      folder->FindPeer(PeerID::FromString(ParamText(params, "peer")));
  if (peer == nullptr) return Refuse(reply, "can't find peer by peer_id");
  const std::shared_ptr<SyncFilesController> controller = folder->filesController;
  if (controller == nullptr) return Refuse(reply, "folder is incorrect");
  BencEntity* value = reply.InsertDict("value");
  BencodedList& files = value->InsertList("files")->AsList();
  uint64_t count = 0;
  FilesAvailability* availability = peer->GetAvailability();
  const auto add = [&](const char* action, const SyncFileEntry& entry) {
    // Counting goes on past the limit while adding stops: with a max of 50 and 70 entries, 50 are
    // listed and totalfiles says 70.
    if (++count > max) return;
    BencodedDict& item = *files.AppendDict();
    item.InsertString("action", action);
    item.InsertString("file", entry.GetRelativePath());
    item.InsertInt64("size", static_cast<int64_t>(entry.GetSize()));
  };
  SyncFileEntry::d_iterator walk(controller->GetRootEntry(),
                                 &SyncFileEntry::IteratorSyncableFilter::Instance());
  for (; SyncFileEntry* entry = walk.Current(); walk.Next()) {
    // Without availability data nothing is known of the peer's pieces, so the list stays empty and
    // the total is 0. Files this share should not download are left out in both directions.
    if (availability == nullptr || !entry->ShouldDownload(controller->GetShare())) continue;
    // The two tests are independent: a file with pieces missing on both sides is listed twice and
    // counts as 2 in totalfiles.
    if (availability->CountDownloadablePieces(*entry, false, false) != 0) add("down", *entry);
    if (availability->CountPiecesPeerLacks(*entry) != 0) add("up", *entry);
  }
  value->InsertInt64("totalfiles", static_cast<int64_t>(count));
  return 200;
}

uint32_t SyncJSApi::ApiGetArchiveFilePath(const BencodedDict& params, BencodedDict& reply,
                                          SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* folder = FindFolderByParam(params, "folderid");
  if (folder == nullptr) return Refuse(reply, "can't find folder by folderid");
  if (params.Find("hash") == nullptr) return Refuse(reply, "'hash' value is invalid");
  ByteVector hash;
  // A negative result marks text that is not valid Base64.
  if (DecodeBase64Append(ParamText(params, "hash"), hash) < 0) {
    return Refuse(reply, "invalid hash is specified");
  }
  std::string path;
  const std::shared_ptr<SyncFilesController> controller = folder->filesController;
  if (controller != nullptr && controller->trashFolder != nullptr) {
    // Without a controller or trash folder the path stays empty and the status is still 200, so
    // the page must check for an empty value.
    path = controller->trashFolder->FindArchivedVersion(SyncTrashFolderKey(hash)).path;
  }
  reply.InsertString("value", path);
  return 200;
}

// Selects or unselects one path of a selective sync folder, or removes it from the peers too when
// removefromall is set.
uint32_t SyncJSApi::ApiSetFileMode(const BencodedDict& params, BencodedDict& reply,
                                   SyncApiActionSource) {
  const std::string idText = ParamText(params, "folderid");
  uint64_t id = 0;
  // A malformed id is refused here; a missing one goes on as 0 and is left to the lookup.
  if (!idText.empty() && ParseUInt64(idText.c_str(), &id) != kParseNumberOk) {
    return Refuse(reply, "'folderid' parameter must be a number");
  }
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  size_t index = 0;
  SyncFolder* folder =
      AsSyncFolder(manager != nullptr ? manager->FindTransferPosition(id, &index) : nullptr);
  if (folder == nullptr) return Refuse(reply, "No folder with such id");
  if (!folder->IsSelectiveSync()) return Refuse(reply, "The folder is not in selective sync mode");
  const std::shared_ptr<SyncFilesController> controller = folder->filesController;
  if (controller == nullptr || controller->strategy == nullptr) return 200;
  SyncFileEntryTree& tree = controller->GetTree();
  SyncFileEntry* entry = tree.FindEntryByPath(&tree.GetRoot(), ParamText(params, "path"));
  // An unknown path is answered like a request with nothing to do, with 200 and no error.
  if (entry == nullptr) return 200;
  const bool fromAll = JSApiBoolParam(params, "removefromall");
  const bool selected = JSApiBoolParam(params, "selected");
  // A file already in the wanted state needs no work. A folder always goes on, since the files
  // below it may differ from it, and so does a removal from all peers, which is more than a change
  // of selection.
  if (!fromAll && entry->GetType() != SyncFileEntry::kTypeFolder &&
      selected == entry->IsSelectedForDownload()) {
    return 200;
  }
  // Tested first, so a request with both selected and removefromall set selects the path and
  // removes nothing.
  if (selected) {
    controller->strategy->SelectForDownload(entry, true);
    return 200;
  }
  // A read-only folder cannot remove anything from its peers: its strategy
  // treats such a request as an internal fault.
  if (fromAll && controller->strategy->IsReadOnly()) return Refuse(reply, "folder is read-only");
  controller->strategy->QueueRemovePath(entry, fromAll);
  return 200;
}

uint32_t SyncJSApi::ApiRemovePeer(const BencodedDict& params, BencodedDict& reply,
                                  SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* folder = FindTransferForRequest(params);
  if (folder == nullptr) return Refuse(reply, "can't find transfer by id");
  if (params.Find("peerid") == nullptr) return Refuse(reply, "peerid is needed");
  // A separate copy of the id, so RemovePeer does not depend on the peer reference, which may no
  // longer be valid once the entry is gone.
  const PeerID id = PeerID::FromString(ParamText(params, "peerid"));
  const std::shared_ptr<SyncPeer>& peer = folder->FindPeer(id);
  if (peer == nullptr) return Refuse(reply, "peer not found");
  // Only an offline peer can be taken off the list; a connected one is refused and stays.
  if (peer->IsOnline()) return Refuse(reply, "peer is online");
  folder->RemovePeer(id);
  return 200;
}

uint32_t SyncJSApi::ApiRescanFolder(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* folder = FindFolderByParam(params, "id");
  if (folder == nullptr) return Refuse(reply, "Can't find folder by id");
  // A folder without a controller has nothing to scan, and the answer is still 200.
  if (const std::shared_ptr<SyncFilesController> controller = folder->filesController;
      controller != nullptr) {
    controller->ForceScan(std::string(), "Manually initiated from Agent");
  }
  return 200;
}

uint32_t SyncJSApi::ApiGetPeersStat(const BencodedDict&, BencodedDict& reply, SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return Refuse(reply, "Core is not initialized yet");
  // An offline peer stays listed this long after it was last seen.
  constexpr int64_t kOfflineShownSeconds = 30;
  // Read once, so every peer in the reply is measured against the same moment.
  const int64_t now = CachedWallClockSeconds();
  BencodedList& list = reply.InsertList("value")->AsList();
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    // A folder that is going away, paused or stopped contributes no peers, whatever their state.
    if (transfer->IsDeletePending() || transfer->folderState->IsPausedBy(FolderState::kAnyReason) ||
        transfer->folderState->IsStoppedBy(FolderState::kAnyReason)) {
      continue;
    }
    const std::shared_ptr<const BaseTransfer::PeerList> peers = transfer->GetPeers();
    if (peers == nullptr) continue;
    for (const std::shared_ptr<SyncPeer>& peer : *peers) {
      if (peer == nullptr) continue;
      const SyncPeer::Stats& stats = peer->GetStats();
      const bool online = peer->IsOnline();
      // An online peer is listed once it has sent statistics. An offline one needs bytes left in
      // either direction and a recent sighting: last seen at 100, it is listed while now is at
      // most 130 and gone at 131.
      const bool listed = online ? stats.lastStatTime != 0
                                 : peer->GetLastSeen() + kOfflineShownSeconds >= now &&
                                       (stats.bytesToDownload != 0 || stats.bytesToUpload != 0);
      if (!listed) continue;
      BencodedDict& item = *list.AppendDict();
      item.InsertString("name", peer->GetName());
      item.InsertString("id", peer->GetPeerID().ToBase32());
      // Either proxy transport makes the connection count as relayed.
      item.InsertBool("direct", peer->GetTransport() != TRANSPORT::PROXY &&
                                    peer->GetTransport() != TRANSPORT::PROXY_UTP3);
      item.InsertBool("online", online);
      item.InsertString("transfer_id", std::to_string(transfer->transferId));
      item.InsertInt("connection_type", 0);
      item.InsertInt("ping", online ? 0 : -1);
      item.InsertInt("loss_rate", -1);
      BencEntity* speed = item.InsertDict("speed");
      // An offline peer is given 0 instead of the rate its meter may still hold from before the
      // connection ended.
      speed->InsertInt64("down",
                         online ? static_cast<int64_t>(peer->GetRateMeter().GetRateA()) : 0);
      speed->InsertInt64("up", online ? static_cast<int64_t>(peer->GetRateMeter().GetRateB()) : 0);
    }
  }
  return 200;
}

// The APIv1 methods that look inside one folder or job and poke at it:
// pieces, scans, job activity, shared locks, warnings, a broken file-system
// bridge, and the recorder of download-priority events.
#include <ctime>
#include <memory>
#include <string>

#include "api/ListenerList.h"
#include "api/desktop/PeersListener.h"
#include "api/desktop/SyncApi.h"
#include "api/desktop/SyncApiDescriptions.h"
#include "api/desktop/SyncApiLocator.h"
#include "core/FolderState.h"
#include "fs/ScanHistoryRecord.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/ParseUtil.h"
#include "util/TimeBase.h"

namespace SyncApi {
namespace {

std::string InspectText(const BencEntity* params, const char* key) {
  const BencEntity* value = params->Find(key);
  return value != nullptr && value->IsString() ? value->GetString() : std::string();
}

// The recorder: on while its listener is in the core's list. Core thread.
struct PriorityRecorder {
  bool enabled = false;
  std::shared_ptr<BencEntity> events = std::make_shared<BencEntity>(BENC_DICT);
  std::unique_ptr<PeersListener> listener;
};

PriorityRecorder& Recorder() {
  static PriorityRecorder* recorder = new PriorityRecorder();
  return *recorder;
}

}  // namespace

int32_t GetFiles(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  const std::shared_ptr<SyncFilesController> controller = transfer->filesController;
  if (controller == nullptr) return kInvalidParameter;
  SyncFileEntryTree& tree = controller->GetTree();
  const SyncFileEntry* entry = tree.FindEntryByPath(&tree.GetRoot(), InspectText(params, "path"));
  // list_children as atoi reads it, on when absent.
  const bool listChildren =
      params->Find("list_children") == nullptr || FlagParam(params, "list_children");
  if (!listChildren) {
    BencEntity description(BENC_DICT);
    if (entry != nullptr) DescribeFileEntry(*entry, description.AsDict(), *transfer);
    reply = description.ToJson();
    return kSuccess;
  }
  BencEntity list(BENC_LIST);
  if (entry != nullptr && entry != &tree.GetRoot() && !entry->IsFolder()) {
    BencEntity description(BENC_DICT);
    DescribeFileEntry(*entry, description.AsDict(), *transfer);
    list.AsList().Append(std::move(description));
  } else if (entry != nullptr) {
    const FileEntryArray& children = entry->GetChildren();
    for (uint32_t i = 0; i < children.Size(); ++i) {
      const SyncFileEntry* child = children.At(i);
      if (child == nullptr) continue;
      BencEntity description(BENC_DICT);
      DescribeFileEntry(*child, description.AsDict(), *transfer);
      list.AsList().Append(std::move(description));
    }
  }
  reply = list.ToJson();
  return kSuccess;
}

int32_t GetBaseTransferInfo(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  BencEntity description(BENC_DICT);
  DescribeTransfer(*transfer, description.AsDict());
  reply = description.ToJson();
  return kSuccess;
}

int32_t GetFilePieces(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  const std::shared_ptr<SyncFilesController> controller = transfer->filesController;
  if (controller == nullptr) return kInvalidParameter;
  SyncFileEntryTree& tree = controller->GetTree();
  const SyncFileEntry* entry = tree.FindEntryByPath(&tree.GetRoot(), InspectText(params, "path"));
  BencEntity list(BENC_LIST);
  const std::shared_ptr<ShareContext>& share = transfer->GetShareContext();
  if (entry != nullptr && entry->GetType() == SyncFileEntry::kTypeFile && entry->GetSize() != 0 &&
      entry->GetHavePieces() != 0 && share != nullptr) {
    const bool whole = entry->HasAllPieces();
    for (uint32_t piece = 0; piece < entry->GetTotalPieces(); ++piece) {
      if (whole || entry->HasPiece(piece, *share)) {
        BencEntity index;
        index.SetInt64(piece);
        list.AsList().Append(std::move(index));
      }
    }
  }
  reply = list.ToJson();
  return kSuccess;
}

int32_t GetTransferScans(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  BencEntity answer(BENC_DICT);
  const std::shared_ptr<SyncFilesController> controller = transfer->filesController;
  if (controller == nullptr) {
    answer.InsertInt64("error", static_cast<int64_t>(SE_INVALID_PARAMETER_VALUE));
    reply = answer.ToJson();
    return kSuccess;
  }
  answer.InsertInt("error", 0);
  BencEntity* scans = answer.InsertList("scans");
  const int64_t now = static_cast<int64_t>(GetMonotonicMilliseconds64() / 1000);
  for (const ScanHistoryRecord& scan : controller->GetScanHistory()) {
    BencEntity item(BENC_DICT);
    scan.WriteTo(item.AsDict(), controller->GetTreeRootPath(), now);
    scans->AsList().Append(std::move(item));
  }
  reply = answer.ToJson();
  return kSuccess;
}

int32_t GetTransferActivities(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  const std::shared_ptr<JobActivityMonitor>& monitor = transfer->GetJobActivityMonitor();
  reply = monitor != nullptr ? monitor->GetApiReport().ToJson() : "{}";
  return kSuccess;
}

int32_t GetServerSharedLocks(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  const std::shared_ptr<SharedLocksServer> server = transfer->GetSharedLocksServer();
  if (server == nullptr) return kInvalidParameter;
  BencEntity answer(BENC_DICT);
  answer.InsertInt64("curTicks", static_cast<int64_t>(GetMonotonicMilliseconds64()));
  answer.InsertInt64("curTime", static_cast<int64_t>(time(nullptr)));
  server->DumpLocks(answer.AsDict());
  answer.InsertInt("error", 0);
  reply = answer.ToJson();
  return kSuccess;
}

int32_t IgnoreWarning(const BencEntity* params, std::string& reply) {
  if (params->Find("warning_id") == nullptr) return kMissingParameter;
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  const std::string text = InspectText(params, "warning_id");
  uint64_t id = 0;
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos || text[first] < '0' || text[first] > '9' ||
      ParseUInt64(text.c_str(), &id) != kParseNumberOk || id == 0) {
    return kInvalidParameter;
  }
  transfer->folderState->IgnoreWarning(id);
  reply = R"({"error":0})";
  return kSuccess;
}

int32_t BreakFsAccess(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  if (const std::shared_ptr<SyncFilesController> controller = transfer->filesController) {
    controller->BreakFSAccess();
  }
  reply = "{}";
  return kSuccess;
}

int32_t GetDownloadPriorityEvents(const BencEntity* params, std::string& reply) {
  const BencEntity* given = params->Find("download_priority_events_listener");
  if (given == nullptr) return kMissingParameter;
  PriorityRecorder& recorder = Recorder();
  auto& core = ListenerList<SyncCoreListener*>::Core();
  if (given->IsString() && given->GetString() == "True") {
    if (!recorder.enabled) {
      recorder.listener = std::make_unique<PeersListener>(recorder.events);
      core.Add(Listener<SyncCoreListener*>(recorder.listener.get(), "peers-listener"));
      recorder.enabled = true;
    }
  } else if (recorder.enabled) {
    core.Remove(recorder.listener.get());
    core.Compact();
    // Every logger gives its finder back its listener before it goes.
    recorder.listener.reset();
    recorder.events = std::make_shared<BencEntity>(BENC_DICT);
    recorder.enabled = false;
  }
  recorder.events->Replace("listener_enabled", [&] {
    BencEntity flag;
    flag.SetBool(recorder.enabled);
    return flag;
  }());
  reply = recorder.events->ToJson();
  return kSuccess;
}

}  // namespace SyncApi

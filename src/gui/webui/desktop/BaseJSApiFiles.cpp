// The web UI's directory listing of a folder's tree ("getfileslist").
#include <cstdio>
#include <string>

#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/BaseJSApi.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/ParseUtil.h"

uint32_t BaseJSApi::ApiGetFilesList(const BencodedDict& params, BencodedDict& reply,
                                    SyncApiActionSource) {
  const std::string* folderId = JSApiTextParam(params, "folderid");
  uint64_t id = 0;
  if (folderId != nullptr && !folderId->empty() &&
      ParseUInt64(folderId->c_str(), &id) != kParseNumberOk) {
    return Refuse(reply, "'folderid' parameter must be a number");
  }
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  SyncManager* manager = SyncManager::Instance();
  BaseTransfer* folder = manager != nullptr ? manager->FindTransferPosition(id, nullptr) : nullptr;
  if (folder == nullptr) return Refuse(reply, "No folder with such id");
  SyncFilesController* controller = folder->filesController.get();
  const std::string* path = JSApiTextParam(params, "path");
  SyncFileEntry* entry = nullptr;
  if (controller != nullptr) {
    SyncFileEntryTree& tree = controller->GetTree();
    entry =
        tree.FindEntryByPath(controller->GetRootEntry(), path != nullptr ? *path : std::string());
  }
  if (entry == nullptr) return Refuse(reply, "Node for specified path does not exist");

  const std::string* requestId = JSApiTextParam(params, "requestid");
  BencodedDict& value = reply.InsertDict("value")->AsDict();
  value.InsertString("requestid", requestId != nullptr ? *requestId : std::string());
  const FileEntryArray* children = entry->GetChildrenArray();
  const uint32_t count = children != nullptr ? children->Size() : 0;
  value.InsertInt64("totalsize", count);
  BencodedList& files = value.InsertList("files")->AsList();
  for (uint32_t index = 0; index < count; ++index) {
    const SyncFileEntry* child = children->At(index);
    if (child == nullptr || !child->IsCreated(true)) continue;
    BencodedDict& file = *files.AppendDict();
    file.InsertString("name", std::string(child->GetNameView()));
    const uint32_t type = child->GetType();
    file.InsertInt("type", static_cast<int32_t>(type));
    file.InsertBool("selectedfordownload", child->IsSelectedForDownload());
    file.InsertInt64("size", static_cast<int64_t>(child->GetSize()));
    file.InsertInt64("id", static_cast<int64_t>(child->GetInode()));
    if ((type & ~4u) == 1 && child->GetSize() != 0) {
      const float total = static_cast<float>(child->GetTotalPieces());
      const float share = total > 0 ? static_cast<float>(child->GetHavePieces()) / total : 0.0f;
      char progress[32];
      std::snprintf(progress, sizeof(progress), "%.2f", static_cast<double>(share));
      file.InsertString("progress", progress);
    }
  }
  return 200;
}

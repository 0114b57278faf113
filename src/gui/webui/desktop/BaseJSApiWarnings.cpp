// The actions on a folder's warnings: the list, one warning, ignoring one,
// and the invalidated-files warning's tree, its ignored paths and fix.
#include <string>

#include "core/CoreLock.h"
#include "core/FolderState.h"
#include "core/SyncError.h"
#include "fs/SyncFilesController.h"
#include "fs/util/PathVector.h"
#include "gui/webui/JSApiHelpers.h"
#include "gui/webui/desktop/BaseJSApi.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/NumberText.h"
#include "util/ParseUtil.h"

namespace {

// "maxSize": optional, 0 when missing; false when it is no whole number.
bool ReadMaxSize(const BencodedDict& params, uint64_t& maxSize) {
  maxSize = 0;
  const std::string* text = JSApiTextParam(params, "maxSize");
  return text == nullptr || ParseUInt64(text->c_str(), &maxSize) == kParseNumberOk;
}

// "warning_id": required; the refusal's text when it is missing or no
// whole number, else null.
const char* ReadWarningId(const BencodedDict& params, uint64_t& id) {
  id = 0;
  const std::string* text = JSApiTextParam(params, "warning_id");
  if (text == nullptr) return "warning id is not specified";
  if (ParseUInt64(text->c_str(), &id) != kParseNumberOk) {
    return "'warning_id' parameter value is invalid";
  }
  return nullptr;
}

}  // namespace

uint32_t BaseJSApi::ApiGetWarnings(const BencodedDict& params, BencodedDict& reply,
                                   SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* transfer = FindTransferForRequest(params);
  if (transfer == nullptr) return Refuse(reply, "can't find transfer by id");
  uint64_t maxSize = 0;
  if (!ReadMaxSize(params, maxSize)) return Refuse(reply, "'maxSize' parameter value is invalid");
  transfer->folderState->SerializeWarnings(reply.InsertList("value")->AsList(),
                                           JSApiBoolParam(params, "all"),
                                           JSApiBoolParam(params, "full"), maxSize);
  return 200;
}

uint32_t BaseJSApi::ApiGetWarningInfo(const BencodedDict& params, BencodedDict& reply,
                                      SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* transfer = FindTransferForRequest(params);
  if (transfer == nullptr) return Refuse(reply, "can't find transfer by id");
  uint64_t id = 0;
  if (const char* refusal = ReadWarningId(params, id)) return Refuse(reply, refusal);
  uint64_t maxSize = 0;
  if (!ReadMaxSize(params, maxSize)) return Refuse(reply, "'maxSize' parameter value is invalid");
  BencodedDict& value = reply.InsertDict("value")->AsDict();
  transfer->folderState->SerializeWarning(value, id, true, maxSize);
  if (value.AsEntity().GetMapUnchecked().empty()) {
    value.InsertInt64("error", static_cast<int64_t>(SE_NO_WARNING));
    return Refuse(reply, "no warning with specified id");
  }
  return 200;
}

uint32_t BaseJSApi::ApiIgnoreWarning(const BencodedDict& params, BencodedDict& reply,
                                     SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* transfer = FindTransferForRequest(params);
  if (transfer == nullptr) return Refuse(reply, "can't find transfer by id");
  uint64_t id = 0;
  if (const char* refusal = ReadWarningId(params, id)) return Refuse(reply, refusal);
  transfer->folderState->IgnoreWarning(id);
  return 200;
}

uint32_t BaseJSApi::ApiIgnoreInvalidatedFiles(const BencodedDict& params, BencodedDict& reply,
                                              SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* transfer = FindTransferForRequest(params);
  if (transfer == nullptr) return Refuse(reply, "can't find transfer by id");
  uint64_t id = 0;
  if (const char* refusal = ReadWarningId(params, id)) return Refuse(reply, refusal);
  const std::string* path = JSApiTextParam(params, "path");
  if (!transfer->folderState->IgnoreInvalidatedFilesPath(id,
                                                         path != nullptr ? *path : std::string())) {
    return Refuse(reply, "failed to ignore path. invalid parameters");
  }
  return 200;
}

uint32_t BaseJSApi::ApiGetInvalidatedFilesWarningTree(const BencodedDict& params,
                                                      BencodedDict& reply, SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* transfer = FindTransferForRequest(params);
  if (transfer == nullptr) return Refuse(reply, "can't find transfer by id");
  uint64_t id = 0;
  if (const char* refusal = ReadWarningId(params, id)) return Refuse(reply, refusal);
  const std::string* path = JSApiTextParam(params, "path");
  const std::string* start = JSApiTextParam(params, "start_idx");
  const std::string* count = JSApiTextParam(params, "max_items");
  BencodedDict& value = reply.InsertDict("value")->AsDict();
  if (!transfer->folderState->GetInvalidatedFilesTree(
          value, id, JSApiBoolParam(params, "full_tree"), path != nullptr ? *path : std::string(),
          start != nullptr ? ParseDecimalUInt64(*start) : 0,
          count != nullptr ? ParseDecimalUInt64(*count) : 0)) {
    return Refuse(reply, "serialization failed");
  }
  return 200;
}

uint32_t BaseJSApi::ApiFixInvalidatedFiles(const BencodedDict& params, BencodedDict& reply,
                                           SyncApiActionSource) {
  ScopedCoreLock lock;
  if (RefuseWhenShuttingDown(reply)) return 500;
  BaseTransfer* transfer = FindTransferForRequest(params);
  if (transfer == nullptr) return Refuse(reply, "can't find transfer by id");
  SyncFilesController* controller = transfer->filesController.get();
  if (controller == nullptr) return Refuse(reply, "no files controller");
  const std::string* path = JSApiTextParam(params, "path");
  const PathVector vector =
      PathVector::FromString(path != nullptr ? *path : std::string(), controller->GetSeparator());
  if (!controller->FixInvalidatedFiles(vector)) {
    return Refuse(reply, "path doesn't contain invalidated files");
  }
  return 200;
}

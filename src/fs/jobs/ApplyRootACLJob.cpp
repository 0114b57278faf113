#include "fs/jobs/ApplyRootACLJob.h"

#include <sys/stat.h>

#include <memory>

#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/StringSerializable.h"

ErrorInfo ApplyRootACLJob::WriteRootAclFile(SyncFilesController& controller, const AclMap& acls) {
  ErrorInfo result;
  if (controller.GetFolderRootPath().empty() || controller.GetShare().bridge == nullptr) {
    return result;
  }
  const uint32_t posixMode = controller.GetPosixAclMode();
  BencEntity root(BENC_DICT);
  BencodedList& list = root.AsDict().Insert("acls", BencEntity(BENC_LIST))->AsList();
  for (const auto& [kind, acl] : acls) {
    if (acl == nullptr || acl->CanApply(posixMode)) continue;
    list.Append(acl->GetDict());
  }
  const ByteVector bytes = Bencoding::Serialize(root);
  const std::string path = controller.MakePrefsFolderPath("root_acl_entry");
  const std::shared_ptr<SyncHandle> handle =
      controller.GetShare().bridge->CreateHandle(path, SyncHandle::kTypeFile);
  // Whatever stands at the path goes first (a link is removed, never
  // followed), and the file is made anew, so no planted link can redirect
  // the write.
  ErrorInfo removal;
  if (handle != nullptr && !handle->Delete(false, &removal) && !removal.IsFileNotFound()) {
    result = removal;
    LogDebug(LogCategory::kFiles, "FC[%R]: can't write root acl \"%s\" file: %O",
             &controller.GetShare().logTag, path.c_str(), Obj(result));
    return result;
  }
  if (handle == nullptr || !handle->Open(6)) {
    if (handle != nullptr) result = handle->GetLastError();
    LogDebug(LogCategory::kFiles, "FC[%R]: can't write root acl \"%s\" file: %O",
             &controller.GetShare().logTag, path.c_str(), Obj(result));
    return result;
  }
  const uint32_t written = handle->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  handle->Close();
  if (written != bytes.size()) {
    result = handle->GetLastError();
    LogDebug(
        LogCategory::kFiles, "FC[%R]: can't write root acl \"%s\" file: %z of %z bytes written",
        &controller.GetShare().logTag, path.c_str(), static_cast<size_t>(written), bytes.size());
    return result;
  }
  // Its reader takes it only when nobody else may write it.
  if (controller.GetShare().bridge->IsLocalStorage()) chmod(path.c_str(), 0600);
  return result;
}

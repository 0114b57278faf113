// The files controller's side of the maintenance jobs around its scans: the
// temporary files of the preferences folder, download files, the streams
// read from disk and the root's ACLs.

#include <cerrno>
#include <memory>

#include "core/ErrorInfo.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/CleanTempFilesJob.h"
#include "fs/jobs/ScanRootACLJob.h"
#include "fs/util/Handle.h"

void SyncFilesController::QueueCleanTempFiles(bool validateWithTree) {
  QueueJob(15, std::make_unique<CleanTempFilesJob>(*this, validateWithTree), QueueJobParams());
}

void SyncFilesController::ApplyStreams(SyncFileEntry* entry, const SyncFileInfo& info,
                                       const ScanContext& context) {
  if (entry != nullptr) ProcessAlternateStreams(entry, info, context);
}

void SyncFilesController::QueueRootAclScan(const std::string& path, const ScanContext& context) {
  QueueJob(15, std::make_unique<ScanRootACLJob>(*this, context, path), QueueJobParams());
}

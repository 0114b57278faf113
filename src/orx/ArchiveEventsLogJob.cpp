/*
 * Execute gathers the files, zips them and records each success in archived_; Complete then
 * reports from that list and lets the waiting archives go. The two share the request, so Execute
 * has to be finished before Complete runs.
 */
#include "orx/ArchiveEventsLogJob.h"

#include <utility>

#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "orx/WriteEventsJob.h"
#include "util/FormatArgs.h"
#include "util/ZipWriter.h"

bool ArchiveEventsLogJob::Execute() {
  TransferEventsArchiveContext& request = *request_;
  // Read once, so all files of the job carry the same time in their names.
  const int64_t now = request.services->now();
  if (!request.folder.empty()) {
    if (!request.paths.empty()) ASSERT_FAILED();
    for (const std::string& name :
         OsFile::ListNamesMatching(request.folder.c_str(), request.pattern.c_str())) {
      // Only this job's own files: "12" never takes "123"'s.
      if (name.compare(0, request.filePrefix.size(), request.filePrefix) != 0) continue;
      if (name == request.excludedName) continue;
      // An empty result means there is no moved file to archive, so the name is passed over.
      const std::string moved = MoveToRotatedName(request.folder + "/" + name, now);
      if (!moved.empty()) request.paths.push_back(moved);
    }
  }
  for (const std::string& path : request.paths) {
    std::string archive;
    FormatString(archive, "%s.%Lu.zip", path.c_str(), static_cast<unsigned long long>(now));
    LogDebug(LogCategory::kCore, "TransferEventHandler: Archiving \"%s\" to \"%s\"", path.c_str(),
             archive.c_str());
    // The text is deleted only after its zip succeeded; a failure leaves it in place and the job
    // goes on.
    if (!ZipFileToFile(path, archive)) continue;
    archived_.push_back(archive);
    OsFile::DeleteFile(path.c_str());
  }
  return true;
}

bool ArchiveEventsLogJob::Complete() {
  TransferEventsArchiveContext& request = *request_;
  request.finished = true;
  if (request.alwaysReport || request.services->transferExists(request.transferId)) {
    for (const std::string& path : archived_) {
      if (OsFile::Exists(path.c_str())) request.services->reportArchived(request.jobId, path);
    }
  }
  // Runs whether or not anything was reported, so waiting archives don't depend on the transfer
  // still existing.
  ReleaseWaitingArchives(request.waiting);
  return true;
}

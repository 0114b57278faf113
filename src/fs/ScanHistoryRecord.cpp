/*
 * Copies scan records and turns them into bencoded dictionaries and back. Writing lets the status
 * decide which keys appear, and reading gives defaults to the absent ones, so a short record loads
 * like a full one. Root paths are shortened and rebuilt against the caller's base. startTick,
 * queuePriority and hasQueuePriority are copied between records in memory but never stored.
 */
#include "fs/ScanHistoryRecord.h"

#include "util/BencEntity.h"
#include "util/PathRelation.h"
#include "util/PathUtil.h"
#include "util/Random.h"
#include "util/posix/PosixUtil.h"

ScanHistoryRecord::ScanHistoryRecord() {
  RandomBytes(&id, sizeof(id));
}

// The copy takes the other record's id as well, so both stand for the same scan; no fresh random
// id is drawn.
ScanHistoryRecord::ScanHistoryRecord(const ScanHistoryRecord& other) {
  *this = other;
}

// Written by hand because std::atomic cannot be copied. A new field has to be added here too, or
// copies silently keep its default.
ScanHistoryRecord& ScanHistoryRecord::operator=(const ScanHistoryRecord& other) {
  if (this == &other) return *this;
  root = other.root;
  reason = other.reason;
  abortReason = other.abortReason;
  user = other.user;
  periodic = other.periodic;
  hot = other.hot;
  status.store(other.status.load());
  startTime = other.startTime;
  startTick = other.startTick;
  duration = other.duration;
  files = other.files;
  ignoredFiles = other.ignoredFiles;
  folders = other.folders;
  ignoredFolders = other.ignoredFolders;
  failedFolders = other.failedFolders;
  streams = other.streams;
  size = other.size;
  ignoredSize = other.ignoredSize;
  sizeIndexed = other.sizeIndexed;
  id = other.id;
  queuePriority = other.queuePriority;
  hasQueuePriority = other.hasQueuePriority;
  return *this;
}

void ScanHistoryRecord::WriteTo(BencodedDict& dict, const std::string& base,
                                int64_t nowTick) const {
  // Loaded once, so the stored status and the choice of counters below agree even if another
  // thread changes it meanwhile.
  const int32_t state = GetStatus();
  dict.InsertString("reason", reason);
  dict.InsertString("abort_reason", abortReason);
  dict.InsertInt("id", id);
  dict.InsertBool("user", user);
  dict.InsertInt("status", state);
  dict.InsertBool("periodic", periodic);
  dict.InsertBool("hot", hot);
  dict.InsertInt64("start_time", startTime);
  // Counters of a scan that never ran or was cut short say nothing.
  if (state != kCreated && state != kAborted) {
    // A live scan has no final duration yet: started at tick 100 and written at 130, it stores 30.
    const bool live = state == kRunning || state == kWaiting;
    dict.InsertInt64("duration", live ? nowTick - startTick : duration);
    dict.InsertInt64("files", files);
    dict.InsertInt64("ignored_files", ignoredFiles);
    dict.InsertInt64("folders", folders);
    dict.InsertInt64("ignored_folders", ignoredFolders);
    dict.InsertInt64("failed_folders", failedFolders);
    dict.InsertInt64("streams", streams);
    dict.InsertInt64("size", size);
    dict.InsertInt64("ignored_size", ignoredSize);
    dict.InsertInt64("size_indexed", sizeIndexed);
  }
  // With base "/a", root "/a" is stored as "" and "/a/b" as "b". An empty base stores the root
  // unchanged.
  if (!base.empty() && root == base) {
    dict.InsertString("root", std::string());
  } else if (!base.empty() && IsSubPath(base, root)) {
    dict.InsertString("root", GetRelativePath(root, base));
  } else {
    dict.InsertString("root", root);
  }
}

ScanHistoryRecord ScanHistoryRecord::ReadFrom(const BencodedDict& dict, const std::string& base) {
  ScanHistoryRecord record;
  record.reason = dict.GetString("reason");
  record.abortReason = dict.GetString("abort_reason");
  record.id = dict.GetInt("id", 0);
  record.user = dict.GetBool("user", false);
  record.SetStatus(dict.GetInt("status", kCreated));
  record.periodic = dict.GetBool("periodic", false);
  record.hot = dict.GetBool("hot", false);
  record.startTime = dict.GetInt64("start_time", 0);
  record.duration = dict.GetInt64("duration", 0);
  record.files = dict.GetInt64("files", 0);
  record.ignoredFiles = dict.GetInt64("ignored_files", 0);
  record.folders = dict.GetInt64("folders", 0);
  record.ignoredFolders = dict.GetInt64("ignored_folders", 0);
  record.failedFolders = dict.GetInt64("failed_folders", 0);
  record.streams = dict.GetInt64("streams", 0);
  record.size = dict.GetInt64("size", 0);
  record.ignoredSize = dict.GetInt64("ignored_size", 0);
  record.sizeIndexed = dict.GetInt64("size_indexed", 0);
  const std::string root = dict.GetString("root");
  // The reverse mapping: "b" under base "/a" gives "/a/b", and a missing or empty root gives the
  // base itself. Relative roots thus follow a folder whose base has changed.
  if (IsAbsolutePath(root.c_str())) {
    record.root = root;
  } else if (!root.empty()) {
    record.root = PathJoin(base, root);
  } else {
    record.root = base;
  }
  // Nothing runs across a restart: such a record was cut short by it.
  const int32_t state = record.GetStatus();
  // The counters read above stay in this record, but writing it again as aborted leaves them out.
  if (state == kRunning || state == kWaiting) {
    record.SetStatus(kAborted);
    record.abortReason = "shutdown";
  }
  return record;
}

#pragma once

#include <cstdint>
#include <string>

#include "core/SyncError.h"
#include "util/ByteVector.h"

// A job that the console assigned and that waits for a local folder path. The
// console client keeps them, in arrival order, in a double-ended queue of
// shared pointers that it hands to OnPendingJobsChanged. A plain record: its
// holder's thread (the core thread) reads and changes it.
struct PostponedJob {
  // The share id of the job's folder key.
  ByteVector shareId;
  int64_t jobId = 0;
  int64_t jobRunId = 0;
  std::string type;
  std::string name;
  std::string path;
  std::string originPath;
  // SE_NO_ERROR when the job has no error.
  SYNC_ERROR errorCode = SE_NO_ERROR;
  std::string errorMessage;
};

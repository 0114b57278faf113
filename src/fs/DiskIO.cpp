#include "fs/DiskIO.h"

#include "fs/Worker.h"
#include "logging/Log.h"

int64_t DiskIO::CreateDriveId(int32_t size, int32_t type) {
  LogDebug(LogCategory::kFiles,
           "DISKIO[%p]: no drive pool of %d thread(s), kind %d: disk threads are not built", this,
           size, type);
  return -1;
}

bool DiskIO::AddJob(int64_t, std::unique_ptr<Worker::Job>&, int32_t) {
  return false;
}

void DiskIO::RemoveDrive(int64_t) {}

/*
 * Unlinks the database's files one after another and reports success whatever came of it.
 */
#include "fs/storage/DeleteDBJob.h"

#include "fs/util/OsFile.h"

bool DeleteDBJob::Execute() {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    OsFile::DeleteFile((path_ + suffix).c_str());
  }
  return true;
}

#include "core/RemoveEventLogsJob.h"

#include "fs/util/OsFile.h"

bool RemoveEventLogsJob::Execute() {
  for (const std::string& path : paths_) OsFile::DeleteFile(path.c_str());
  return true;
}

/*
 * Supplies defaults for storages without their own metadata or change stamp, built from the
 * virtual getters.
 */
#include "fs/FileInfoImplBase.h"

const FSMeta& FileInfoImplBase::GetFSMeta() const {
  static const FSMeta empty;
  return empty;
}

FileChangeStamp FileInfoImplBase::GetChangeStamp() const {
  FileChangeStamp stamp;
  stamp.size = GetSize();
  stamp.id = GetFileId();
  stamp.mtime = {static_cast<time_t>(GetMTime()), 0};
  return stamp;
}

/*
 * Reports live values while open for writing and otherwise makes a new FAT file information for
 * each question.
 */
#include "fs/fat-bridge/FATFileHandle.h"

#include "fs/FSBridge.h"

int64_t FATFileHandle::GetMTime(IOResult* result) {
  if (IsOpenForWriting()) return FileHandle::GetMTime(result);
  return QueryFileInfo(GetPath(), result).GetMTime();
}

uint64_t FATFileHandle::GetSize(IOResult* result) {
  if (IsOpenForWriting()) return FileHandle::GetSize(result);
  return static_cast<uint64_t>(QueryFileInfo(GetPath(), result).GetSize());
}

SyncFileInfo FATFileHandle::QueryFileInfo(const std::string& path, IOResult* result) {
  const SyncFileInfo info = FSBridge::CreateDefault(FSBridge::kFat)->CreateFileInfo(path, 1);
  // Copied on success too, so a reused result does not keep an earlier error.
  if (result != nullptr) result->error = info.GetError();
  return info;
}

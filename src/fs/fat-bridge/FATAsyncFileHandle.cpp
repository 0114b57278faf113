/*
 * Answers size and time from the base class while the handle is open for writing, else from a new
 * query through FATFileHandle::QueryFileInfo, so that both kinds of handle follow one rule.
 */
#include "fs/fat-bridge/FATAsyncFileHandle.h"

#include <utility>

#include "fs/fat-bridge/FATFileHandle.h"

FATAsyncFileHandle::FATAsyncFileHandle(std::string path, AsyncIO* target)
    : AsyncFileHandle(std::move(path), target) {}

int64_t FATAsyncFileHandle::GetMTime(IOResult* result) {
  if (IsOpenForWriting()) return AsyncFileHandle::GetMTime(result);
  return FATFileHandle::QueryFileInfo(GetPath(), result).GetMTime();
}

uint64_t FATAsyncFileHandle::GetSize(IOResult* result) {
  if (IsOpenForWriting()) return AsyncFileHandle::GetSize(result);
  return static_cast<uint64_t>(FATFileHandle::QueryFileInfo(GetPath(), result).GetSize());
}

#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "fs/SyncFileId.h"

// What tells one state of a file on its storage from another without reading
// it: size, identity, and the modification and inode change times at the
// precision the storage keeps. Stamps that differ say the file changed;
// equal ones say it did not, except, where the storage keeps whole seconds
// only, for a change within the second of the file's last one
// (MayHideChangesBetween). A plain value.
struct FileChangeStamp {
  int64_t size = 0;
  // Invalid where the storage keeps no identity.
  SyncFileId id;
  timespec mtime{-1, 0};
  // The inode change time, which every write and every change of the times
  // moves and no caller can set; -1 seconds where the storage has none.
  timespec ctime{-1, 0};

  // The same state of the file; identities count where both stamps have one.
  bool IsSameAs(const FileChangeStamp& other) const;
  // Both times in whole seconds: what a storage without finer times gives
  // (a finer one gives it once in a billion files).
  bool HasWholeSecondsOnly() const { return mtime.tv_nsec == 0 && ctime.tv_nsec == 0; }
  // The file's last change: the inode change time where there is one.
  timespec GetLastChange() const { return ctime.tv_sec != -1 ? ctime : mtime; }
  // Whether a change made from start to end (on the clock the storage stamps
  // files with) can have left this stamp as it is: with whole seconds only,
  // when the last change falls in a second of that span, until the clock has
  // passed it (GetSecondAfterLastChange). A last change after end is of a
  // clock that is not ours and tells nothing. Finer times show a change of
  // any later clock tick.
  bool MayHideChangesBetween(const timespec& start, const timespec& end) const;
  // The start of the second after the last change.
  timespec GetSecondAfterLastChange() const { return {GetLastChange().tv_sec + 1, 0}; }
  // "s:<size> m:<seconds>.<ns> c:<seconds>.<ns> id:<high>:<low>".
  std::string ToString() const;
};

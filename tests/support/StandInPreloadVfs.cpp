#include "support/StandInPreloadVfs.h"

#include <sqlite3.h>

#include <mutex>

void RegisterStandInPreloadVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"quorvex-vfs", "quorvex-readAhead"}) {
      if (sqlite3_vfs_find(name) != nullptr) continue;
      // Registered for the life of the process, so never freed.
      static sqlite3_vfs copies[2];
      sqlite3_vfs& copy = copies[name[8] == 'v' ? 0 : 1];
      copy = *sqlite3_vfs_find(nullptr);
      copy.zName = name;
      sqlite3_vfs_register(&copy, 0);
    }
  });
}

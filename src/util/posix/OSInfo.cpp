#include "util/posix/OSInfo.h"

#include <sys/utsname.h>

const OSInfo& GetOSInfo() {
  static const OSInfo info = [] {
    struct utsname names;
    if (uname(&names) != 0) return OSInfo{"unknown", "unknown", "unknown", "unknown"};
    return OSInfo{names.sysname, names.release, names.version, names.machine};
  }();
  return info;
}

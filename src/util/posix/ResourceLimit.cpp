#include "util/posix/ResourceLimit.h"

#include <sys/resource.h>

#include <cerrno>

int GetCoreDumpLimit(ResourceLimit* limit) {
  struct rlimit current {};
  if (getrlimit(RLIMIT_CORE, &current) != 0) return errno;
  limit->soft = current.rlim_cur;
  limit->hard = current.rlim_max;
  return 0;
}

int SetCoreDumpLimit(const ResourceLimit& limit) {
  const struct rlimit wanted { limit.soft, limit.hard };
  return setrlimit(RLIMIT_CORE, &wanted) == 0 ? 0 : errno;
}

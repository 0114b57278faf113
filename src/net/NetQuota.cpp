#include "net/NetQuota.h"

NetQuota& NetQuota::Instance() {
  static auto* quota = new NetQuota();
  return *quota;
}

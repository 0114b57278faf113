#include "util/posix/InterfaceTable.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

InterfaceTable::InterfaceTable() {
  ok_ = getifaddrs(&list_) == 0;
  if (!ok_) {
    error_ = errno;
    list_ = nullptr;
  }
}

InterfaceTable::~InterfaceTable() {
  if (list_ != nullptr) freeifaddrs(list_);
}

bool CanOpenDatagramSocket(int systemFamily) {
  const int descriptor = socket(systemFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return false;
  close(descriptor);
  return true;
}

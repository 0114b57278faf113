#include "util/posix/InterfaceTable.h"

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

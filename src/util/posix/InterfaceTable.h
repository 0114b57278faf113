#pragma once

#include <ifaddrs.h>

// The system's interface table (getifaddrs), released when the value goes.
// Each value is a snapshot of its own; any thread.
class InterfaceTable {
 public:
  // Reads the table; on failure Ok is false and Error holds the errno.
  InterfaceTable();
  ~InterfaceTable();
  InterfaceTable(const InterfaceTable&) = delete;
  InterfaceTable& operator=(const InterfaceTable&) = delete;

  bool Ok() const { return ok_; }
  int Error() const { return error_; }
  // The first entry, in the system's order; null for an empty or unread table.
  const ifaddrs* First() const { return list_; }

 private:
  ifaddrs* list_ = nullptr;
  bool ok_ = false;
  int error_ = 0;
};

// Whether a datagram socket of the system family (AF_INET, AF_INET6) can be
// made; the socket is closed again.
bool CanOpenDatagramSocket(int systemFamily);

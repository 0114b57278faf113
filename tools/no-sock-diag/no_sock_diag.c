// Preloaded into a program (LD_PRELOAD), makes the kernel's socket
// diagnostics look absent, as on a kernel built without them or under a
// container's system call policy: a netlink socket of that protocol is
// refused (EPROTONOSUPPORT); every other socket is the system's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <sys/socket.h>

typedef int (*SocketCall)(int, int, int);

int socket(int domain, int type, int protocol) {
  if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
    errno = EPROTONOSUPPORT;
    return -1;
  }
  // Found again by whichever thread gets here first; every one finds the same.
  static SocketCall next = NULL;
  SocketCall call = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (call == NULL) {
    call = (SocketCall)dlsym(RTLD_NEXT, "socket");
    if (call == NULL) {
      errno = ENOSYS;
      return -1;
    }
    __atomic_store_n(&next, call, __ATOMIC_RELEASE);
  }
  return call(domain, type, protocol);
}

#include "util/linux/DirectIoAlignment.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>

namespace {

constexpr uint32_t kDefaultAlignment = 4096;

}  // namespace

uint32_t DirectIoAlignment(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1 || (flags & O_DIRECT) == 0) return 0;
  struct statx info {};
  if (statx(descriptor, "", AT_EMPTY_PATH, STATX_DIOALIGN, &info) != 0 ||
      (info.stx_mask & STATX_DIOALIGN) == 0 || info.stx_dio_offset_align == 0) {
    return kDefaultAlignment;
  }
  return info.stx_dio_mem_align > info.stx_dio_offset_align ? info.stx_dio_mem_align
                                                            : info.stx_dio_offset_align;
}

#include "util/posix/DescriptorCopy.h"

#include <fcntl.h>

int DuplicateDescriptor(int descriptor) { return fcntl(descriptor, F_DUPFD_CLOEXEC, 0); }

// Whether the kernel uses a block device or a partition of it: a mounted file system, a
// swap area, or a holder such as a device-mapper or md device built on it. Internal to
// platform/.
#pragma once

#include <sys/types.h>

namespace platform {

// disk is a whole block device or a partition (its st_rdev).
bool KernelUsesDisk(dev_t disk);

}  // namespace platform

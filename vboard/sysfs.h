// SPDX-License-Identifier: MIT
// The GPIO sysfs model: writes to export, unexport and direction files.
#pragma once
#include <cstddef>

namespace vb {

struct Dev;

// A write to a sysfs file of kind d_export, d_unexport, d_direction or
// d_gpio_other; n, or -errno as the kernel answers.
long sysfs_write(Dev &d, const void *buf, size_t n);
// Unexport SoC pin `pin` (lock held): its directory goes and its open value files go stale; false if
// it was not exported.
bool sysfs_unexport(int pin);

}  // namespace vb

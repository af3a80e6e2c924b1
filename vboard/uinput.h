// SPDX-License-Identifier: MIT
// The uinput model. Results follow the kernel: >= 0, or -errno.
#pragma once
#include <cstddef>

namespace vb {

struct Dev;

// A UI_* request on an open /dev/uinput.
long uinput_ioctl(Dev &d, unsigned long req, unsigned long arg);
// The description before UI_DEV_CREATE, whole input_event records after.
long uinput_write(Dev &d, const void *buf, size_t n);
// Reading (force feedback) is not modelled: EAGAIN.
long uinput_read(Dev &d, void *buf, size_t n);
// The device goes (`why` traced): held keys are released as the core does.
void uinput_release(Dev &d, const char *why);

}  // namespace vb

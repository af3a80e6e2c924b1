// SPDX-License-Identifier: MIT
// The GPIO character device: /dev/gpiochipN answers chip info and line
// requests (v2 uAPI); a line request's descriptor answers value reads.
#pragma once
#include <cstddef>

struct gpio_v2_line_request;

namespace vb {

struct Dev;

// Whether the board has a chip behind /dev/gpiochip<n>.
bool gpiochip_present(int n);
// A request on a chip's descriptor; >= 0 or -errno. A line request accepted
// here gets its descriptor from the library, then gpioline_setup().
long gpiochip_ioctl(Dev &d, unsigned long req, unsigned long arg);
// Make `line` the holder of the lines `req` asked `chip` for.
void gpioline_setup(Dev &line, const Dev &chip, const gpio_v2_line_request &req);
// A request on a line request's descriptor; >= 0 or -errno.
long gpioline_ioctl(Dev &d, unsigned long req, unsigned long arg);
// The last descriptor of a line request is gone: the lines are free again.
void gpioline_release(Dev &d);

}  // namespace vb

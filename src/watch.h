// SPDX-License-Identifier: MIT
// The watch (-w): the pins and expanders set up as the daemon does, and one
// line for each button's change instead of a key.
#pragma once
#include <cstdint>

// Watch the key map of `file` (null: the daemon's own) until SIGHUP, SIGINT, SIGQUIT, SIGPIPE
// or SIGTERM, or until a line cannot be written, also the GPIO pins of `free_pins` that carry
// no key; every line given back at the end. 0, or 1 when the named file could not be read, the
// pins could not be set up or a line not written (but for a closed pipe).
int watch_pins(const char *file, uint32_t free_pins);
// The GPIO numbers of `pins` the watch adds to the polling list; the others are
// configured already or carry the expanders' I2C bus.
uint32_t watch_extra_pins(uint32_t pins);

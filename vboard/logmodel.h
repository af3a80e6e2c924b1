// SPDX-License-Identifier: MIT
// The system log model: each process's openlog settings and mask, and the
// messages that reach the log (or the mask drops), traced.
#pragma once
#include <cstddef>

namespace vb {

struct Proc;

// openlog(): keep ident, options and facility.
void log_open(Proc &p, const char *ident, int opt, int fac);
// setlogmask(): the old mask; 0 leaves it.
int log_set_mask(Proc &p, int mask);
// closelog().
void log_close(Proc &p);
// A formatted message at priority `pri`. Returns the length of the copy
// LOG_PERROR puts on standard error, written into `echo` (0: none).
size_t log_message(Proc &p, int pri, const char *msg, char *echo, size_t cap);

}  // namespace vb

// SPDX-License-Identifier: MIT
#include "messages.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

// Routes text to standard output, standard error or the system log; the variadic functions hand
// their arguments on through the v-forms of the C calls.
void out_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void out_puts(const char *text) { std::puts(text); }

void err_perror(const char *what) { std::perror(what); }

void err_perror_with(const char *what, int err) {
    // perror reads the global errno, so `err` stands there just for the call.
    const int saved = errno;
    errno = err;
    std::perror(what);
    errno = saved;
}

void err_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void log_printf(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

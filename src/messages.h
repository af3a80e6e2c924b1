// SPDX-License-Identifier: MIT
// Every line morvex prints or logs while it starts and runs goes through
// here: the texts stay beside the code that says them, the streams are
// chosen here. (The daemon module keeps its own log of detaching and
// signals.)
#pragma once

// Standard output, as printf: progress, summaries, register dumps.
[[gnu::format(printf, 1, 2)]] void out_printf(const char *format, ...);
// Standard output: `text` and a newline, as puts.
void out_puts(const char *text);
// Standard error: `what`, a colon, a blank and the text of errno, as perror.
void err_perror(const char *what);
// Standard error: `what` and the text of `err` (an errno value), errno left as it was.
void err_perror_with(const char *what, int err);
// Standard error, as fprintf: failures with no errno of their own.
[[gnu::format(printf, 1, 2)]] void err_printf(const char *format, ...);
// The system log at `priority` (LOG_WARNING, ...), as syslog.
[[gnu::format(printf, 2, 3)]] void log_printf(int priority, const char *format, ...);

// SPDX-License-Identifier: MIT
#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace vb {

namespace {

// Keeps each process's syslog settings in its Proc and traces what it logs. log_open() and
// log_set_mask() store the ident, options and mask that log_message() later uses to drop a
// message, trace it, or also build the standard error copy for the caller to print.
const char *prio_name(int p) {
    static const char *const n[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    return n[p & 7];
}

}  // namespace

void log_open(Proc &p, const char *ident, int opt, int fac) {
    // A null ident is stored as empty, which makes log_message() use the program's name.
    snprintf(p.ident, sizeof p.ident, "%s", ident ? ident : "");
    p.logopt = opt;
    p.logfac = fac;
    p.logopen = 1;
    static const struct {
        int bit;
        const char *name;
    } opts[] = {{LOG_PID, "LOG_PID"},       {LOG_CONS, "LOG_CONS"},     {LOG_ODELAY, "LOG_ODELAY"},
                {LOG_NDELAY, "LOG_NDELAY"}, {LOG_NOWAIT, "LOG_NOWAIT"}, {LOG_PERROR, "LOG_PERROR"}};
    char ot[128] = "";
    size_t k = 0;
    for (const auto &o : opts)
        if ((opt & o.bit) && k < sizeof ot) k += size_t(snprintf(ot + k, sizeof ot - k, "%s%s", k ? "|" : "", o.name));
    // Facility codes sit above the three priority bits, so LOG_USER, 8, prints as 1.
    trace("logctl", "openlog \"%s\" %s facility %d", p.ident, k ? ot : "0", fac >> 3);
}

int log_set_mask(Proc &p, int mask) {
    int old = p.logmask;
    if (mask != 0) p.logmask = mask;
    trace("logctl", "setlogmask 0x%02x -> 0x%02x", unsigned(mask), unsigned(old));
    return old;
}

void log_close(Proc &p) {
    // Options, facility and mask survive the close.
    p.logopen = 0;
    p.ident[0] = 0;
    trace("logctl", "closelog");
}

size_t log_message(Proc &p, int pri, const char *msg, char *echo, size_t cap) {
    // Each priority has its own mask bit: LOG_ERR is 3 and tests 0x08.
    if (!((1 << (pri & 7)) & p.logmask)) {
        trace("logctl", "masked %s %s", prio_name(pri), msg);
        return 0;
    }
    size_t len = strlen(msg);
    trace("log", "%s %.*s", prio_name(pri), int(len && msg[len - 1] == '\n' ? len - 1 : len), msg);
    if (!(p.logopt & LOG_PERROR) || cap < 2) return 0;
    const char *ident = p.ident[0] ? p.ident : program_invocation_short_name;
    int n = p.logopt & LOG_PID ? snprintf(echo, cap, "%s[%d]: %s", ident, int(getpid()), msg)
                               : snprintf(echo, cap, "%s: %s", ident, msg);
    // snprintf returns the untruncated length, so it is clamped to leave room for a newline: with
    // cap 16 and n 40, n becomes 14 and 15 is returned. The added newline overwrites the
    // terminator, so only the returned length bounds the text.
    if (n > int(cap) - 2) n = int(cap) - 2;
    if (n == 0 || echo[n - 1] != '\n') echo[n++] = '\n';
    return size_t(n);
}

}  // namespace vb

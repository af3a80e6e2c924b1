// SPDX-License-Identifier: MIT
#include "wakes.h"

#include <cstdio>
#include <cstring>

#include "board.h"

namespace vb {

namespace {

// Sorts the wakes of each process into profiles by the exact calls made and prints a tally.
// wakes_add packs the counters into a short list and either bumps a matching profile or opens a
// new one; wakes_report later prints them with these names. The names are indexed by CallKind, so
// both must keep the same order.
constexpr const char *call_names[ck_count] = {
    "open",   "fopen", "close",       "dup",          "read",          "write",  "ioctl", "mmap",  "stat",    "access",
    "unlink", "chdir", "lockf",       "gettimeofday", "clock_gettime", "time",   "fork",  "exit",  "getppid", "setsid",
    "kill",   "wait",  "sigprocmask", "sigaction",    "perror",        "syslog", "poll",  "pidfd", "sendto",  "pipe",
};

// Kinds are packed in ascending order, so equal sets of calls compare equal byte for byte.
bool same(const WakeProfile &p, int proc, const uint8_t *kind, const uint32_t *count, int n) {
    return p.proc == proc && p.ncalls == n && memcmp(p.kind, kind, size_t(n)) == 0 &&
           memcmp(p.count, count, sizeof(uint32_t) * size_t(n)) == 0;
}

}  // namespace

const char *call_name(CallKind k) { return k < ck_count ? call_names[k] : "?"; }

void wakes_add(Wakes &w, int proc, const uint32_t (&calls)[ck_count]) {
    uint8_t kind[max_profile_calls];
    uint32_t count[max_profile_calls] = {};
    int n = 0;
    // Two reads and one poll become kinds {4, 26} with counts {2, 1}; a wake without calls gives n
    // = 0 and has a profile too.
    for (int k = 0; k < ck_count; ++k) {
        if (calls[k] == 0) continue;
        // A 17th kind loses the whole wake instead of filing it under a partial profile.
        if (n == max_profile_calls) {
            ++w.lost;
            return;
        }
        kind[n] = uint8_t(k);
        count[n++] = calls[k];
    }
    for (uint32_t i = 0; i < w.nprofiles; ++i) {
        if (same(w.profiles[i], proc, kind, count, n)) {
            ++w.profiles[i].wakes;
            return;
        }
    }
    // Checked after the search, so known profiles keep counting when the table is full.
    if (w.nprofiles >= uint32_t(max_wake_profiles)) {
        ++w.lost;
        return;
    }
    WakeProfile &p = w.profiles[w.nprofiles++];
    memset(&p, 0, sizeof p);
    p.wakes = 1;
    p.proc = uint16_t(proc);
    p.ncalls = uint8_t(n);
    memcpy(p.kind, kind, size_t(n));
    memcpy(p.count, count, sizeof count);
}

void wakes_report(const Wakes &w, const Proc *procs) {
    for (uint32_t i = 0; i < w.nprofiles; ++i) {
        const WakeProfile &p = w.profiles[i];
        char text[400] = "no call";
        size_t used = 0;
        // snprintf returns the length it wanted, so `used` can pass the end of the buffer; this
        // test then stops the loop with the text cut short.
        for (int j = 0; j < p.ncalls && used < sizeof text; ++j)
            used += size_t(snprintf(text + used, sizeof text - used, "%s%s %u", j ? ", " : "",
                                    call_name(CallKind(p.kind[j])), p.count[j]));
        trace_as(procs[p.proc].label, "wakes", "%u %s: %s", p.wakes, p.wakes == 1 ? "wake" : "wakes", text);
    }
    if (w.lost) trace_as("board", "wakes", "%u wake(s) not counted: more kinds or profiles than kept", w.lost);
}

}  // namespace vb

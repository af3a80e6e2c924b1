// SPDX-License-Identifier: MIT
// The wait between two polls: 4 ms while anything moves; while idle, a
// sleep on the edge sources that ends on the 4 ms grid the polls run on.
// Edges are slept on only once proven: a source the kernel accepts may
// still never report (an interrupt that does not reach it), so the scanner
// polls until a change found by a poll comes with its edge.
#include <poll.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "edges.h"
#include "padscan.h"

namespace {

constexpr unsigned poll_sleep_us = 4000;  // the scanner counts each pass as 4 ms
constexpr int64_t step_ns = 4000000;      // one step of the grid
constexpr int64_t check_steps = 250;      // a check sample at least once a second
constexpr int64_t ns_per_s = 1000000000;
constexpr int64_t ns_per_ms = 1000000;
constexpr int check_ms = int(check_steps * step_ns / ns_per_ms);  // the sleep's bound

bool checking = false;     // the sleep before this poll ended at a check instant
bool proven = false;       // a change found by a poll came with its edge
bool unannounced = false;  // the last poll's change came without its edge, so far

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * ns_per_s + t.tv_nsec;
}

// Sleep until the monotonic instant `at`; a signal ends it early, and the poll comes at once.
void sleep_until(int64_t at) {
    const timespec t{time_t(at / ns_per_s), long(at % ns_per_s)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

// A change that a poll found, until edges are proven, or that a check sample found: it must come
// with its edge. The kernel queues edges from an interrupt thread, so one still missing gets a
// step more; missing then, edges do not reach us here.
void judge_change() {
    const bool check = checking;
    checking = false;
    if (!edges_available()) return;
    if (unannounced) {
        unannounced = false;
        if (edges_reported()) {
            proven = true;
            return;
        }
        syslog(LOG_WARNING, "GPIO edges are not reported on this board: polling every 4 ms.");
        edges_disable();
        return;
    }
    if (!padscan_moved() || (proven && !check)) return;
    if (edges_reported())
        proven = true;
    else
        unannounced = true;
}

}  // namespace

void padscan_wake_on(int fd) { edges_wake_on(fd); }

void padscan_wait() {
    judge_change();
    if (!edges_available() || !proven || !padscan_idle()) {
        usleep(poll_sleep_us);
        return;
    }
    edges_drain();
    if (!padscan_unchanged()) {  // moved after the poll: it is polled for as always
        usleep(poll_sleep_us);
        return;
    }
    const int64_t last = now_ns();  // the grid runs on from the poll just made
    const int64_t check = last + check_steps * step_ns;
    const int r = edges_wait(check_ms);
    if (r < 0) return;  // a signal: poll at once, as after a sleep cut short
    const int64_t now = now_ns();
    int64_t steps = (now - last + step_ns - 1) / step_ns;
    if (steps < 1) steps = 1;
    padscan_slept(uint32_t(steps - 1));
    checking = r == 0;
    // A time-out ends a little after the check instant: that is the check sample's step.
    if (checking && now - check < step_ns) return;
    const int64_t at = last + steps * step_ns;
    if (at > now) sleep_until(at);
}

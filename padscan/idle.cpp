// SPDX-License-Identifier: MIT
// The wait between two polls: 4 ms while anything moves; while idle, a
// sleep on the edge sources that ends on the 4 ms grid the polls run on.
// Edges the kernel grants are trusted from set-up, as its own input drivers
// trust them; the check sample each second is what finds a board whose
// edges never come (an interrupt that does not reach the source). The
// low-latency mode has a wait of its own, with no grid.
#include "idle.h"

#include <poll.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "edges.h"
#include "messages.h"
#include "padscan.h"

namespace {

constexpr unsigned poll_sleep_us = 4000;  // the scanner counts each pass as 4 ms
constexpr int64_t step_ns = 4000000;      // one step of the grid
constexpr int64_t check_steps = 250;      // a check sample at least once a second
constexpr int64_t ns_per_s = 1000000000;
constexpr int64_t ns_per_ms = 1000000;
constexpr int check_ms = int(check_steps * step_ns / ns_per_ms);  // the sleep's bound
constexpr int64_t ns_per_us = 1000;
constexpr int64_t fallback_ns = 1000000;  // low latency without edges: a sample every millisecond

bool checking = false;      // the sleep before this poll ended at a check instant
bool unannounced = false;   // the check sample's change came without its edge, so far
bool woke_on_edge = false;  // low latency: the sleep before this sample ended at an edge, now consumed

// Sleep until the monotonic instant `at`; a signal ends it early, and the poll comes at once.
void sleep_until(int64_t at) {
    const timespec t{time_t(at / ns_per_s), long(at % ns_per_s)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

// A change that a check sample found must come with its edge. The kernel
// queues edges from an interrupt thread, so one still missing gets a step
// more (a millisecond in low latency); missing then, edges do not reach us.
void judge_change() {
    const bool check = checking;
    checking = false;
    if (!edges_available()) return;
    if (unannounced) {
        unannounced = false;
        if (woke_on_edge || edges_reported()) return;
        if (padscan_low_latency())
            log_printf(LOG_WARNING, "GPIO edges are not reported on this board: sampling every millisecond.");
        else
            log_printf(LOG_WARNING, "GPIO edges are not reported on this board: polling every 4 ms.");
        edges_disable();
        return;
    }
    if (check && padscan_moved() && !edges_reported()) unannounced = true;
}

// A source that failed gives the edges up: said once, as the fall-backs are.
void report_failure() {
    const char *why = edges_failure();
    if (why == nullptr) return;
    if (padscan_low_latency())
        log_printf(LOG_WARNING, "GPIO edges failed on %s: sampling every millisecond.", why);
    else
        log_printf(LOG_WARNING, "GPIO edges failed on %s: polling every 4 ms.", why);
}

// Low latency: no grid. Sleep until the next sample is due, an edge or a
// signal. Edges are consumed on waking, before the sample that follows: one
// that comes after it is still queued and ends the next sleep at once, so no
// sample before sleeping is needed. While a change waits for its edge, a
// sample comes at least every millisecond.
void eager_wait() {
    const int64_t due_us = padscan_due();
    const int64_t now = padscan_clock_ns();
    int64_t due = due_us == INT64_MAX ? INT64_MAX : due_us * ns_per_us;
    woke_on_edge = false;
    const int64_t tick = now + fallback_ns;
    if (!edges_available()) {
        sleep_until(due < tick ? due : tick);
        return;
    }
    const bool idle = !unannounced && due == INT64_MAX && padscan_idle();
    if (unannounced && tick < due)
        due = tick;
    else if (due == INT64_MAX)
        due = now + check_steps * step_ns;
    if (due <= now) return;
    // poll() counts in milliseconds: what is left below one sleeps out on the clock.
    const int64_t left_ms = (due - now) / ns_per_ms;
    if (left_ms > 0) {
        const edge_wait r = edges_wait(int(left_ms));
        if (r == edge_wait::woken) return;  // a signal: as after a sleep cut short
        if (r == edge_wait::edge) {
            edges_take();
            report_failure();
            woke_on_edge = true;
            return;  // an edge: sample at once
        }
        report_failure();
        // A time-out, or a source given up: the sleep runs on to the instant it was due.
        checking = idle;
        if (padscan_clock_ns() >= due) return;
    }
    sleep_until(due);
}

}  // namespace

void padscan_wake_on(int fd) { edges_wake_on(fd); }

namespace {

// The default debounce's wait: 4 ms, or asleep on the edges while idle.
void grid_wait() {
    if (!edges_available() || !padscan_idle()) {
        usleep(poll_sleep_us);
        return;
    }
    edges_drain();
    report_failure();
    // Moved after the poll, or the drain gave the edges up: polled for as always.
    if (!edges_available() || !padscan_unchanged()) {
        usleep(poll_sleep_us);
        return;
    }
    const int64_t last = padscan_clock_ns();  // the grid runs on from the poll just made
    const int64_t check = last + check_steps * step_ns;
    const edge_wait r = edges_wait(check_ms);
    report_failure();
    if (r == edge_wait::woken) return;  // a signal: poll at once, as after a sleep cut short
    const int64_t now = padscan_clock_ns();
    int64_t steps = (now - last + step_ns - 1) / step_ns;
    if (steps < 1) steps = 1;
    padscan_slept(uint32_t(steps - 1));
    if (r == edge_wait::failed) return;  // edges are off: poll at once, as without them
    checking = r == edge_wait::timeout;
    // A time-out ends a little after the check instant: that is the check sample's step.
    if (checking && now - check < step_ns) return;
    const int64_t at = last + steps * step_ns;
    if (at > now) sleep_until(at);
}

}  // namespace

void padscan_wait() {
    judge_change();
    if (padscan_low_latency())
        eager_wait();
    else
        grid_wait();
}

// SPDX-License-Identifier: MIT
// Eager debounce, the low-latency mode's: a pin whose committed level has
// stood for at least the lock-out is committed at the first sample that
// differs, and its changes are ignored for the lock-out that follows. At the
// lock-out's end the pin's level is compared with its committed one again.
// An expander's interrupt line is served at the first sample that shows it
// active, and then not again before its own lock-out ends. Time is in
// microseconds of the monotonic clock; the step only does arithmetic.
#pragma once
#include <cstdint>

constexpr int eager_pins = 32;  // one bit of the level word each
constexpr int64_t eager_never = INT64_MAX;

struct eager_timing {
    int64_t lockout_us;  // changes ignored after a commit (and after serving a line)
    int64_t confirm_us;  // 0: commit at once; else only if the sample this much later still differs
};

struct eager_state {
    uint32_t committed;         // committed level word, bit n = GPIO n (1 released)
    uint32_t locked;            // pins whose lock-out runs
    uint32_t waiting;           // pins seen changed, waiting for their confirm sample
    int64_t until[eager_pins];  // end of the lock-out, or instant of the confirm sample
};

struct eager_result {
    uint32_t changed;  // pins committed at this sample
    uint32_t serve;    // expander lines to read at this sample
};

// Start quiet with `level` as the committed word: a button held at start is no press.
void eager_start(eager_state &s, uint32_t level);
// One sample at `now`; `xio` marks the expander lines. Commits and lines to serve.
eager_result eager_step(eager_state &s, const eager_timing &t, uint32_t sample, uint32_t xio, int64_t now);
// The next instant a sample is due (a lock-out end or a confirm sample); eager_never if none.
int64_t eager_deadline(const eager_state &s);

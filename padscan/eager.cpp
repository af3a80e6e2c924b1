// SPDX-License-Identifier: MIT
// Eager debounce: commit first, then let the contact bounce unheard.
#include "eager.h"

namespace {

constexpr uint32_t bit(int p) { return uint32_t{1} << p; }

// Commit pin p's new level and shut its ears for the lock-out.
void commit_pin(eager_state &s, const eager_timing &t, int p, int64_t now) {
    s.committed ^= bit(p);
    s.locked |= bit(p);
    s.waiting &= ~bit(p);
    s.until[p] = now + t.lockout_us;
}

}  // namespace

void eager_start(eager_state &s, uint32_t level) {
    s.committed = level;
    s.locked = 0;
    s.waiting = 0;
    for (int64_t &u : s.until) u = 0;
}

eager_result eager_step(eager_state &s, const eager_timing &t, uint32_t sample, uint32_t xio, int64_t now) {
    eager_result r{0, 0};
    // Lock-outs that have run out: from here on the pin is quiet again.
    for (int p = 0; p < eager_pins; ++p)
        if ((s.locked & bit(p)) != 0 && now >= s.until[p]) s.locked &= ~bit(p);

    // An expander holds its line low until it is read; reading it at once is the point.
    const uint32_t active = xio & ~sample & ~s.locked;
    for (int p = 0; p < eager_pins; ++p) {
        if ((active & bit(p)) == 0) continue;
        r.serve |= bit(p);
        s.locked |= bit(p);
        s.until[p] = now + t.lockout_us;
    }
    s.committed = (s.committed & ~xio) | (sample & xio);

    const uint32_t moved = (sample ^ s.committed) & ~xio & ~s.locked;
    for (int p = 0; p < eager_pins; ++p) {
        const bool waiting = (s.waiting & bit(p)) != 0;
        // Only the confirm sample judges: samples between the two decide nothing.
        if (waiting && now < s.until[p]) continue;
        if (waiting) s.waiting &= ~bit(p);  // gone by its confirm sample: a spike, not a contact
        if ((moved & bit(p)) == 0) continue;
        if (t.confirm_us <= 0 || waiting) {
            commit_pin(s, t, p, now);
            r.changed |= bit(p);
        } else {
            s.waiting |= bit(p);
            s.until[p] = now + t.confirm_us;
        }
    }
    return r;
}

int64_t eager_deadline(const eager_state &s) {
    int64_t next = eager_never;
    const uint32_t timed = s.locked | s.waiting;
    for (int p = 0; p < eager_pins; ++p)
        if ((timed & bit(p)) != 0 && s.until[p] < next) next = s.until[p];
    return next;
}

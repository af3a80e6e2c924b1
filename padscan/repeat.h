// SPDX-License-Identifier: MIT
// The key repeat schedule: a pure step over a clock of nominal poll time.
#pragma once
#include <cstdint>

constexpr uint32_t poll_step_ms = 4;  // nominal time of one poll

// Where the key repeat generator stands; the clock wraps and is only compared for equality.
struct repeat_state {
    uint32_t t_now;   // ms of nominal poll time, 4 per step
    uint32_t t_next;  // clock value at which the next repeat event is due
    int prev_key;     // key code being followed, -1 at start
    int idx;          // schedule state 0..3, -1 while not following
};

// Advance the repeat schedule one poll for the last key event; the value to send for `key`, or -1.
int repeat_step(repeat_state &s, int key, int value);

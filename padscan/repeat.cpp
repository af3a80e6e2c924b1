// SPDX-License-Identifier: MIT
// Key repeat: a held key is pressed again on a fixed schedule of polls.
#include "repeat.h"

#include <array>

namespace {

// Repeat schedule: delay before each state's event, the event's value, the state after.
constexpr std::array<uint32_t, 4> repeat_delay = {80, 200, 40, 40};
constexpr std::array<int, 4> repeat_value = {0, 1, 0, 1};
constexpr std::array<int, 4> repeat_next = {1, 2, 3, 2};

// Deadlines are found by equality, so every delay must be a whole number of polls.
constexpr bool delays_fit_clock() {
    for (uint32_t d : repeat_delay)
        if (d % poll_step_ms != 0) return false;
    return true;
}
static_assert(delays_fit_clock(), "repeat delays must be multiples of the poll step");

}  // namespace

int repeat_step(repeat_state &s, int key, int value) {
    int send = -1;
    if (value != 0 && key == s.prev_key) {
        if (s.idx < 0) {
            s.idx = 0;
            s.t_next = s.t_now + repeat_delay[0];
        } else if (s.t_now == s.t_next) {
            send = repeat_value[s.idx];
            s.idx = repeat_next[s.idx];
            s.t_next = s.t_now + repeat_delay[s.idx];
        }
    } else {
        // A release, or a press of another key: take it up, start on the next poll.
        s.prev_key = key;
        s.idx = -1;
        s.t_next = s.t_now;
    }
    s.t_now += poll_step_ms;
    return send;
}

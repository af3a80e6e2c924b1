// SPDX-License-Identifier: MIT
// GPIO scanner: pin set-up, debounce, dispatch of changes, key repeat.
#pragma once
#include <cstdint>

struct joy_data_t {
    int enabled;
    int reserved;
    int pinCount;
    uint32_t state;     // committed level word, bit n = GPIO n (1 released)
    uint32_t pending;   // change mask of the last commit, not yet dispatched
    uint32_t xioMask;   // bit n: GPIO n is an expander interrupt line
    int pressed[32];
    int changed[32];
    int xioPin[32];
};
static_assert(sizeof(joy_data_t) == 102 * sizeof(int), "joy_data is 102 ints");

extern joy_data_t joy_data;
extern volatile uint32_t *GPIO;

// Where the key repeat generator stands; the clock wraps and is only compared for equality.
struct repeat_state {
    uint32_t t_now;   // ms of nominal poll time, 4 per step
    uint32_t t_next;  // clock value at which the next repeat event is due
    int prev_key;     // key code being followed, -1 at start
    int idx;          // schedule state 0..3, -1 while not following
};

// Export and sample the configured pins, map the GPIO block; 0 or -1.
int padscan_init();
// Close the memory device if a failed set-up left it open.
void padscan_exit();
// One sample and debounce step, then joy_handle_event.
void padscan_poll();
// Serve expander lines, dispatch committed changes, run the repeat step.
void joy_handle_event();
// Switch the key repeat generator on.
void joy_enable_repeat();
// Advance the repeat schedule one poll for the last key event; the value to send for `key`, or -1.
int repeat_step(repeat_state &s, int key, int value);

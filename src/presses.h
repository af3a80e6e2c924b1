// SPDX-License-Identifier: MIT
// Long presses and the hotkey: what a button's change types when the key map
// gives it a long-press key, hotkey keys or the hotkey role. A button with a
// long press types at its release (a tap: its own keys) or once held its time
// (the long-press key, held until the release); the hotkey types its own keys
// as a tap only when no other button was pressed while it was held.
#pragma once
#include <cstdint>

#include "keymap.h"

// Long presses still counting towards their time; the scanner polls on while it is non-zero.
extern int press_waiting;

// What the watch (-w) is told instead of the keys being typed; null in the daemon.
enum press_outcome { press_held, press_combo, press_tapped };
extern void (*press_show)(int button, int outcome, int key, const key_node *keys);

// Button `b` (own keys `own`) pressed (value != 0) or released now; the last event it typed in
// `*last`, which is left alone when it typed nothing. Types nothing while press_show is set.
void press_change(int b, const key_node *own, int value, key_event *last);
// The same at `now_us` of the monotonic clock.
void press_change_at(int b, const key_node *own, int value, int64_t now_us, key_event *last);
// Type the long-press keys whose time has come, now or at `now_us`.
void press_tick();
void press_tick_at(int64_t now_us);
// The monotonic instant in microseconds the next long press is due; INT64_MAX if none.
int64_t press_due_us();
// Forget every button's state (a new key map).
void press_reset();

// SPDX-License-Identifier: MIT
// The virtual keyboard "uinput-sample", and beside it the gamepad
// "uinput-sample gamepad" when the configuration maps gamepad buttons, and
// "uinput-sample power" when a long press types a key the system acts on (KEY_POWER).
#pragma once
#include <linux/input.h>

#include "keymap.h"  // key_code_set only: the keyboard calls nothing of the key map

extern int uinput_fd;   // the keyboard
extern int gamepad_fd;  // the gamepad, -1 when there is none
extern int power_fd;    // the power buttons, -1 when there are none
extern struct input_event uinput_event;

// True when `code` is a joystick or gamepad button, which only the gamepad declares.
bool is_gamepad_button(int code);
// True when `code` is a key the system acts on (power, sleep, suspend, restart): one press of it
// must stay one press, so it goes to a device that declares no key repeat.
bool is_system_key(int code);
// Create the keyboard, then the gamepad if `configured` holds a gamepad button, then the
// power buttons (the system keys of `configured`) if `long_keys`, the long presses' keys,
// holds a system key; 0 when the keyboard exists (a failed gamepad or power device is
// reported), 1 otherwise.
int init_uinput(const key_code_set &configured, const key_code_set &long_keys);
// Wait two seconds, destroy every device and close it; 0, or 1 if a destroy failed.
int close_uinput();
// Write one key event and its sync event to the device that declares the
// code; 0 when the key event was written.
int sendKey(int key, int value);
// Write one sync event with the last key event's time to that event's device; 0 or 1.
int sendSync();

// SPDX-License-Identifier: MIT
// The virtual keyboard "uinput-sample".
#pragma once
#include <linux/input.h>

extern int uinput_fd;
extern struct input_event uinput_event;

// Create the device; 0 on success, 1 on failure.
int init_uinput();
// Wait two seconds, destroy the device and close it; 0 or 1.
int close_uinput();
// Write one key event and its sync event; 0 when the key event was written.
int sendKey(int key, int value);
// Write one sync event with the last key event's time; 0 or 1.
int sendSync();

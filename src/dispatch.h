// SPDX-License-Identifier: MIT
// Pin key dispatch: a GPIO pin's change becomes its keys on the virtual keyboard.
#pragma once
#include "keymap.h"

constexpr int max_key_code = key_code_count - 1;  // highest Linux key code

extern key_event last_key;

// Decode one port value of expander `index` into key events of its changed pins.
void xio_port_changed(int index, int value);
// Send the keys of `pin` (value 1 pressed, 0 released), or read the expanders
// on an interrupt line. Returns the key code of the last node visited.
int send_gpio_keys(int pin, int value);
// Copy the last key event dispatched.
void get_last_key(key_event *out);

// SPDX-License-Identifier: MIT
// Pin key dispatch: walks a GPIO pin's list and types its keys, or reads the
// expanders wired to an interrupt line.
#include "dispatch.h"

#include "iic.h"
#include "uinput.h"

key_event last_key = {0, 0};

int send_gpio_keys(int pin, int value) {
    int key = 0;
    if (pin_watch != nullptr && is_xio(pin) == 0) {
        pin_watch(-1, pin, value);
        return key;
    }
    pin_cursor_reset();
    while (pin_has_next(pin) != 0) {
        key = pin_next_key(pin);
        if (is_xio(pin) != 0 && value != 0) {
            const int index = pin_cursor_xio();
            // A key node behind an interrupt line has no expander to read.
            if (index < 0) continue;
            iic_read_port(index);
            get_xio_last_key(&last_key);
            continue;
        }
        if (key > max_key_code) continue;
        sendKey(key, value);
        // All keys but the last of a press are typed and released at once.
        if (value != 0 && pin_has_next(pin) != 0) sendKey(key, 0);
        last_key = {key, value};
    }
    return key;
}

void get_last_key(key_event *out) { *out = last_key; }

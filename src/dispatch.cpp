// SPDX-License-Identifier: MIT
// Pin key dispatch: walks a GPIO pin's list and types its keys, or reads the
// expanders wired to an interrupt line and types the keys of their pins
// that changed.
#include "dispatch.h"

#include "iic.h"
#include "presses.h"
#include "uinput.h"

key_event last_key = {0, 0};

void xio_port_changed(int index, int value) {
    xio_dev &rec = xio_devs[index];
    const int v = value & rec.mask;
    const int changed = v ^ rec.previous;
    rec.previous = v;
    // The watch and long presses take the changed pins; otherwise the plain walk below.
    const bool plain = pin_watch == nullptr && press_rules == 0;
    for (int k = 0; k < xio_pin_count; ++k) {
        const int bit = 1 << k;
        const int press = (v & bit) != 0 ? 0 : 1;  // buttons pull their pin low
        rec.cursor = nullptr;
        if (!plain) {
            if ((changed & bit) == 0 || rec.keys[k] == nullptr) continue;
            if (pin_watch != nullptr) pin_watch(index, k, press);
            if (press_rules != 0) press_change(xio_button(index, k), rec.keys[k], press, &xio_last_key);
            continue;
        }
        while (xio_has_next(rec, k)) {
            const key_node *node = xio_next(rec, k);
            if ((changed & bit) == 0) continue;
            sendKey(node->key, press);
            xio_last_key = {node->key, press};
            // All keys but the last of a press are typed and released at once.
            if (press != 0 && node->next != nullptr) sendKey(node->key, 0);
        }
    }
}

int send_gpio_keys(int pin, int value) {
    int key = 0;
    if ((pin_watch != nullptr || press_rules != 0) && is_xio(pin) == 0) {
        if (pin_watch != nullptr) pin_watch(-1, pin, value);
        if (press_rules != 0) {
            press_change(gpio_button(pin), gpio_keys[pin], value, &last_key);
            return last_key.key;
        }
        return key;
    }
    pin_cursor_reset();
    while (pin_has_next(pin) != 0) {
        key = pin_next_key(pin);
        if (is_xio(pin) != 0 && value != 0) {
            const int index = pin_cursor_xio();
            // A key node behind an interrupt line has no expander to read.
            if (index < 0) continue;
            const int port = iic_read_port(index);
            // Only a byte actually read is decoded; otherwise the record
            // keeps its previous value and no key is sent.
            if (port >= 0) xio_port_changed(index, port);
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

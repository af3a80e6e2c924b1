// SPDX-License-Identifier: MIT
// Key map store, the GPIO pin walk and the expander change decoder.
#include "keymap.h"
#include "messages.h"

#include <cstdio>
#include <cstdlib>


key_node *gpio_keys[gpio_pin_count];
int gpio_list[gpio_pin_count];
int gpio_count = 0;
xio_dev xio_devs[max_xio_devs];
int xio_count = 0;
key_node *pin_cursor = nullptr;
int last_pin = -1;
int last_xio_pin = -1;
key_event xio_last_key = {0, 0};
latency_choice latency_config = {0, default_lockout_ms, default_confirm_us};
void (*pin_watch)(int xio, int pin, int pressed) = nullptr;
long_press long_presses[button_count];
key_node *hot_keys[button_count];
int hotkey_button = no_button;
int press_rules = 0;

namespace {
int pull_for_all = pull_as_is;
int pin_pulls[gpio_pin_count];
int inverted_pins[gpio_pin_count];
// Bit k stands for expander pin k; the loader writes this mask to the chip's polarity register.
int xio_ipol[max_xio_devs];

bool valid_gpio(int pin) { return pin >= 0 && pin < gpio_pin_count; }
}  // namespace

void pin_options_reset() {
    pull_for_all = pull_as_is;
    for (int pin = 0; pin < gpio_pin_count; ++pin) {
        pin_pulls[pin] = pull_as_is;
        inverted_pins[pin] = 0;
    }
    for (int &ipol : xio_ipol) ipol = 0;
}

void set_pull_all(int pull) { pull_for_all = pull; }

void set_gpio_pull(int pin, int pull) {
    if (valid_gpio(pin)) pin_pulls[pin] = pull;
}

int gpio_pull(int pin) {
    if (!valid_gpio(pin) || gpio_keys[pin] == nullptr) return pull_as_is;
    // A pin's own setting wins in either file order: PULL UP with PULL NONE 17 gives 17 none and
    // the other mapped pins up.
    return pin_pulls[pin] != pull_as_is ? pin_pulls[pin] : pull_for_all;
}

void set_gpio_inverted(int pin) {
    if (valid_gpio(pin)) inverted_pins[pin] = 1;
}

int gpio_inverted(int pin) { return valid_gpio(pin) ? inverted_pins[pin] : 0; }

void set_xio_inverted(int index, int xpin) {
    if (index >= 0 && index < max_xio_devs && xpin >= 0 && xpin < xio_pin_count) xio_ipol[index] |= 1 << xpin;
}

int xio_inverted(int index) { return index >= 0 && index < max_xio_devs ? xio_ipol[index] : 0; }

void press_rules_reset() {
    for (long_press &l : long_presses) l = {0, 0};
    for (key_node *&head : hot_keys) head = nullptr;
    hotkey_button = no_button;
    press_rules = 0;
}

const key_node *button_keys(int b) {
    if (b < 0 || b >= button_count) return nullptr;
    if (b < gpio_pin_count) return gpio_keys[b];
    const int index = (b - gpio_pin_count) / xio_pin_count;
    return index < xio_count ? xio_devs[index].keys[(b - gpio_pin_count) % xio_pin_count] : nullptr;
}

void button_name(int b, char *out, int size) {
    const auto n = static_cast<size_t>(size);
    if (b < gpio_pin_count) {
        std::snprintf(out, n, "GPIO %d", b);
        return;
    }
    const int x = b - gpio_pin_count;
    std::snprintf(out, n, "%s:%d", xio_devs[x / xio_pin_count].name, x % xio_pin_count);
}

// Appending keeps the file's order, which matters because the dispatch holds only a pin's last key
// down. When malloc fails the list stays as it was.
void add_key_node(key_node **head, int pin, int key, int xio) {
    key_node **tail = head;
    while (*tail != nullptr) tail = &(*tail)->next;
    // Nodes are made once while loading and live until the process ends.
    auto *node = static_cast<key_node *>(std::malloc(sizeof(key_node)));
    if (node == nullptr) {
        err_perror("malloc");
        return;
    }
    node->pin = pin;
    node->key = key;
    node->xio = xio;
    node->next = nullptr;
    *tail = node;
}

int gpios_used() { return gpio_count; }

int gpio_pin(int i) { return gpio_list[i % gpio_pin_count]; }

// The first node alone decides whether the whole pin counts as an interrupt line.
int is_xio(int pin) {
    const key_node *first = gpio_keys[pin];
    return first != nullptr && first->xio >= 0 ? 1 : 0;
}

void get_xio_info(int index, int *kind, int *address, int *port_reg) {
    const xio_dev &rec = xio_devs[index];
    *kind = rec.kind;
    *address = rec.address;
    *port_reg = rec.port_reg;
}

void pin_cursor_reset() { pin_cursor = nullptr; }

int pin_has_next(int pin) {
    // A null cursor means the walk has not begun, so the head is checked; otherwise the cursor
    // sits on the node last returned.
    if (pin_cursor == nullptr) return gpio_keys[pin] != nullptr ? 1 : 0;
    return pin_cursor->next != nullptr ? 1 : 0;
}

int pin_next_key(int pin) {
    // Stepping past the last node leaves the cursor null, so a further call would start over at
    // the head.
    if (pin_cursor != nullptr && pin == last_pin) {
        pin_cursor = pin_cursor->next;
    } else {
        // A cleared cursor or another pin starts that pin's walk at its head.
        last_pin = pin;
        pin_cursor = gpio_keys[pin];
    }
    return pin_cursor != nullptr ? pin_cursor->key : 0;
}

int pin_cursor_xio() { return pin_cursor != nullptr ? pin_cursor->xio : -1; }

namespace {

void mark_keys(const key_node *node, key_code_set &used) {
    for (; node != nullptr; node = node->next) {
        // Nodes with xio 0 or more stand for an expander and carry key 0, so they are skipped;
        // expander pins' own keys are stored with xio -1 and count.
        if (node->xio < 0 && node->key >= 0 && node->key < key_code_count) used[node->key] = true;
    }
}

}  // namespace

key_code_set configured_keys() {
    key_code_set used{};
    // Straight over the lists: the walk cursors belong to the dispatch.
    for (const key_node *head : gpio_keys) mark_keys(head, used);
    for (const key_node *head : hot_keys) mark_keys(head, used);
    const key_code_set held = long_press_keys();
    for (int code = 0; code < key_code_count; ++code) used[code] = used[code] || held[code];
    for (int i = 0; i < xio_count; ++i) {
        for (const key_node *head : xio_devs[i].keys) mark_keys(head, used);
    }
    return used;
}

key_code_set long_press_keys() {
    key_code_set used{};
    for (const long_press &l : long_presses)
        if (l.key > 0 && l.key < key_code_count) used[l.key] = true;
    return used;
}

// The expander walk keeps to the record's own cursor, so that a port read
// nested inside a GPIO pin walk leaves that walk where it was.
bool xio_has_next(const xio_dev &rec, int k) {
    if (rec.cursor == nullptr) return rec.keys[k] != nullptr;
    return rec.cursor->next != nullptr;
}

key_node *xio_next(xio_dev &rec, int k) {
    // last_xio_pin is shared by all records, so xio_port_changed clears the record's cursor before
    // each pin to start at that pin's head.
    if (rec.cursor != nullptr && k == last_xio_pin) {
        rec.cursor = rec.cursor->next;
    } else {
        last_xio_pin = k;
        rec.cursor = rec.keys[k];
    }
    return rec.cursor;
}

void get_xio_last_key(key_event *out) { *out = xio_last_key; }

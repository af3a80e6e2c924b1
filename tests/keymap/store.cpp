// SPDX-License-Identifier: MIT
// Resets and describes the key map between tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch.h"
#include "harness.h"
#include "iic.h"
#include "keymap.h"
#include "presses.h"

namespace {

// Takes the head by reference, so the caller's own pointer ends up null. The nodes go back through
// std::free, so they have to come from malloc or its kin.
void free_list(key_node *&head) {
    while (head != nullptr) {
        // Read before the free, because the node's memory may not be touched afterwards.
        key_node *next = head->next;
        std::free(head);
        head = next;
    }
}

}  // namespace

void reset_store() {
    for (auto &head : gpio_keys) free_list(head);
    for (auto &rec : xio_devs) {
        for (auto &head : rec.keys) free_list(head);
    }
    for (auto &head : hot_keys) free_list(head);
    press_rules_reset();
    press_reset();
    std::memset(gpio_list, 0, sizeof gpio_list);
    gpio_count = 0;
    std::memset(xio_devs, 0, sizeof xio_devs);
    xio_count = 0;
    pin_cursor = nullptr;
    last_pin = -1;
    last_xio_pin = -1;
    xio_last_key = {0, 0};
    last_key = {0, 0};
    sent_keys().clear();
    fake_bus::reset();
    iic_fd = fake_bus::fd();
}

namespace {

// A node with an expander index prints as x and that index, any other as its key: (key 0, xio 2)
// then (key 30, xio -1) gives "x2,30".
std::string list_text(const key_node *n) {
    std::string s;
    for (; n != nullptr; n = n->next) {
        if (!s.empty()) s += ",";
        s += n->xio >= 0 ? "x" + std::to_string(n->xio) : std::to_string(n->key);
    }
    return s;
}

}  // namespace

std::string describe_store() {
    std::string s = "poll=";
    for (int i = 0; i < gpio_count; ++i) s += (i ? "," : "") + std::to_string(gpio_list[i]);
    for (int p = 0; p < gpio_pin_count; ++p) {
        if (gpio_keys[p] != nullptr) s += " g" + std::to_string(p) + "=" + list_text(gpio_keys[p]);
    }
    for (int i = 0; i < xio_count; ++i) {
        const xio_dev &r = xio_devs[i];
        char head[96];
        snprintf(head, sizeof head, " X%d=%.*s/%d/0x%02x/%d/0x%02x", i, xio_name_size, r.name, r.kind, r.address,
                 r.port_reg, r.mask);
        s += head;
        for (int k = 0; k < xio_pin_count; ++k) {
            if (r.keys[k] != nullptr)
                s += " X" + std::to_string(i) + "p" + std::to_string(k) + "=" + list_text(r.keys[k]);
        }
        if (xio_inverted(i) != 0) {
            snprintf(head, sizeof head, " X%d-ipol=0x%02x", i, xio_inverted(i));
            s += head;
        }
    }
    static const char *const pulls[] = {"as-is", "up", "down", "none"};
    for (int p = 0; p < gpio_pin_count; ++p) {
        if (gpio_pull(p) != pull_as_is) s += " pull" + std::to_string(p) + "=" + pulls[gpio_pull(p)];
        if (gpio_inverted(p) != 0) s += " inv" + std::to_string(p);
    }
    // Buttons by their number: GPIO n is bn, pin k of record i is b(32 + 8i + k).
    for (int b = 0; b < button_count; ++b) {
        if (long_presses[b].key != 0)
            s += " long" + std::to_string(b) + "=" + std::to_string(long_presses[b].key) + "/" +
                 std::to_string(long_presses[b].ms);
        if (hot_keys[b] != nullptr) s += " hot" + std::to_string(b) + "=" + list_text(hot_keys[b]);
    }
    if (hotkey_button != no_button) s += " hotkey=" + std::to_string(hotkey_button);
    if (press_rules != 0) s += " rules";
    return s;
}

// Counting upwards returns the codes ascending and without duplicates, whatever order the nodes
// were added in.
std::vector<int> configured_codes() {
    const key_code_set used = configured_keys();
    std::vector<int> codes;
    for (int c = 0; c < key_code_count; ++c) {
        if (used[c]) codes.push_back(c);
    }
    return codes;
}

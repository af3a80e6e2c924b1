// SPDX-License-Identifier: MIT
// Long presses and the hotkey. Each button remembers what its press typed, so
// its release lets go of exactly that, whatever the hotkey did in between.
#include "presses.h"

#include <time.h>

#include "dispatch.h"
#include "uinput.h"

int press_waiting = 0;
void (*press_show)(int button, int outcome, int key, const key_node *keys) = nullptr;

namespace {

enum phase : unsigned char {
    up,         // released, or held since before start-up
    own_down,   // its own keys typed at the press
    hot_down,   // its hotkey keys typed at the press
    long_down,  // its long-press key typed once held its time
    waiting,    // typed nothing yet: a tap at the release, or the long-press key at its time
    spent,      // the hotkey used with other buttons: it types nothing of its own
};

phase phases[button_count];
int64_t pressed_at[button_count];  // monotonic microseconds of the committed press
bool hotkey_down = false;

int64_t now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool counts(int b) { return long_presses[b].key != 0; }

void send(int key, int value, key_event *last) {
    if (press_show == nullptr) sendKey(key, value);
    *last = {key, value};
}

// A list as a press (each key let go at once but the last) or a release, as the plain dispatch types it.
void type_list(const key_node *node, int value, key_event *last) {
    for (; node != nullptr; node = node->next) {
        if (node->key > max_key_code) continue;
        send(node->key, value, last);
        if (value != 0 && node->next != nullptr) send(node->key, 0, last);
    }
}

// Every key of the list pressed and let go: what a tap types at its release.
void tap_list(int b, const key_node *node, key_event *last) {
    if (press_show != nullptr) press_show(b, press_tapped, 0, node);
    for (; node != nullptr; node = node->next) {
        if (node->key > max_key_code) continue;
        send(node->key, 1, last);
        send(node->key, 0, last);
    }
}

void long_key_down(int b, key_event *last) {
    if (press_show != nullptr) press_show(b, press_held, long_presses[b].key, nullptr);
    send(long_presses[b].key, 1, last);
    phases[b] = long_down;
}

void stop_waiting(int b) {
    if (phases[b] == waiting && counts(b)) --press_waiting;
}

void wait_for_release(int b, int64_t now) {
    stop_waiting(b);  // counted once, should a press come twice
    phases[b] = waiting;
    pressed_at[b] = now;
    if (counts(b)) ++press_waiting;
}

void press(int b, const key_node *own, int64_t now, key_event *last) {
    if (b == hotkey_button) {
        hotkey_down = true;
        wait_for_release(b, now);
        return;
    }
    if (hotkey_down) {
        const int h = hotkey_button;
        // Another button while the hotkey is held: the hotkey is being used, not tapped.
        if (phases[h] == waiting) {
            stop_waiting(h);
            phases[h] = spent;
        }
        if (hot_keys[b] != nullptr) {
            if (press_show != nullptr) press_show(b, press_combo, 0, hot_keys[b]);
            type_list(hot_keys[b], 1, last);
            phases[b] = hot_down;
            return;
        }
    }
    if (counts(b)) {
        wait_for_release(b, now);
        return;
    }
    type_list(own, 1, last);
    phases[b] = own_down;
}

void release(int b, const key_node *own, int64_t now, key_event *last) {
    if (b == hotkey_button) hotkey_down = false;
    switch (phases[b]) {
    case hot_down:
        type_list(hot_keys[b], 0, last);
        break;
    case long_down:
        send(long_presses[b].key, 0, last);
        break;
    case waiting:
        stop_waiting(b);
        // Held its whole time, though the release came at the poll that reached it.
        if (counts(b) && now - pressed_at[b] >= int64_t{long_presses[b].ms} * 1000) {
            long_key_down(b, last);
            send(long_presses[b].key, 0, last);
        } else {
            tap_list(b, own, last);
        }
        break;
    case spent:
        break;
    default:
        type_list(own, 0, last);
        break;
    }
    phases[b] = up;
}

}  // namespace

void press_change(int b, const key_node *own, int value, key_event *last) {
    press_change_at(b, own, value, now_us(), last);
}

void press_change_at(int b, const key_node *own, int value, int64_t now, key_event *last) {
    if (b < 0 || b >= button_count) return;
    if (value != 0)
        press(b, own, now, last);
    else
        release(b, own, now, last);
}

void press_tick() { press_tick_at(now_us()); }

void press_tick_at(int64_t now) {
    for (int b = 0; b < button_count && press_waiting > 0; ++b) {
        if (phases[b] != waiting || !counts(b)) continue;
        if (now - pressed_at[b] < int64_t{long_presses[b].ms} * 1000) continue;
        --press_waiting;
        // The repeat step follows the long-press key from here, as any held key.
        long_key_down(b, &last_key);
        if (b >= gpio_pin_count) xio_last_key = last_key;
    }
}

int64_t press_due_us() {
    int64_t due = INT64_MAX;
    for (int b = 0; b < button_count && press_waiting > 0; ++b) {
        if (phases[b] != waiting || !counts(b)) continue;
        const int64_t at = pressed_at[b] + int64_t{long_presses[b].ms} * 1000;
        if (at < due) due = at;
    }
    return due;
}

void press_reset() {
    for (phase &p : phases) p = up;
    press_waiting = 0;
    hotkey_down = false;
}

// SPDX-License-Identifier: MIT
// The watch (-w). The pins and expanders are set up and polled as the daemon
// does; the dispatch hands each change to show_change instead of typing it.
#include "watch.h"

#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "config.h"
#include "iic.h"
#include "idle.h"
#include "keymap.h"
#include "keynames.h"
#include "messages.h"
#include "padscan.h"
#include "presses.h"

namespace {

constexpr int line_size = 256;  // "XIO1:3 released:" and a pin's key names
constexpr int i2c_pins = (1 << 2) | (1 << 3);

// Every signal whose default would end the watch with its pins still exported: a closed
// terminal or SSH session, a reader of its output that has gone (morvex -w | head), ^C, ^\, kill.
constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

volatile std::sig_atomic_t stop = 0;
int output_error = 0;  // errno of the first line that could not be written

void on_stop(int) { stop = 1; }

// Catch the stop signals. SIGHUP, SIGQUIT or SIGPIPE ignored from the start (nohup, a
// background job) stays ignored; SIGINT and SIGTERM always end the watch, as a script that
// starts it with & and then kills it expects (its shell made SIGINT ignored).
void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (const int sig : stop_signals) {
        struct sigaction old {};
        const bool always = sig == SIGINT || sig == SIGTERM;
        if (!always && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

// A line that cannot reach standard output ends the watch: nobody reads it any more.
void note_output_error() {
    if (std::ferror(stdout) == 0 || output_error != 0) return;
    output_error = errno != 0 ? errno : EIO;
    stop = 1;
}

// " KEY_A KEY_B" for the key nodes of a list, into `out` from `at`; the new end.
int key_list(const key_node *node, char *out, int at) {
    for (; node != nullptr; node = node->next) {
        if (node->xio >= 0 || at >= line_size) continue;
        const char *name = key_name(node->key);
        at += snprintf(out + at, static_cast<size_t>(line_size - at), " %s", name != nullptr ? name : "?");
    }
    return at;
}

void show_change(int xio, int pin, int pressed) {
    char line[line_size];
    const char *what = pressed != 0 ? "pressed" : "released";
    const key_node *keys = nullptr;
    int at = 0;
    if (xio < 0) {
        at = snprintf(line, sizeof line, "GPIO %d %s:", pin, what);
        keys = gpio_keys[pin];
    } else {
        at = snprintf(line, sizeof line, "%s:%d %s:", xio_devs[xio].name, pin, what);
        keys = xio_devs[xio].keys[pin];
    }
    const int start = at;
    at = key_list(keys, line, at);
    if (at == start) snprintf(line + at, sizeof line - static_cast<size_t>(at), " no key configured");
    errno = 0;
    out_puts(line);
    note_output_error();
}

// What a long press, a hotkey combination or a tap types: "GPIO 4 held 3.0 s: KEY_POWER",
// "GPIO 22 with hotkey GPIO 5: KEY_ESC", "GPIO 5 tapped: KEY_MENU".
void show_outcome(int b, int outcome, int key, const key_node *keys) {
    char line[line_size];
    char name[button_name_size];
    button_name(b, name, sizeof name);
    int at = 0;
    if (outcome == press_held) {
        const int ms = long_presses[b].ms;
        const char *key_text = key_name(key);
        snprintf(line, sizeof line, "%s held %d.%d s: %s", name, ms / 1000, ms % 1000 / 100,
                 key_text != nullptr ? key_text : "?");
        out_puts(line);
        return;
    }
    if (outcome == press_combo) {
        char hotkey[button_name_size];
        button_name(hotkey_button, hotkey, sizeof hotkey);
        at = snprintf(line, sizeof line, "%s with hotkey %s:", name, hotkey);
    } else {
        at = snprintf(line, sizeof line, "%s tapped:", name);
    }
    key_list(keys, line, at);
    out_puts(line);
}

// Put `pin` into the polling list, which stays in ascending order.
void add_to_polling(int pin) {
    int i = gpio_count;
    for (; i > 0 && gpio_list[i - 1] > pin; --i) gpio_list[i] = gpio_list[i - 1];
    gpio_list[i] = pin;
    ++gpio_count;
}

}  // namespace

uint32_t watch_extra_pins(uint32_t pins) {
    uint32_t extra = 0;
    for (int p = 0; p < gpio_pin_count; ++p) {
        const uint32_t bit = uint32_t{1} << p;
        if ((pins & bit) == 0 || gpio_keys[p] != nullptr) continue;
        if (xio_count > 0 && (bit & i2c_pins) != 0) continue;
        extra |= bit;
    }
    return extra;
}

int watch_pins(const char *file, uint32_t free_pins) {
    catch_stop_signals();

    iic_open();
    if (init_config_file(file) != 0 && file != nullptr) return 1;  // its error is said
    const uint32_t extra = watch_extra_pins(free_pins);
    for (int p = 0; p < gpio_pin_count; ++p) {
        const uint32_t bit = uint32_t{1} << p;
        if ((extra & bit) != 0) add_to_polling(p);
        if ((free_pins & bit) != 0 && (extra & bit) == 0 && gpio_keys[p] == nullptr)
            out_printf("GPIO %d not watched: it carries the expanders' I2C bus.\n", p);
    }
    pin_watch = show_change;
    press_show = show_outcome;
    if (padscan_init() < 0) {
        padscan_release();  // the pins exported before the failure
        return 1;
    }
    errno = 0;
    out_printf("Watching %d GPIO pin(s) and %d expander(s). Press ^C to end.\n", gpio_count, xio_count);
    note_output_error();
    while (stop == 0) {
        padscan_poll();
        padscan_wait();
    }
    padscan_release();
    if (output_error == 0) {
        out_printf("Every line given back.\n");
        return 0;
    }
    // A reader that has gone is the usual end of a pipe, not a failure.
    if (output_error == EPIPE) return 0;
    err_perror_with("stdout", output_error);
    return 1;
}

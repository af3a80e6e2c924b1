// SPDX-License-Identifier: MIT
// GPIO scanner: set-up over the chosen level source (sources.h), then per
// poll one read of the mapped level register (or one read through the line
// request), the debounce of the word, the dispatch of committed changes and
// the key repeat step (repeat.h).
#include "padscan.h"

#include <syslog.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "dispatch.h"
#include "eager.h"
#include "edges.h"
#include "keymap.h"
#include "messages.h"
#include "pinsource.h"
#include "presses.h"
#include "pulls.h"
#include "repeat.h"
#include "sources.h"
#include "uinput.h"

joy_data_t joy_data;
volatile uint32_t *GPIO = nullptr;

namespace {

constexpr char sysfs_dir[] = "/sys/class/gpio";

// A pin pressed from set-up on that long has most likely never worked.
constexpr uint32_t stuck_polls = 5000 / poll_step_ms;

// What a pin stuck from set-up on reads, and why, by what the configuration makes of it.
enum stuck_case { stuck_plain, stuck_pulled_up, stuck_inverted, stuck_line };
constexpr stuck_text stuck_texts[] = {
    {"pressed", "no pull-up on it, or a normally-closed button?"},
    {"pressed", "held down, or its pull-up not set?"},
    {"pressed", "a broken wire, or a normally-open button set INVERT?"},
    {"low", "no pull-up on the interrupt line, its expander not answering, or a change not read yet?"},
};

bool look_only = false;  // the check: set up, sample once, give back

uint32_t AllMask = 0;
uint32_t InvertMask = 0;  // normally-closed buttons: their level is turned over before the debounce
uint32_t Stuck = 0;       // pins that have read pressed on every poll since set-up
uint32_t stuckAge = 0;    // polls, or steps of the grid slept through, while a pin stays stuck
uint32_t lastGpio = 0;
int bounceCount = 0;
uint32_t xGpio = 0;
// Each pin's own count of polls its level has held, 0 to 3 in two bit planes.
// While the word moves, a button pin at its third poll waits one poll more
// for the word to commit, so presses a poll apart still share a commit; then
// it commits alone, and a pin that keeps moving holds back no other pin's
// change. An expander's interrupt line never waits: served late, it would be
// read again while its buttons bounce.
uint32_t heldLo = 0;
uint32_t heldHi = 0;
uint32_t ripe = 0;  // button pins past their third poll, waiting for the word's
// The last commit holds the word sampled since and nothing has moved: a
// further commit would write the same values and dispatch nothing.
bool steady = false;
bool moved = false;  // the last poll's sample differed from the one before in a configured pin
int doRepeat = 0;
// What joy_handle_event does after the dispatch besides reading the last key: the repeat
// step (-r), the long presses' timing (while one counts its time). One word, so that a poll
// with neither pays for one test, as it did for the repeat alone.
constexpr int step_repeat = 1;
constexpr int step_long_presses = 2;
int laterSteps = 0;

// A dispatch may have started or ended a long press's count; a key map without any has none.
void note_long_presses() {
    if (press_rules == 0) return;
    laterSteps = (laterSteps & step_repeat) | (press_waiting != 0 ? step_long_presses : 0);
}

// Low latency.
bool low_latency_asked = false;  // -l
bool low_latency = false;        // -l or the configuration, from set-up on
eager_timing eager_time{};
eager_state eager{};
int64_t sampled_at = 0;        // monotonic microseconds of the last sample
int64_t started_at = 0;        // monotonic microseconds of set-up's end
int64_t repeat_tick = 0;       // when the repeat step is next due, 4 ms on from its last
key_event repeat_seen{0, -1};  // the last key event the repeat step was given
constexpr int64_t repeat_step_us = int64_t{poll_step_ms} * 1000;

int64_t monotonic_us() { return padscan_clock_ns() / 1000; }

// The steps below run only when something moved. Kept out of line, so the
// steady poll does not pay for the registers their loops save.

// Latch the sample's `pins` as their committed level and mark those that moved since their last commit.
[[gnu::noinline]] void commit(uint32_t sample, uint32_t pins) {
    joy_data.state = (joy_data.state & ~pins) | (sample & pins);
    joy_data.pending |= xGpio & pins;
    for (int i = 0; i < joy_data.pinCount; ++i) {
        const uint32_t m = pin_mask(gpio_pin(i));
        if ((pins & m) == 0) continue;
        joy_data.pressed[i] = (sample & m) == 0 ? 1 : 0;
        joy_data.changed[i] = (xGpio & m) != 0 ? 1 : 0;
    }
    xGpio &= ~pins;
}

// The word is still moving: count each pin's own polls; commit the lines at their third, the
// button pins that have waited a poll for the word.
[[gnu::noinline]] void settle_pins(uint32_t sample, uint32_t change) {
    const uint32_t third = heldHi & ~heldLo & ~change;  // counting 2 to 3 now
    const uint32_t due = (ripe & ~change) | (third & joy_data.xioMask);
    ripe = third & ~joy_data.xioMask;
    const uint32_t lo = ~heldLo | heldHi | change;
    heldHi = (heldHi | heldLo) & ~change;
    heldLo = lo;
    if (due != 0) commit(sample, due);
}

// The level word of this poll: one register read, or one read through the line request.
uint32_t sample_levels() { return (GPIO != nullptr ? GPIO[gplev0] : cdev_levels()) ^ InvertMask; }

// Once a pin has read pressed for some seconds since set-up, say why that may be; once.
[[gnu::noinline]] void watch_stuck(uint32_t sample, uint32_t polls) {
    Stuck &= ~sample;
    stuckAge += polls;
    if (Stuck == 0 || stuckAge < stuck_polls) return;
    for (int p = 0; p < max_pins; ++p) {
        if ((Stuck & pin_mask(p)) == 0) continue;
        // The system log does not reach the terminal in the foreground.
        const stuck_text t = padscan_stuck_text(p);
        log_printf(LOG_WARNING, "GPIO %d has read %s since start-up: %s", p, t.state, t.hint);
        err_printf("GPIO %d has read %s since start-up: %s\n", p, t.state, t.hint);
    }
    Stuck = 0;
}

// An expander keeps its line low until read; serve it on every poll the committed level shows it low.
[[gnu::noinline]] void serve_expander_lines() {
    for (int i = 0; i < joy_data.pinCount; ++i)
        if ((joy_data.pressed[i] & joy_data.xioPin[i]) != 0) send_gpio_keys(gpio_pin(i), joy_data.pressed[i]);
    note_long_presses();
}

// Type the long-press keys whose time has come; the last key event after them, which the
// repeat step follows. Out of line: a poll without long presses keeps its registers.
[[gnu::noinline]] key_event time_long_presses() {
    press_tick();
    note_long_presses();
    key_event last{};
    get_last_key(&last);
    return last;
}

// Each pin change of the last commit, in ascending position.
[[gnu::noinline]] void dispatch_changes() {
    joy_data.pending = 0;
    for (int i = 0; i < joy_data.pinCount; ++i) {
        if (joy_data.changed[i] != 0) {
            joy_data.changed[i] = 0;
            send_gpio_keys(gpio_pin(i), joy_data.pressed[i]);
        }
    }
    note_long_presses();
}

}  // namespace

int padscan_init() {
    int n = gpios_used();
    if (n < 0) n = 0;
    if (n > max_pins) n = max_pins;
    uint32_t x = 0;
    InvertMask = 0;

    const soc_chip chip = find_soc_chip();
    const unsigned base = chip.found != 0 ? chip.base : 0;
    std::array<int, max_pins> lines{};
    int nlines = 0;

    for (int i = 0; i < n; ++i) {
        const int p = gpio_pin(i);
        if (pin_mask(p) != 0 && (AllMask & pin_mask(p)) == 0) lines[static_cast<size_t>(nlines++)] = p;
        AllMask |= pin_mask(p);
        const int xio = is_xio(p);
        if (xio != 0) x |= pin_mask(p);
        // An interrupt line is active low whatever its expander's buttons are.
        if (xio == 0 && gpio_inverted(p) != 0) InvertMask |= pin_mask(p);
        joy_data.xioPin[i] = xio;
    }

    GPIO = nullptr;
    uint32_t first = 0;
    if (sources_open(chip, lines.data(), nlines, n, first) != 0) return -1;
    lastGpio = first ^ InvertMask;
    // The pulls change the levels: the debounce starts from the ones they give.
    if (GPIO != nullptr && block_set_pulls(GPIO, lines.data(), nlines, sources_register_pulls()))
        lastGpio = sample_levels();
    Stuck = ~lastGpio & AllMask;
    stuckAge = 0;
    if (look_only) {
        // A look leaves the edge settings to their owners.
    } else if (GPIO != nullptr) {
        // The register block says nothing of edges: the exported pins' sysfs files do.
        std::array<unsigned, max_pins> numbers{};
        for (int i = 0; i < nlines; ++i) numbers[static_cast<size_t>(i)] = base + static_cast<unsigned>(lines[i]);
        edges_use_sysfs(numbers.data(), nlines);
    } else if (cdev_edge_fd() >= 0) {
        edges_use_request(cdev_edge_fd(), cdev_path());  // lent: pinsource closes it
    }
    low_latency = low_latency_asked || latency_config.low != 0;
    if (nlines > 0 && !look_only && !edges_available())
        log_printf(LOG_WARNING,
                   low_latency ? "GPIO edges are not available through %s: sampling every millisecond."
                               : "GPIO edges are not available through %s: polling every 4 ms.",
                   GPIO != nullptr ? sysfs_dir : cdev_path());

    joy_data.enabled = 1;
    joy_data.reserved = 0;
    joy_data.pinCount = n;
    joy_data.state = 0;
    joy_data.xioMask = x;
    bounceCount = 0;
    heldLo = 0;
    heldHi = 0;
    ripe = 0;
    if (low_latency) {
        eager_time = {int64_t{latency_config.lockout_ms} * 1000, int64_t{latency_config.confirm_us}};
        eager_start(eager, lastGpio & AllMask);
        started_at = monotonic_us();
        // As at the default's first commit: whatever the pins show now is where they stand.
        commit(lastGpio & AllMask, ~uint32_t{0});
        joy_data.pending = 0;
    }

    padscan_say_latency();
    out_puts("Joystick init OK.");
    return 0;
}

namespace {

// The eager debounce's poll: commits and expander lines served at the sample that shows them.
void eager_poll() {
    const uint32_t sample = sample_levels() & AllMask;
    sampled_at = monotonic_us();
    if (Stuck != 0) {
        // Counted in 4 ms steps of time, as the default counts its polls.
        const int64_t steps = (sampled_at - started_at) / repeat_step_us;
        watch_stuck(sample, static_cast<uint32_t>(steps) - stuckAge);
    }
    const eager_result r = eager_step(eager, eager_time, sample, joy_data.xioMask, sampled_at);
    moved = ((sample ^ lastGpio) & AllMask) != 0;  // the seed's unconfigured bits are no motion
    lastGpio = sample;
    // An expander line reads as low only on the poll that serves it.
    const uint32_t state = (eager.committed | joy_data.xioMask) & ~r.serve;
    if (r.changed != 0 || state != joy_data.state) {
        xGpio = r.changed;
        commit(state, ~uint32_t{0});
    }
    joy_handle_event();
}

// Low latency: the repeat step runs when the last key event changes, then every 4 ms while it is a press.
bool repeat_due(const key_event &last) {
    if (last.key != repeat_seen.key || last.value != repeat_seen.value) {
        repeat_seen = last;
        repeat_tick = sampled_at + repeat_step_us;
        return true;
    }
    if (last.value == 0 || sampled_at < repeat_tick) return false;
    repeat_tick += repeat_step_us;
    return true;
}

}  // namespace

int64_t padscan_clock_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void padscan_look_only() { look_only = true; }

stuck_text padscan_stuck_text(int pin) {
    // An interrupt line is active low whatever the buttons behind it are.
    if (is_xio(pin) != 0) return stuck_texts[stuck_line];
    if (gpio_inverted(pin) != 0) return stuck_texts[stuck_inverted];
    return stuck_texts[gpio_pull(pin) == pull_up ? stuck_pulled_up : stuck_plain];
}

uint32_t padscan_levels() { return sample_levels() & AllMask; }

void padscan_poll() {
    if (joy_data.enabled == 0) return;
    if (low_latency) {
        eager_poll();
        return;
    }

    const uint32_t sample = sample_levels() & AllMask;
    if (Stuck != 0) watch_stuck(sample, 1);
    const uint32_t change = sample ^ lastGpio;
    if (change != 0) {
        moved = (change & AllMask) != 0;  // the seed's unconfigured bits are no motion
        // Expander lines take part in the debounce but are never dispatched as changes.
        xGpio = (xGpio | change) & ~joy_data.xioMask;
        lastGpio = sample;
        bounceCount = 1;
        settle_pins(sample, change);
    } else {
        // xGpio holds no expander line: the branch above masks what it adds.
        moved = false;
        if (bounceCount <= 1) {
            ++bounceCount;
            steady = false;  // a word counting towards its commit
            settle_pins(sample, 0);
        } else if (!steady) {
            commit(sample, ~uint32_t{0});  // the third equal poll: every pin has held three
            steady = true;
            heldLo = heldHi = ~uint32_t{0};
            ripe = 0;
        }
    }
    joy_handle_event();
}

bool padscan_idle() {
    if (joy_data.enabled == 0) return false;
    if (low_latency) {
        if ((eager.locked | eager.waiting) != 0 || lastGpio != eager.committed) return false;
    } else if (bounceCount < 2 || !steady) {
        return false;
    }
    if ((joy_data.xioMask & ~joy_data.state) != 0) return false;  // an expander waits to be read
    if (laterSteps == 0) return true;
    if ((laterSteps & step_long_presses) != 0) return false;  // a long press counts its time
    key_event last{};
    get_last_key(&last);
    return last.value == 0;  // else the repeat schedule runs
}

void padscan_slept(uint32_t steps) {
    if (Stuck != 0) watch_stuck(0, steps);
}

bool padscan_unchanged() { return (sample_levels() & AllMask) == lastGpio; }

bool padscan_moved() { return moved; }

void joy_handle_event() {
    static repeat_state repeat = {0, 0, -1, -1};

    if ((joy_data.xioMask & ~joy_data.state) != 0) serve_expander_lines();
    if (joy_data.pending != 0) dispatch_changes();

    key_event last{};
    get_last_key(&last);
    if (laterSteps == 0) return;  // neither repeat nor a long press: one test, as before either
    if (laterSteps != step_repeat) {
        last = time_long_presses();
        if (doRepeat == 0) return;  // the clock stands still while repeat is off
    }
    // The gamepad declares no repeat: a held button stays one press, taken up as a key not followed.
    const int held = last.value != 0 && is_gamepad_button(last.key) ? 0 : last.value;
    if (low_latency && !repeat_due(key_event{last.key, held})) return;
    const int value = repeat_step(repeat, last.key, held);
    if (value >= 0) sendKey(last.key, value);
}

void joy_enable_repeat() {
    doRepeat = 1;
    laterSteps |= step_repeat;
}

void joy_enable_low_latency() { low_latency_asked = true; }

bool padscan_low_latency() { return low_latency; }

void padscan_say_latency() {
    if (!low_latency_asked && latency_config.low == 0) return;
    // An expander's line is served at its first low sample: no confirm sample there.
    out_printf("Low latency: lock-out %d ms, confirm %d us on GPIO pins, none on expander pins.\n",
               latency_config.lockout_ms, latency_config.confirm_us);
}

int64_t padscan_due() {
    int64_t due = eager_deadline(eager);
    if (doRepeat != 0 && repeat_seen.value > 0 && repeat_tick < due) due = repeat_tick;
    if ((laterSteps & step_long_presses) != 0) {
        const int64_t at = press_due_us();
        if (at < due) due = at;
    }
    return due;
}

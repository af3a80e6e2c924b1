// SPDX-License-Identifier: MIT
// GPIO scanner: exports the configured pins through sysfs, samples all of them
// with one read of the mapped level register (or one read through a line
// request) per poll, debounces the word, dispatches committed changes and
// generates key repeats.
#include "padscan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "dispatch.h"
#include "eager.h"
#include "edges.h"
#include "keymap.h"
#include "pinsource.h"
#include "pulls.h"
#include "uinput.h"

joy_data_t joy_data;
volatile uint32_t *GPIO = nullptr;

namespace {

constexpr size_t gplev0 = 13;         // word index of the pin level register
constexpr uint32_t poll_step_ms = 4;  // nominal time of one poll
constexpr int max_pins = 32;          // GPIO 0..31 fit one level word

constexpr char export_path[] = "/sys/class/gpio/export";
constexpr char direction_fmt[] = "/sys/class/gpio/gpio%u/direction";
constexpr char sysfs_dir[] = "/sys/class/gpio";
constexpr char unexport_path[] = "/sys/class/gpio/unexport";
constexpr size_t block_bytes = 4096;  // the mapped GPIO block
constexpr char mem_path[] = "/dev/mem";
constexpr char gpiomem_path[] = "/dev/gpiomem";

// Repeat schedule: delay before each state's event, the event's value, the state after.
constexpr std::array<uint32_t, 4> repeat_delay = {80, 200, 40, 40};
constexpr std::array<int, 4> repeat_value = {0, 1, 0, 1};
constexpr std::array<int, 4> repeat_next = {1, 2, 3, 2};

// Deadlines are found by equality, so every delay must be a whole number of polls.
constexpr bool delays_fit_clock() {
    for (uint32_t d : repeat_delay)
        if (d % poll_step_ms != 0) return false;
    return true;
}
static_assert(delays_fit_clock(), "repeat delays must be multiples of the poll step");

// A pin pressed from set-up on that long has most likely never worked.
constexpr uint32_t stuck_polls = 5000 / poll_step_ms;

uint32_t AllMask = 0;
uint32_t InvertMask = 0;  // normally-closed buttons: their level is turned over before the debounce
uint32_t Stuck = 0;       // pins that have read pressed on every poll since set-up
uint32_t stuckAge = 0;    // polls, or steps of the grid slept through, while a pin stays stuck
int GpioFile = -1;
uint32_t lastGpio = 0;
int bounceCount = 0;
uint32_t xGpio = 0;
// The last commit holds the word sampled since and nothing has moved: a
// further commit would write the same values and dispatch nothing.
bool steady = false;
// sysfs numbers whose export this process made, so that a release gives back only those.
std::array<unsigned, max_pins> exported_numbers{};
int exported_count = 0;
bool moved = false;  // the last poll's sample differed from the one before in a configured pin
int doRepeat = 0;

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

int64_t monotonic_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The level word covers GPIO 0..31 only; any other number has no bit.
constexpr uint32_t pin_mask(int p) { return (p >= 0 && p < max_pins) ? (uint32_t{1} << p) : 0; }

// One write, then close; 0 or the write's errno.
int write_file(int fd, const char *text) {
    const size_t n = strlen(text);
    const int e = write(fd, text, n) == static_cast<ssize_t>(n) ? 0 : errno;
    close(fd);
    return e;
}

// The steps below run only when something moved. Kept out of line, so the
// steady poll does not pay for the registers their loops save.

// Latch the sample as the committed level and mark every pin that moved since the last commit.
[[gnu::noinline]] void commit(uint32_t sample) {
    joy_data.state = sample;
    joy_data.pending = xGpio;
    for (int i = 0; i < joy_data.pinCount; ++i) {
        const uint32_t m = pin_mask(gpio_pin(i));
        joy_data.pressed[i] = (sample & m) == 0 ? 1 : 0;
        joy_data.changed[i] = (xGpio & m) != 0 ? 1 : 0;
    }
    xGpio = 0;
}

// Writes one sysfs number to `path`; -1 if the file cannot be opened, else 0 or the write's errno.
int write_number(const char *path, unsigned number) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return -1;
    std::array<char, 16> text{};
    snprintf(text.data(), text.size(), "%u", number);
    return write_file(fd, text.data());
}

// An export refused as busy: the line is exported already, or a line request holds it. One
// exported as an input (by an earlier run, say) is ours to read; anything else belongs to
// another program, which is told and left alone.
bool held_by_other(const char *direction_path) {
    const int fd = open(direction_path, O_RDONLY);
    if (fd < 0) return true;  // no sysfs pin: a line request holds it
    std::array<char, 8> text{};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    return n < 2 || strncmp(text.data(), "in", 2) != 0;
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
        syslog(LOG_WARNING, "GPIO %d has read pressed since start-up: no pull-up on it, or a normally-closed button?",
               p);
        fprintf(stderr, "GPIO %d has read pressed since start-up: no pull-up on it, or a normally-closed button?\n", p);
    }
    Stuck = 0;
}

// A line another program holds.
void report_busy(int gpio) { fprintf(stderr, "GPIO %d is in use by another program.\n", gpio); }

// No known controller: the BCM2835 block through /dev/mem, every failure reported at once.
int open_memory() {
    source_failure f{};
    GPIO = map_block(mem_path, gpio_block_address(), "mmap", GpioFile, f);
    if (GPIO != nullptr) {
        lastGpio = sample_levels();  // unmasked: unconfigured bits look like changes, never dispatched
        return 0;
    }
    errno = f.err;
    perror(f.prefix);
    puts(GpioFile < 0 ? "Failed to open memory" : "Failed to map memory");
    return -1;
}

// Exports the first `n` configured pins as `base` + GPIO and makes them inputs; -1 when the export
// file cannot be opened.
int export_pins(unsigned base, int n) {
    for (int i = 0; i < n; ++i) {
        const unsigned number = base + static_cast<unsigned>(gpio_pin(i));
        const int e = write_number(export_path, number);
        if (e < 0) {
            perror(export_path);
            return -1;
        }
        if (e == 0 && exported_count < max_pins) exported_numbers[static_cast<size_t>(exported_count++)] = number;
        std::array<char, 64> direction{};
        snprintf(direction.data(), direction.size(), direction_fmt, number);
        if (e == EBUSY && held_by_other(direction.data())) {
            report_busy(gpio_pin(i));  // still sampled: reading the level disturbs nobody
            continue;
        }
        const int fd = open(direction.data(), O_WRONLY);
        if (fd >= 0) {
            (void)write_file(fd, "in");  // a refused direction leaves the pin as it was
        } else {
            perror(direction.data());  // the pin is sampled all the same
        }
    }
    return 0;
}

// The register block of `path` once the pins are exported as inputs; true when mapped.
bool map_exported(const char *path, uint64_t offset, const char *map_prefix, unsigned base, int npins,
                  source_failure &f, int &result) {
    GPIO = map_block(path, offset, map_prefix, GpioFile, f);
    if (GPIO == nullptr) {
        padscan_exit();  // the next source does not need this descriptor
        return false;
    }
    result = export_pins(base, npins);
    return true;
}

// The first source that works, in order: /dev/mem, the character device (levels and edges from one
// request, no sysfs), /dev/gpiomem. The failures are reported only when none does. The register
// block only where sysfs can make the pins inputs; the pins are exported once it is mapped.
int open_sources(const soc_chip &chip, const int *lines, int nlines, unsigned base, bool exported, int npins) {
    std::array<source_failure, 3> failed{};
    size_t nfailed = 0;
    const char *source = nullptr;
    uint32_t first = 0;
    int result = 0;
    if (exported && map_exported(mem_path, gpio_block_address(), "mmap", base, npins, failed[nfailed], result))
        source = mem_path;
    else if (exported)
        ++nfailed;
    if (source == nullptr) {
        if (cdev_request(chip.label, lines, nlines, first, failed[nfailed]) == 0)
            source = cdev_path();
        else
            ++nfailed;
    }
    if (source == nullptr && exported) {
        if (map_exported(gpiomem_path, 0, "mmap /dev/gpiomem", base, npins, failed[nfailed], result))
            source = gpiomem_path;
        else
            ++nfailed;
    }
    if (result != 0) return -1;
    if (GPIO != nullptr) first = GPIO[gplev0];
    if (source == nullptr) {
        bool busy = false;
        for (size_t i = 0; i < nfailed; ++i) {
            for (int p = 0; p < max_pins; ++p)
                if ((failed[i].busy & pin_mask(p)) != 0) report_busy(p);
            busy = busy || failed[i].busy != 0;
            if (failed[i].busy != 0) continue;
            errno = failed[i].err;
            perror(failed[i].prefix);
        }
        if (!busy) puts("Failed to map memory");  // a line in use is no failure to map
        return -1;
    }
    if (source != mem_path) printf("Reading GPIO levels through %s.\n", source);
    lastGpio = first ^ InvertMask;  // unmasked, as read
    return 0;
}

// An expander keeps its line low until read; serve it on every poll the committed level shows it low.
[[gnu::noinline]] void serve_expander_lines() {
    for (int i = 0; i < joy_data.pinCount; ++i)
        if ((joy_data.pressed[i] & joy_data.xioPin[i]) != 0) send_gpio_keys(gpio_pin(i), joy_data.pressed[i]);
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
    // sysfs makes the pins inputs for a register source; the character device needs no export.
    const bool exported = chip.found == 0 || (chip.in_sysfs != 0 && chip.registers != 0);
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
    int r = 0;
    if (chip.found == 0)
        r = export_pins(base, n) != 0 ? -1 : open_memory();
    else
        r = open_sources(chip, lines.data(), nlines, base, exported, n);
    if (r != 0) return -1;
    // The pulls change the levels: the debounce starts from the ones they give.
    if (GPIO != nullptr && block_set_pulls(GPIO, chip.found != 0 ? chip.label : nullptr, lines.data(), nlines))
        lastGpio = sample_levels();
    Stuck = ~lastGpio & AllMask;
    stuckAge = 0;
    if (GPIO != nullptr) {
        // The register block says nothing of edges: the exported pins' sysfs files do.
        std::array<unsigned, max_pins> numbers{};
        for (int i = 0; i < nlines; ++i) numbers[static_cast<size_t>(i)] = base + static_cast<unsigned>(lines[i]);
        edges_use_sysfs(numbers.data(), nlines);
    }
    low_latency = low_latency_asked || latency_config.low != 0;
    if (nlines > 0 && !edges_available())
        syslog(LOG_WARNING,
               low_latency ? "GPIO edges are not available through %s: sampling every millisecond."
                           : "GPIO edges are not available through %s: polling every 4 ms.",
               GPIO != nullptr ? sysfs_dir : cdev_path());

    joy_data.enabled = 1;
    joy_data.reserved = 0;
    joy_data.pinCount = n;
    joy_data.state = 0;
    joy_data.xioMask = x;
    bounceCount = 0;
    if (low_latency) {
        eager_time = {int64_t{latency_config.lockout_ms} * 1000, int64_t{latency_config.confirm_us}};
        eager_start(eager, lastGpio & AllMask);
        started_at = monotonic_us();
        // As at the default's first commit: whatever the pins show now is where they stand.
        commit(lastGpio & AllMask);
        joy_data.pending = 0;
    }

    puts("Joystick init OK.");
    return 0;
}

void padscan_exit() {
    if (GpioFile >= 0) close(GpioFile);
    GpioFile = -1;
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
        commit(state);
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

uint32_t padscan_levels() { return sample_levels() & AllMask; }

void padscan_release() {
    for (int i = 0; i < exported_count; ++i) write_number(unexport_path, exported_numbers[static_cast<size_t>(i)]);
    exported_count = 0;
    cdev_release();
    if (GPIO != nullptr) munmap(const_cast<uint32_t *>(GPIO), block_bytes);
    GPIO = nullptr;
    padscan_exit();
}

void padscan_poll() {
    if (joy_data.enabled == 0) return;
    if (low_latency) {
        eager_poll();
        return;
    }

    const uint32_t sample = sample_levels() & AllMask;
    if (Stuck != 0) watch_stuck(sample, 1);
    if (sample != lastGpio) {
        moved = ((sample ^ lastGpio) & AllMask) != 0;  // the seed's unconfigured bits are no motion
        // Expander lines take part in the debounce but are never dispatched as changes.
        xGpio = (xGpio | (sample ^ lastGpio)) & ~joy_data.xioMask;
        lastGpio = sample;
        bounceCount = 1;
    } else {
        // xGpio holds no expander line: the branch above masks what it adds.
        moved = false;
        if (bounceCount <= 1) {
            ++bounceCount;
            steady = false;  // a word counting towards its commit
        } else if (!steady) {
            commit(sample);  // the third equal poll
            steady = true;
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
    if (doRepeat != 0) {
        key_event last{};
        get_last_key(&last);
        if (last.value != 0) return false;  // the repeat schedule runs
    }
    return true;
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
    if (doRepeat == 0) return;  // the clock stands still while repeat is off
    // The gamepad declares no repeat: a held button stays one press, taken up as a key not followed.
    const int held = last.value != 0 && is_gamepad_button(last.key) ? 0 : last.value;
    if (low_latency && !repeat_due(key_event{last.key, held})) return;
    const int value = repeat_step(repeat, last.key, held);
    if (value >= 0) sendKey(last.key, value);
}

void joy_enable_repeat() { doRepeat = 1; }

void joy_enable_low_latency() { low_latency_asked = true; }

bool padscan_low_latency() { return low_latency; }

int64_t padscan_due() {
    int64_t due = eager_deadline(eager);
    if (doRepeat != 0 && repeat_seen.value > 0 && repeat_tick < due) due = repeat_tick;
    return due;
}

int repeat_step(repeat_state &s, int key, int value) {
    int send = -1;
    if (value != 0 && key == s.prev_key) {
        if (s.idx < 0) {
            s.idx = 0;
            s.t_next = s.t_now + repeat_delay[0];
        } else if (s.t_now == s.t_next) {
            send = repeat_value[s.idx];
            s.idx = repeat_next[s.idx];
            s.t_next = s.t_now + repeat_delay[s.idx];
        }
    } else {
        // A release, or a press of another key: take it up, start on the next poll.
        s.prev_key = key;
        s.idx = -1;
        s.t_next = s.t_now;
    }
    s.t_now += poll_step_ms;
    return send;
}

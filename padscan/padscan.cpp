// SPDX-License-Identifier: MIT
// GPIO scanner: exports the configured pins through sysfs, samples all of them
// with one read of the mapped level register per poll, debounces the word,
// dispatches committed changes and generates key repeats.
#include "padscan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch.h"
#include "keymap.h"
#include "uinput.h"

joy_data_t joy_data;
volatile uint32_t *GPIO = nullptr;

namespace {

constexpr off_t gpio_base = 0x20200000;  // BCM2835 GPIO block, physical address
constexpr size_t block_size = 4096;      // length of the mapped block
constexpr size_t gplev0 = 13;            // word index of the pin level register
constexpr uint32_t poll_step_ms = 4;     // nominal time of one poll
constexpr int max_pins = 32;             // GPIO 0..31 fit one level word

constexpr char export_path[] = "/sys/class/gpio/export";
constexpr char direction_fmt[] = "/sys/class/gpio/gpio%u/direction";
constexpr char mem_path[] = "/dev/mem";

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

uint32_t AllMask = 0;
int GpioFile = -1;
char *GpioMemory = nullptr;
void *GpioMemoryMap = nullptr;
uint32_t lastGpio = 0;
int bounceCount = 0;
uint32_t xGpio = 0;
// The last commit holds the word sampled since and nothing has moved: a
// further commit would write the same values and dispatch nothing.
bool steady = false;
int doRepeat = 0;

// The level word covers GPIO 0..31 only; any other number has no bit.
constexpr uint32_t pin_mask(int p) {
    return (p >= 0 && p < max_pins) ? (uint32_t{1} << p) : 0;
}

// Write-only open, one unchecked write, close: a pin already exported passes silently.
void write_file(int fd, const char *text) {
    const ssize_t r = write(fd, text, strlen(text));
    (void)r;
    close(fd);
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

// An expander keeps its line low until read; serve it on every poll the committed level shows it low.
[[gnu::noinline]] void serve_expander_lines() {
    for (int i = 0; i < joy_data.pinCount; ++i)
        if ((joy_data.pressed[i] & joy_data.xioPin[i]) != 0)
            send_gpio_keys(gpio_pin(i), joy_data.pressed[i]);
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

    for (int i = 0; i < n; ++i) {
        const int p = gpio_pin(i);
        int fd = open(export_path, O_WRONLY);
        if (fd < 0) {
            perror(export_path);
            return -1;
        }
        std::array<char, 16> number{};
        snprintf(number.data(), number.size(), "%u", static_cast<unsigned>(p));
        write_file(fd, number.data());

        std::array<char, 64> direction{};
        snprintf(direction.data(), direction.size(), direction_fmt, static_cast<unsigned>(p));
        fd = open(direction.data(), O_WRONLY);
        if (fd >= 0) {
            write_file(fd, "in");
        } else {
            perror(direction.data());  // the pin is sampled all the same
        }

        AllMask |= pin_mask(p);
        const int xio = is_xio(p);
        if (xio != 0) x |= pin_mask(p);
        joy_data.xioPin[i] = xio;
    }

    GPIO = nullptr;
    GpioMemory = nullptr;

    GpioFile = open(mem_path, O_RDWR | O_SYNC);
    if (GpioFile < 0) {
        perror(mem_path);
        puts("Failed to open memory");
        return -1;
    }

    GpioMemory = static_cast<char *>(malloc(block_size + block_size - 1));
    if (GpioMemory == nullptr) {
        perror("malloc");
        puts("Failed to allocate memory map");
        return -1;
    }
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(GpioMemory) % block_size;
    if (misalign != 0) GpioMemory += block_size - misalign;

    GpioMemoryMap = mmap(GpioMemory, block_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                         GpioFile, gpio_base);
    if (GpioMemoryMap == MAP_FAILED) {
        perror("mmap");
        puts("Failed to map memory");
        return -1;
    }
    close(GpioFile);  // the mapping outlives the descriptor
    GpioFile = -1;

    GPIO = static_cast<volatile uint32_t *>(GpioMemoryMap);
    lastGpio = GPIO[gplev0];  // unmasked: unconfigured bits look like changes, never dispatched

    joy_data.enabled = 1;
    joy_data.reserved = 0;
    joy_data.pinCount = n;
    joy_data.state = 0;
    joy_data.xioMask = x;
    bounceCount = 0;

    puts("Joystick init OK.");
    return 0;
}

void padscan_exit() {
    if (GpioFile >= 0) close(GpioFile);
    GpioFile = -1;
}

void padscan_poll() {
    if (joy_data.enabled == 0) return;

    const uint32_t sample = GPIO[gplev0] & AllMask;
    if (sample != lastGpio) {
        // Expander lines take part in the debounce but are never dispatched as changes.
        xGpio = (xGpio | (sample ^ lastGpio)) & ~joy_data.xioMask;
        lastGpio = sample;
        bounceCount = 1;
    } else {
        xGpio &= ~joy_data.xioMask;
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

void joy_handle_event() {
    static repeat_state repeat = {0, 0, -1, -1};

    if ((joy_data.xioMask & ~joy_data.state) != 0) serve_expander_lines();
    if (joy_data.pending != 0) dispatch_changes();

    key_event last{};
    get_last_key(&last);
    if (doRepeat == 0) return;  // the clock stands still while repeat is off
    const int value = repeat_step(repeat, last.key, last.value);
    if (value >= 0) sendKey(last.key, value);
}

void joy_enable_repeat() { doRepeat = 1; }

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

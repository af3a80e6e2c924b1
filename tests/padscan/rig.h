// SPDX-License-Identifier: MIT
// Test rig for the GPIO scanner linked on its own: recording stand-ins for the
// key map and dispatch it calls, a fake sysfs, device tree, /dev/mem,
// /dev/gpiomem and GPIO character device behind link-time wraps of the C
// library calls, and a runner that plays each scenario in a forked child so
// the scanner's process-wide state starts fresh.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "keymap.h"

namespace rig {

constexpr uint32_t all_high = 0xFFFFFFFFu;  // every button released
constexpr uint32_t bit(int p) { return uint32_t{1} << p; }
// `level` with the given pins pulled low (pressed).
constexpr uint32_t low(uint32_t level, std::initializer_list<int> pins) {
    for (int p : pins) level &= ~bit(p);
    return level;
}

// What one poll() of the scanner gives: after `after_us` of the fake clock (-1: at its bound),
// `revents` on its first descriptor, or with `err` set it fails so instead; with neither it times
// out then (late, past the bound, as a busy kernel wakes). An event past the bound is a time-out.
struct PollReply {
    int64_t after_us;
    short revents;
    int err;
};

// The wait's world: a monotonic clock that moves only as poll() and clock_nanosleep() say, and the
// replies the scanner's polls get in order (past the last one, each poll times out).
struct Waits {
    bool on = false;
    std::vector<PollReply> replies;
};

// A GPIO chip as sysfs and the character device show it.
struct Chip {
    std::string label;
    unsigned base = 0;  // sysfs number of line 0
    unsigned lines = 54;
    bool in_sysfs = true;  // listed as /sys/class/gpio/gpiochip<base>
    bool device = true;    // has a /dev/gpiochipN (N: position among the chips)
};

struct Board {
    std::vector<int> pins;             // configured GPIO pins, ascending
    uint32_t xio_lines = 0;            // bit p: pin p is an expander interrupt line
    std::map<int, int> keys;           // key code typed by each key pin (default 100 + pin)
    std::set<int> gamepad;             // key codes the gamepad declares (is_gamepad_button)
    key_event xio_event{0, 0};         // what serving any expander line records as last key
    uint32_t level = all_high;         // GPLEV0 at set-up
    std::map<int, int> pulls;          // pull asked for each pin (pin_pull; default as is)
    uint32_t inverted = 0;             // bit p: pin p is a normally-closed button
    std::map<size_t, uint32_t> words;  // block words other than GPLEV0, as the mapping shows them
    // Fake devices.
    int export_fail_at = -1;  // index of the export open that fails, -1 none
    int export_errno = EACCES;
    int export_write_errno = 0;   // non-zero: every export write fails (already exported)
    uint32_t direction_fail = 0;  // bit p: pin p's direction file cannot be opened
    uint32_t outputs = 0;         // bit p: pin p's direction file reads "out" (another program's)
    int mem_errno = 0;            // non-zero: /dev/mem cannot be opened
    int mmap_errno = 0;           // non-zero: mapping /dev/mem fails
    // The kernel's view of the GPIO hardware; the defaults are a board without any.
    std::vector<Chip> chips;
    bool sysfs_export = true;  // /sys/class/gpio lists "export"
    bool sysfs_dir = true;     // /sys/class/gpio exists
    std::string ranges;        // bytes of /proc/device-tree/soc/ranges
    bool has_ranges = false;
    std::string compatible;      // the GPIO node's compatible strings, each with its NUL ("": no node)
    int gpiomem_errno = ENOENT;  // non-zero: /dev/gpiomem cannot be opened
    int gpiomem_mmap_errno = 0;
    int chipdev_errno = 0;      // non-zero: opening any /dev/gpiochipN fails so
    int request_errno = 0;      // non-zero: GPIO_V2_GET_LINE_IOCTL fails so
    int lineinfo_errno = 0;     // non-zero: GPIO_V2_GET_LINEINFO_IOCTL fails so (a kernel before v2)
    uint32_t lines_in_use = 0;  // bit p: the chip's line info reports line p in use
    int edge_errno = ENXIO;     // non-zero: a request with edge flags fails so (no interrupts)
    int bias_errno = 0;         // non-zero: a request with attributes (the pulls) fails so
    int values_errno = 0;       // non-zero: GPIO_V2_LINE_GET_VALUES_IOCTL fails so
    int values_fail_after = 0;  // ... after this many reads that worked
    int events_errno = 0;       // non-zero: reading the request's event records fails so
    Waits waits;                // off: poll, clock_gettime and clock_nanosleep are the machine's
};

// Big-endian words, as /proc/device-tree holds them.
std::string be_words(std::initializer_list<uint32_t> words);

// One set-up case: the board, what the scanner did to it, and what it printed.
struct SetupCase {
    const char *name;
    Board setup;
    std::vector<std::string> log;
    const char *out;
    const char *err;
};
inline void PrintTo(const SetupCase &c, std::ostream *os) { *os << c.name; }
// Runs `body` on the case's board and checks the log and both outputs against it.
void expect_setup(const SetupCase &c, const std::function<void()> &body);

// What exporting one sysfs number and making it an input logs.
std::vector<std::string> export_lines(unsigned number);

// Boards as their kernels present them, with the given pins configured. Each
// has sysfs with export and /dev/mem mapping the block; /dev/gpiomem is absent.
// The BCM2835's GPIO node says brcm,bcm2835-gpio, the BCM2711's brcm,bcm2711-gpio; the Pi 5's has none.
Board pi_zero(std::vector<int> pins, unsigned base = 458);  // pinctrl-bcm2835, peripherals at 0x20000000
Board pi3(std::vector<int> pins);  // firmware chip on gpiochip0 (base 450), pinctrl-bcm2835 458 on gpiochip1
Board pi4(std::vector<int> pins);  // pinctrl-bcm2711 512 on gpiochip0, base at offset 8 of ranges
Board pi5(std::vector<int> pins);  // two other chips, then pinctrl-rp1 571 on gpiochip2; no register block

struct Outcome {
    int status = -1;               // child exit status, -1 if it did not exit
    std::string out, err;          // child's standard output and error
    std::vector<std::string> log;  // one line per recorded event
    long last_key_reads = 0;       // calls of get_last_key
    long value_reads = 0;          // GPIO_V2_LINE_GET_VALUES_IOCTL calls
    // Only the lines whose kind (second word) is one of `kinds`.
    std::vector<std::string> only(const std::string &kinds) const;
};

// Run `body` in a forked child against `setup`.
Outcome run(const Board &setup, const std::function<void()> &body);

// Child side helpers.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int init();                 // padscan_init, noted as "init <result>"
void poll(uint32_t level);  // drive the pins (GPLEV0 and the lines), then padscan_poll
void polls(int n, uint32_t level);
int poll_index();                 // index of the next poll, 0 first
void set_xio_event(key_event e);  // what serving an expander line records from now on

// A run of polls at one level, for table-driven scripts.
struct Segment {
    int polls;
    uint32_t level;
};
void play(const std::vector<Segment> &script);

}  // namespace rig

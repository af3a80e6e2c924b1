// SPDX-License-Identifier: MIT
// GPIO scanner: pin set-up, debounce, dispatch of changes, key repeat.
// padscan.cpp debounces and dispatches; the choice of level source and its
// messages are in sources.cpp (with padscan_exit and padscan_release), the
// repeat schedule in repeat.h, the eager debounce in eager.h, the wait
// between polls in idle.h.
//
// Set-up, as padscan_init does it (the files it reads: pinsource.h):
// 1. The SoC's pin controller is looked up by its label: pinctrl-bcm2835 or
//    pinctrl-bcm2711 (register block usable) or pinctrl-rp1 (Pi 5).
// 2. No known controller (no such chip in /sys/class/gpio, nor on a
//    character device where sysfs has no export file): GPIO n is exported as
//    n, the block is mapped from /dev/mem at the device tree's address
//    (0x20200000 without one), and every failure is reported at once as it
//    always was ("/dev/mem: ..." + "Failed to open memory", "mmap: ..." +
//    "Failed to map memory").
// 3. A known controller listed in sysfs with registers: GPIO n is exported as
//    base + n and made an input there. Then the first source that works:
//    /dev/mem at the device tree's address, /dev/gpiomem at offset 0, the
//    character device. Before the character device the lines are written to
//    /sys/class/gpio/unexport (a line held by sysfs is EBUSY to a request).
//    pinctrl-rp1, or a controller not listed in sysfs (or listed without an
//    export file): the character device only, nothing exported.
// 4. Character device: the /dev/gpiochipN whose chip info carries the label;
//    one GPIO_V2_GET_LINE_IOCTL for all configured pins as inputs, with one
//    bias attribute per pull the configuration asks for (none: bias left as
//    it is; refused: asked again without, the pins reported); each poll is
//    one GPIO_V2_LINE_GET_VALUES_IOCTL. `GPIO` stays null then.
// 5. A source other than /dev/mem prints "Reading GPIO levels through PATH."
//    before "Joystick init OK.". When none works, each failure is printed in
//    order (perror: "/dev/mem", "mmap", "/dev/gpiomem", "mmap /dev/gpiomem",
//    "/dev/gpiochipN", or "/dev/gpiochip*" when no device carries the label),
//    then "Failed to map memory", and set-up fails.
// Mappings let the kernel choose the address (no MAP_FIXED, no heap block).
// 6. A register source gets the asked pulls of the pins this run exports, and
//    of no other: before the export, one line request with bias flags on the
//    free ones, released at once, lets the pin controller driver set them;
//    where no character device takes such a request, they are written into
//    the block (pulls.h) and the first levels are read again after them.
//
// Normally-closed buttons (INVERT): their bits of every sample are turned
// over before the debounce, so a pressed button reads 0 like any other.
// A pin that reads pressed on every poll for 5 s from set-up gets one
// warning, in the system log and on standard error, with the hint that fits
// the pin (padscan_stuck_text, which the check prints too).
//
// Low latency (-l or LATENCY LOW, eager.h): a change is typed at the first
// sample that shows it, then the pin rests for its lock-out. Key repeat keeps
// its schedule, counted from the key's press. The wait between polls, and
// the sleep while idle: idle.h.
#pragma once
#include <cstdint>

struct joy_data_t {
    int enabled;
    int reserved;
    int pinCount;
    uint32_t state;    // committed level word, bit n = GPIO n (1 released)
    uint32_t pending;  // change mask of the last commit, not yet dispatched
    uint32_t xioMask;  // bit n: GPIO n is an expander interrupt line
    int pressed[32];
    int changed[32];
    int xioPin[32];
};
static_assert(sizeof(joy_data_t) == 102 * sizeof(int), "joy_data is 102 ints");

extern joy_data_t joy_data;
extern volatile uint32_t *GPIO;  // the mapped block; null while levels come from a line request

// Export and sample the configured pins, open the first level source that works; 0 or -1.
int padscan_init();
// Make padscan_init a look only, for the check: no edge source set up, nothing logged.
void padscan_look_only();
// Why GPIO `pin` may read pressed from set-up on: what it reads (`state`) and a hint that fits a
// plain pin, one with PULL UP, one set INVERT or an expander's interrupt line.
struct stuck_text {
    const char *state;
    const char *hint;
};
stuck_text padscan_stuck_text(int pin);
// Close the memory device if a failed mapping left it open.
void padscan_exit();
// After a successful padscan_init: one sample of the set-up pins, bit n = GPIO n (1 released).
uint32_t padscan_levels();
// Give back what padscan_init took: the pins it exported, the line request, the mapping.
void padscan_release();
// One sample and debounce step, then joy_handle_event.
void padscan_poll();
// Nothing in motion: the last sample is committed, no expander line is active, no key repeats.
bool padscan_idle();
// `steps` steps of the 4 ms grid passed asleep, without a poll: they count towards the stuck-pin warning.
void padscan_slept(uint32_t steps);
// One more sample, outside the debounce: true when the levels still equal the last poll's.
bool padscan_unchanged();
// Whether the last poll found a configured pin's level changed since the poll before.
bool padscan_moved();
// Serve expander lines, dispatch committed changes, run the repeat step.
void joy_handle_event();
// Switch the key repeat generator on.
void joy_enable_repeat();
// Switch the eager debounce on for this run, whatever the configuration says (-l).
void joy_enable_low_latency();
// Whether this run debounces eagerly (-l or LATENCY LOW); known once set-up succeeded.
bool padscan_low_latency();
// With -l or LATENCY LOW (the configuration loaded), one line naming the mode and its times.
void padscan_say_latency();
// Low latency: the monotonic instant in microseconds at which a sample is next due; INT64_MAX if none.
int64_t padscan_due();
// The monotonic clock in nanoseconds: the one clock the scanner and its idle wait read.
int64_t padscan_clock_ns();

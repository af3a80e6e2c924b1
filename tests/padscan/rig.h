// SPDX-License-Identifier: MIT
// Test rig for the GPIO scanner linked on its own: recording stand-ins for the
// key map and dispatch it calls, a fake sysfs and /dev/mem behind link-time
// wraps of open/write/close/malloc/mmap, and a runner that plays each scenario
// in a forked child so the scanner's process-wide state starts fresh.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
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

struct Board {
    std::vector<int> pins;           // configured GPIO pins, ascending
    uint32_t xio_lines = 0;          // bit p: pin p is an expander interrupt line
    std::map<int, int> keys;         // key code typed by each key pin (default 100 + pin)
    key_event xio_event{0, 0};       // what serving any expander line records as last key
    uint32_t level = all_high;       // GPLEV0 at set-up
    // Fake devices.
    int export_fail_at = -1;         // index of the export open that fails, -1 none
    int export_errno = EACCES;
    int export_write_errno = 0;      // non-zero: every export write fails (already exported)
    uint32_t direction_fail = 0;     // bit p: pin p's direction file cannot be opened
    int mem_errno = 0;               // non-zero: /dev/mem cannot be opened
    int malloc_errno = 0;            // non-zero: the block cannot be allocated
    int mmap_errno = 0;              // non-zero: the mapping fails
    size_t block_offset = 0;         // misalignment of the allocated block
};

struct Outcome {
    int status = -1;                 // child exit status, -1 if it did not exit
    std::string out, err;            // child's standard output and error
    std::vector<std::string> log;    // one line per recorded event
    long last_key_reads = 0;         // calls of get_last_key
    // Only the lines whose kind (second word) is one of `kinds`.
    std::vector<std::string> only(const std::string &kinds) const;
};

// Run `body` in a forked child against `setup`.
Outcome run(const Board &setup, const std::function<void()> &body);

// Child side helpers.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int init();                          // padscan_init, noted as "init <result>"
void poll(uint32_t level);           // drive GPLEV0, then padscan_poll
void polls(int n, uint32_t level);
int poll_index();                    // index of the next poll, 0 first
void set_xio_event(key_event e);     // what serving an expander line records from now on

// A run of polls at one level, for table-driven scripts.
struct Segment {
    int polls;
    uint32_t level;
};
void play(const std::vector<Segment> &script);

}  // namespace rig

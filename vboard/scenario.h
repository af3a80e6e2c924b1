// SPDX-License-Identifier: MIT
// Scenario files: the board (expanders, faults), the command's arguments and
// configuration, a timeline in virtual milliseconds, and expected results.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace vb {

struct ChipSpec {
    ChipType type;
    int addr;
    int int_pin[2];
};

struct Expect {
    std::string cat;  // trace category, "keys", or "file"
    std::string arg;  // "file": the path as the program names it
    std::vector<std::string> lines;
    int line_no = 0;
};

// A file laid into the run directory before the command starts: its content,
// or a symbolic link to `target`.
struct PreFile {
    std::string path;  // as the program names it
    std::string content;
    std::string target;
    int owner = -1;  // uid to give it, -1 to leave it the runner's
};

struct Scenario {
    std::vector<ChipSpec> chips;
    std::vector<Fault> faults;
    int gpio_base = 0;
    std::vector<std::string> args;
    bool has_config = false;
    bool config_etc = false;
    std::string config;
    bool home_none = false;
    std::string home = "/home/pi";
    std::vector<Event> events;             // in time order, ties in file order
    std::vector<CallSignal> call_signals;  // `signal ... at CALL`, in file order
    std::vector<std::string> run_args;
    std::vector<Expect> expects;
    double timeout_s = 60;
    double run_timeout_s = 10;
    bool missing_export = false;
    PiChoice pi;              // the board model; pi_none: the old board
    uint8_t edges = em_none;  // EdgeMode: what the board reports of moving pins
    uint32_t closed = 0;      // `nc` pins: normally-closed buttons
    std::vector<PreFile> files;
    uint32_t held_sysfs = 0;    // GPIOs another program exported through sysfs (as outputs)
    uint32_t held_request = 0;  // GPIOs another program holds with a line request
    std::string notify;         // `notify`: "-" (a socket in the run directory) or "@NAME"; "" none
    std::string stdout_kind;    // `stdout`: "closed" (a pipe without reader) or "full"; "" the capture
    uint64_t ignored = 0;       // `ignore`: signals the program starts with ignored, bit n-1 = signal n
};

// Parse a scenario; false with a message naming the line on error.
bool parse_scenario(const std::string &text, Scenario &s, std::string &err);
// A duration such as "10", "10ms", "1.5s", "250us" in ns; false if malformed.
bool parse_duration(const std::string &word, uint64_t &ns);
// Whether an expected section compares lines literally.
bool literal_category(const std::string &cat);

}  // namespace vb

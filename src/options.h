// SPDX-License-Identifier: MIT
// Command line of morvex.
#pragma once
#include <cstdint>

constexpr const char *work_dir = "/tmp";
constexpr const char *lock_file_path = "/tmp/morvex.pid";

extern const char version_text[];
extern const char usage_text[];

// What the program does after the scan: run the daemon, check a configuration, or watch the pins.
enum run_kind { run_daemon = 0, run_check = 1, run_watch = 2 };
extern int run_mode;              // run_kind; -t wins over -w
extern const char *config_file;   // the key-map file named with -t or -w, or null for the daemon's own
extern uint32_t watch_free_pins;  // bit n: GPIO n was named with -w

// Scan argv; -k, -v and -h (--version, --help) end the process. Under -t and -w the
// other words name the key-map file and the free pins; what is not taken is said on
// standard error. Returns 1 when -d was given.
int scan_options(int argc, char **argv);

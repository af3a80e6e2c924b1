// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
#include "messages.h"
#include "padscan.h"

const char version_text[] =
    "morvex 1.3 (May 2013)\n"
    "The Universal Raspberry Pi GPIO keyboard daemon.\n"
    "This is free software; see the source for copying conditions.  There is NO\n"
    "warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n";

const char usage_text[] =
    "Usage: morvex [option]\n"
    "Options:\n"
    "  -d    run as daemon\n"
    "  -r    force key repeats\n"
    "  -l    low latency: keys at the contact's first edge\n"
    "  -k    try to terminate running daemon\n"
    "  -t    check the configuration, or the file after -t, and exit\n"
    "  -w    watch the buttons, and the GPIO numbers after -w\n"
    "  -v    version\n"
    "  -h    this help\n";

int run_mode = run_daemon;
const char *check_file = nullptr;
uint32_t watch_free_pins = 0;

namespace {

constexpr int header_pins = 28;  // GPIO 0..27 reach the 40-pin header

// A GPIO number after -w, or "all" for every header pin; 0 when the word is neither.
uint32_t watch_word(const char *word) {
    if (std::strcmp(word, "all") == 0) return (uint32_t{1} << header_pins) - 1;
    char *end = nullptr;
    const long n = std::strtol(word, &end, 10);
    if (end == word || *end != '\0' || n < 0 || n > 31) return 0;
    return uint32_t{1} << n;
}

}  // namespace

int scan_options(int argc, char **argv) {
    int daemon_mode = 0;
    // Every argument is compared with all the options in this order, so
    // "-d", "-r" and "-l" only take note and the scan goes on. The long
    // spellings users type act as their short ones; other words stay ignored.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--version") == 0) arg = "-v";
        if (std::strcmp(arg, "--help") == 0) arg = "-h";
        if (std::strcmp(arg, "-d") == 0) daemon_mode = 1;
        if (std::strcmp(arg, "-k") == 0) {
            daemonKill(lock_file_path);
            std::exit(0);
        }
        if (std::strcmp(arg, "-r") == 0) joy_enable_repeat();
        if (std::strcmp(arg, "-l") == 0) joy_enable_low_latency();
        if (std::strcmp(arg, "-v") == 0) {
            out_printf("%s", version_text);
            std::exit(0);
        }
        if (std::strcmp(arg, "-h") == 0) {
            out_printf("%s", usage_text);
            std::exit(0);
        }
        if (std::strcmp(arg, "-t") == 0) {
            run_mode = run_check;
            if (i + 1 < argc && argv[i + 1][0] != '-') check_file = argv[++i];
        }
        if (std::strcmp(arg, "-w") == 0) {
            if (run_mode != run_check) run_mode = run_watch;
            for (uint32_t pins = 0; i + 1 < argc && (pins = watch_word(argv[i + 1])) != 0; ++i) watch_free_pins |= pins;
        }
    }
    return daemon_mode;
}

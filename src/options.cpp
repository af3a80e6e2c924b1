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
const char *config_file = nullptr;
uint32_t watch_free_pins = 0;

namespace {

constexpr int header_pins = 28;  // GPIO 0..27 reach the 40-pin header

bool all_digits(const char *word) {
    if (*word == '\0') return false;
    for (; *word != '\0'; ++word)
        if (*word < '0' || *word > '9') return false;
    return true;
}

// A GPIO number or "all" for every header pin, as bits; 0 when the word is none.
uint32_t pin_word(const char *word) {
    if (std::strcmp(word, "all") == 0) return (uint32_t{1} << header_pins) - 1;
    if (!all_digits(word)) return 0;
    int n = 0;
    for (; *word != '\0'; ++word)
        if ((n = n * 10 + (*word - '0')) > 31) return 0;
    return uint32_t{1} << n;
}

bool is_option(const char *arg) {
    static constexpr const char *options[] = {"-d", "-k", "-r", "-l", "-v", "-h", "-t", "-w", "--version", "--help"};
    for (const char *o : options)
        if (std::strcmp(arg, o) == 0) return true;
    return false;
}

// The words besides the options, once the mode is known: under -t and -w a GPIO
// number (or "all") names a free pin to watch and any other word the key-map file,
// wherever they stand. What neither takes is named, so that no file is dropped
// without a word.
void take_words(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (is_option(arg)) continue;
        const uint32_t pins = pin_word(arg);
        if (arg[0] == '-' || arg[0] == '\0') {
            err_printf("Argument \"%s\" not taken: no such option.\n", arg);
        } else if (pins != 0 && run_mode == run_watch) {
            watch_free_pins |= pins;
        } else if (pins != 0 || all_digits(arg)) {
            err_printf("Argument \"%s\" not taken: %s.\n", arg,
                       run_mode == run_watch ? "GPIO numbers are 0 to 31" : "the check takes no GPIO numbers");
        } else if (config_file != nullptr) {
            err_printf("Argument \"%s\" not taken: the key map is %s.\n", arg, config_file);
        } else {
            config_file = arg;
        }
    }
}

}  // namespace

int scan_options(int argc, char **argv) {
    int daemon_mode = 0;
    // Every argument is compared with all the options in this order, so
    // "-d", "-r" and "-l" only take note and the scan goes on. The long
    // spellings users type act as their short ones; other words stay ignored
    // by the daemon, and go to -t and -w after the scan.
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
        if (std::strcmp(arg, "-t") == 0) run_mode = run_check;
        if (std::strcmp(arg, "-w") == 0 && run_mode != run_check) run_mode = run_watch;
    }
    if (run_mode != run_daemon) take_words(argc, argv);
    return daemon_mode;
}

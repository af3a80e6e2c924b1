// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon.h"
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
    "  -v    version\n"
    "  -h    this help\n";

int scan_options(int argc, char **argv) {
    int daemon_mode = 0;
    // Every argument is compared with all the options in this order, so
    // "-d", "-r" and "-l" only take note and the scan goes on.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-d") == 0) daemon_mode = 1;
        if (std::strcmp(arg, "-k") == 0) {
            daemonKill(lock_file_path);
            std::exit(0);
        }
        if (std::strcmp(arg, "-r") == 0) joy_enable_repeat();
        if (std::strcmp(arg, "-l") == 0) joy_enable_low_latency();
        if (std::strcmp(arg, "-v") == 0) {
            std::fputs(version_text, stdout);
            std::exit(0);
        }
        if (std::strcmp(arg, "-h") == 0) {
            std::fputs(usage_text, stdout);
            std::exit(0);
        }
    }
    return daemon_mode;
}

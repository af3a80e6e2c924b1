// SPDX-License-Identifier: MIT
// morvex: push-buttons on GPIO pins and I2C expanders typed as keys of a
// uinput virtual keyboard.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "check.h"
#include "config.h"
#include "daemon.h"
#include "iic.h"
#include "idle.h"
#include "keymap.h"
#include "messages.h"
#include "options.h"
#include "padscan.h"
#include "uinput.h"
#include "watch.h"

namespace {
constexpr time_t settle_seconds = 1;  // let readers find the new device

// A stop noted while starting up still ends the daemon in order; otherwise
// start-up gives up with status 0, and a daemon takes its lock file along so
// that no stale one keeps the next start out.
int startup_failed() {
    daemonHandlePending();
    daemonShutdown();
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    // Progress lines must reach a file or pipe at once, even if a signal
    // ends the process later.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const int daemon_mode = scan_options(argc, argv);
    // Both stay in the foreground and make no keyboard.
    if (run_mode == run_check) return check_config(config_file);
    if (run_mode == run_watch) return watch_pins(config_file, watch_free_pins);
    if (daemon_mode) daemonize(work_dir, lock_file_path);

    iic_open();
    init_config();
    // The keyboard declares what the key map holds; it never asks the map itself.
    if (init_uinput(configured_keys(), long_press_keys()) != 0) return startup_failed();
    // A signal in daemon mode only takes note, so the pause goes on to its end.
    timespec left{settle_seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    if (padscan_init() < 0) {
        close_uinput();
        return startup_failed();
    }
    if (!daemon_mode) out_puts("Press ^C to exit.");
    // A stop that lands just before the idle sleep must still end it at once.
    padscan_wake_on(daemonSignalFd());
    // Ready only now: a start-up that gave up above never says so.
    daemonNotifyReady();

    for (;;) {
        daemonHandlePending();
        padscan_poll();
        padscan_wait();
    }
}

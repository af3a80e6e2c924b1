// SPDX-License-Identifier: MIT
// Daemon support: detaching, the lock file, the system log, signals.
#pragma once

extern int pid_fd;
extern const char *pid_lock_file;

// Detach from the terminal, lock `lock_path`, open the log, install handlers.
void daemonize(const char *dir, const char *lock_path);
// Send SIGTERM to the daemon that holds `lock_path`.
void daemonKill(const char *lock_path);
// Close and remove the lock file; the removal's result.
int daemonShutdown();
// Handler for SIGHUP, SIGTERM and SIGINT: records the signal.
void signal_handler(int sig);
// Act on a recorded signal: log, remove the lock file, exit on SIGINT/SIGTERM.
void daemonHandlePending();

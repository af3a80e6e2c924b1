// SPDX-License-Identifier: MIT
// Daemon support: detaching, the lock file, the system log, signals.
#pragma once
#include <cstddef>

extern int pid_fd;
extern const char *pid_lock_file;

// Detach from the terminal, lock `lock_path`, open the log, install handlers;
// with $NOTIFY_SOCKET set, the child is named the main process before the parent exits.
void daemonize(const char *dir, const char *lock_path);
// Send SIGTERM to the process that holds the lock of `lock_path` and has it open.
void daemonKill(const char *lock_path);
// Tell a service manager ($NOTIFY_SOCKET, when set) that start-up is done; a failure is logged once.
void daemonNotifyReady();
// Close and remove the lock file; the removal's result.
int daemonShutdown();
// Handler for SIGHUP, SIGTERM and SIGINT: records the signal.
void signal_handler(int sig);
// Descriptor that turns readable once a signal is recorded, for a sleep to watch; -1 without handlers.
int daemonSignalFd();
// Act on a recorded signal: log, remove the lock file, exit on SIGINT/SIGTERM.
void daemonHandlePending();
// Process id in the first 10 of `count` lock file bytes (any base); 0 if none.
int daemonParsePid(const char *bytes, std::size_t count);

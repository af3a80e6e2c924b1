// SPDX-License-Identifier: MIT
// Test helpers for the daemon module: a private system log, temporary
// directories, and waiting for processes with a deadline.
#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

struct log_line {
    int priority = -1;  // facility | level, as sent
    std::string ident;
    std::string text;
};

// Give this process a private /dev holding only a null device and a log
// socket, so the daemon's log calls arrive here. Null, or the step the
// machine did not permit.
const char *fake_log_start();
// Forget what has arrived so far.
void fake_log_clear();
// Collect log lines until `count` have arrived or `timeout_ms` has passed.
std::vector<log_line> fake_log_read(std::size_t count, int timeout_ms);

// A fresh directory under /tmp, removed with its content on destruction.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const char *name) const { return path + "/" + name; }
};

// Whole content of a file; `missing` when it cannot be read.
std::string read_file(const std::string &path, const std::string &missing = "<missing>");
void write_file(const std::string &path, const std::string &content);

constexpr int timed_out = -1;
// Exit status, or 128 + signal; `timed_out` (after SIGKILL) past the deadline.
int wait_for(pid_t pid, int timeout_ms);
// Same for whichever child ends first; its id in `who`.
int wait_any(pid_t &who, int timeout_ms);
// Give it up to grace_ms to end by itself, then SIGKILL and reap; returns the
// signal that ended it (a SIGTERM sent earlier wins over the SIGKILL), or
// 256 + status if it had exited.
int end_child(pid_t pid, int grace_ms = 0);

// Kill and reap every child still running (daemons taken over included).
void end_all_children();

// A child that sits in pause() with default signal handling; if `lock_path`
// is given it first takes the lockf lock on that file (creating it).
pid_t start_sleeper(const char *lock_path = nullptr);

// How the process that took a lock parts from it while the lock lives on.
enum class orphan {
    taker_lives,  // it stays, with the file closed in a descriptor table of its own
    taker_exits,  // it exits and is reaped
};
// A child that takes the lockf lock on `lock_path` and clones a sibling,
// `keeper` (also our child), sharing its descriptor table, which keeps the
// lock; then it parts from the lock as `how` says. The taker's id, -1 on
// failure (`keeper` then -errno where the clone was refused).
pid_t start_orphaned_lock(const char *lock_path, orphan how, pid_t &keeper);

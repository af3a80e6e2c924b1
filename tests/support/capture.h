// SPDX-License-Identifier: MIT
// Test helpers: run a piece of code in a child process and collect what it
// printed and how it ended.
#pragma once
#include <functional>
#include <string>

struct child_result {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status, or 128 + signal
};

// Fork, run `body` in the child with stdout/stderr on pipes; the child exits
// with `fallthrough_status` if `body` returns. Kills the child after
// `timeout_ms` of wall time (status then 128 + SIGKILL).
child_result run_in_child(const std::function<void()> &body, int fallthrough_status = 99, int timeout_ms = 10000);

// Collect what `body` writes to stdout and stderr in this process.
child_result capture_output(const std::function<void()> &body);

// SPDX-License-Identifier: MIT
// Command line of morvex.
#pragma once

constexpr const char *work_dir = "/tmp";
constexpr const char *lock_file_path = "/tmp/morvex.pid";

extern const char version_text[];
extern const char usage_text[];

// Scan argv; -k, -v and -h end the process. Returns 1 when -d was given.
int scan_options(int argc, char **argv);

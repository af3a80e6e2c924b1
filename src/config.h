// SPDX-License-Identifier: MIT
// Configuration loader.
#pragma once

// The longest file taken as a key map: a few hundred lines fill a fraction of it.
constexpr long max_config_bytes = 64 * 1024;

// Read `file`, or (null) ~/.morvex.conf else /etc/morvex.conf, into the key map and build the
// polling list; false when no file could be opened, read to its end, or was longer than
// max_config_bytes (each reported on standard error; the map is then empty).
bool load_config(const char *file);
// Read ~/.morvex.conf or /etc/morvex.conf into the key map and set every
// expander up for interrupt-on-change. Always returns 0.
int init_config();
// The same for `file` (null: the daemon's own); -1 when no file could be opened.
int init_config_file(const char *file);

// SPDX-License-Identifier: MIT
// Configuration loader.
#pragma once

// Read `file`, or (null) ~/.morvex.conf else /etc/morvex.conf, into the key map and build
// the polling list; false when no file could be opened (the map is then empty).
bool load_config(const char *file);
// Read ~/.morvex.conf or /etc/morvex.conf into the key map and set every
// expander up for interrupt-on-change. Always returns 0.
int init_config();
// The same for `file` (null: the daemon's own); -1 when no file could be opened.
int init_config_file(const char *file);

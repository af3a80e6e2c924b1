// SPDX-License-Identifier: MIT
// The check (-t): a configuration's mistakes, what it maps, and what the
// devices say about it, without creating a keyboard.
#pragma once

// Load `file` (null: the daemon's own), print its complaints, a summary, and where the
// devices allow the expanders' answers and the pins' levels; 0 with nothing to complain of, else 1.
int check_config(const char *file);

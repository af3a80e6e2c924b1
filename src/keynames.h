// SPDX-License-Identifier: MIT
// Key name table: the Linux input event code names the configuration may use.
#pragma once

struct key_entry {
    char name[32];  // NUL-terminated, NUL-padded
    int code;       // Linux input event code; -1 in the terminator row
};

constexpr int key_name_rows = 300;  // 299 names and the "LAST" terminator
extern const key_entry key_names[key_name_rows];

// Index of the first row named exactly `word`, or 0 when there is none
// ("KEY_RESERVED" at row 0 and the terminator are never found).
int find_key(const char *word);
// Name of the first row with `code`, or null when no row has it.
const char *key_name(int code);

// SPDX-License-Identifier: MIT
// The configuration check's notes: what the loader stored and refused, and
// the mistakes only the whole file shows, as one line each in line order.
#pragma once

// Collect from now on instead of printing: the loader's messages too, each mended to one line.
void confcheck_start();
// Whether the check collects.
bool confcheck_on();
// A rejected line: `format` ("Line %d. ... %s ...\n") printed with `line_no` and `text` as the
// loader always did, or collected with `text` cut at its line end while checking.
void complain(int line_no, const char *format, const char *text);
// A mistake the loader passes over: "Line N. " and the printf-like rest, collected while
// checking; nothing otherwise.
[[gnu::format(printf, 2, 3)]] void check_complain(int line_no, const char *format, ...);
// A stored key line: GPIO `pin` (xio -1) or pin `pin` of expander record `xio` types the key
// of key name table row `row`.
void confcheck_note_key(int line_no, int xio, int pin, int row, const char *line);
// A stored expander definition: record `xio`, its interrupt output on GPIO `pin`.
void confcheck_note_expander(int line_no, int xio, int pin, const char *line);
// What a long-press or hotkey line asked of button `b` (keymap.h's numbering).
enum rule_kind { rule_long, rule_hotkey, rule_hot_key };
// A stored long-press or hotkey line; `row` is the key name table's row of the key it types,
// 0 for the hotkey itself.
void confcheck_note_rule(int line_no, int kind, int b, int row, const char *line);
// The name the file first gave key `code` (it may have several), else null.
const char *confcheck_key_name(int code);
// Add the mistakes between lines, print every complaint in line order; their number.
int confcheck_finish();

// SPDX-License-Identifier: MIT
// Turning the raw trace of a run into what people and checks read: named
// events, the keys a reader of the device saw, per-category lines, diffs.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vb {

struct Record {
    uint64_t t = 0;     // virtual ns
    std::string label;  // process label, or "board"
    std::string cat;
    std::string rest;
};

// Key names for the keys view and event lines; nullptr prints codes.
using KeyNameFn = const char *(*)(int code);

// Parse the raw trace file's text.
std::vector<Record> parse_trace(const std::string &text);
// Name event codes, join runs of set-up requests, replace process ids by
// <label> and the run directory by $VBOARD.
std::vector<Record> render(const std::vector<Record> &raw, KeyNameFn keys, const std::map<int, std::string> &pids,
                           const std::string &rundir);
// Replace whole-number tokens that are process ids of the run.
std::string replace_pids(const std::string &s, const std::map<int, std::string> &pids);
// One display line of the full trace.
std::string display_line(const Record &r);
// The lines of one category as a check compares them.
std::vector<std::string> category_lines(const std::vector<Record> &recs, const std::string &cat);
// What a reader of the virtual keyboard saw, in the human view.
std::vector<std::string> keys_view(const std::vector<Record> &raw, KeyNameFn keys);
// Whether a line of the program's output is one of its routine progress
// lines ("Config file is ...", "Ready.", a register dump, ...).
bool routine_line(const std::string &text);
// What the human view shows before the keys: every other line the program
// printed, marked as `program`'s (and its stream when stderr), and each
// I2C address where no chip answered. Takes rendered records.
std::vector<std::string> said_view(const std::vector<Record> &recs, const std::string &program);
// The last line of the human view: how the first process of the run ended, marked
// as `program`'s; `status` gets what the runner then exits with (its status, 128 and
// the signal when killed, 0 when the board ended it, 1 when it is not known).
std::string status_view(const std::vector<Record> &recs, const std::string &program, int &status);
// Whether an actual line matches an expected one: literally, or token by
// token with "*" matching any token and numbers compared by value.
bool line_matches(const std::string &expected, const std::string &actual, bool literal);
// A unified-diff-like report of expected against actual; empty when equal.
std::string diff_lines(const std::vector<std::string> &expected, const std::vector<std::string> &actual, bool literal);
// Time in ms with three decimals.
std::string ms(uint64_t ns);

}  // namespace vb

// SPDX-License-Identifier: MIT
// What the scenario parser's files share: one parse's state and the line
// helpers. Internal to the parser.
#pragma once
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"

namespace vb::scn {

using Words = std::vector<std::string>;

// The words of a line up to a comment.
inline Words words(const std::string &line) {
    Words w;
    std::istringstream in(line);
    std::string t;
    while (in >> t) {
        if (t[0] == '#') break;
        w.push_back(t);
    }
    return w;
}

inline std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

inline bool to_int(const std::string &w, long &v) {
    if (w.empty()) return false;
    char *end = nullptr;
    errno = 0;
    v = strtol(w.c_str(), &end, 0);
    return errno == 0 && *end == 0;
}

struct Timed {
    Event e;
    size_t order;
};

// One parse: the file's lines, the line being read, what is built.
struct Parse {
    const std::vector<std::string> &lines;
    Scenario &s;
    std::string &err;
    size_t i = 0;
    std::vector<Timed> timed;

    bool fail(const std::string &msg) {
        err = "line " + std::to_string(i + 1) + ": " + msg;
        return false;
    }
    // "~/" is HOME as the program sees it.
    std::string home_path(const std::string &p) const { return p.rfind("~/", 0) == 0 ? s.home + p.substr(1) : p; }
    // The first errno name from word `at` on, else `def`.
    static int err_arg(const Words &w, size_t at, int def) {
        for (size_t k = at; k < w.size(); ++k)
            if (int e = errno_by_name(w[k].c_str())) return e;
        return def;
    }
    // The lines up to the next "end" line, which becomes the current line;
    // false when there is none.
    bool block(std::vector<std::string> &out) {
        size_t j = i + 1;
        for (; j < lines.size() && trim(lines[j]) != "end"; ++j) out.push_back(lines[j]);
        if (j == lines.size()) return false;
        i = j;
        return true;
    }
    bool block_text(std::string &out) {
        std::vector<std::string> b;
        if (!block(b)) return false;
        for (const auto &l : b) out += l + "\n";
        return true;
    }
    bool add_fault(const Fault &f) {
        if (s.faults.size() >= size_t(max_faults)) return fail("too many faults");
        s.faults.push_back(f);
        return true;
    }
    void add_event(const Event &e) { timed.push_back({e, timed.size()}); }
};

using LineFn = bool (*)(Parse &, const Words &);

// `fault KIND ...` and `at TIME EVENT ...` lines.
bool line_fault(Parse &p, const Words &w);
bool line_at(Parse &p, const Words &w);

}  // namespace vb::scn

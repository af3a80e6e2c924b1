// SPDX-License-Identifier: MIT
// The scenario parser: one parser per leading keyword (and per fault kind
// and timeline event), each reading its line and the block that follows.
#include "scenario.h"
#include "scenario_parse.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vb {

namespace scn {

namespace {

// The words accepted after expect. Both the plural and singular of event and fault are listed,
// because the check runs on the word as written, while the stored category is the singular.
const char *const known_cats[] = {"keys", "events",   "event",   "stdout",  "stderr", "log",  "logctl", "i2c",  "sysfs",
                                  "exit", "faults",   "fault",   "uinput",  "mem",    "fs",   "signal", "proc", "board",
                                  "file", "gpiochip", "gpiomem", "devtree", "wakes",  "edge", "notify", "pull"};

// ---- the board and the command ----

bool line_config(Parse &p, const Words &w) {
    // has_config is kept apart from the text, so an empty block still counts as a configuration.
    // The clear lets a second config line replace the first.
    p.s.has_config = true;
    p.s.config_etc = w.size() > 1 && w[1] == "etc";
    p.s.config.clear();
    if (!p.block_text(p.s.config)) return p.fail("config without end");
    return true;
}

bool line_expect(Parse &p, const Words &w) {
    if (w.size() < 2) return p.fail("expect needs a category");
    Expect ex;
    ex.cat = w[1] == "events" ? "event" : w[1] == "faults" ? "fault" : w[1];
    // p.i counts from 0 and messages count from 1. It is read before the block is, so it names the
    // expect line itself.
    ex.line_no = int(p.i + 1);
    if (std::find_if(std::begin(known_cats), std::end(known_cats), [&](const char *c) { return w[1] == c; }) ==
        std::end(known_cats))
        return p.fail("unknown category " + w[1]);
    if (ex.cat == "file") {
        if (w.size() < 3) return p.fail("expect file needs a path");
        ex.arg = p.home_path(w[2]);
    }
    std::vector<std::string> body;
    if (!p.block(body)) return p.fail("expect without end");
    // A literal category keeps blank lines, indentation and lines starting with #, since they may
    // be real output. Elsewhere a line such as "  # note" is a remark and is dropped, and the rest
    // are trimmed.
    for (const auto &l : body) {
        if (literal_category(ex.cat)) {
            ex.lines.push_back(l);
        } else {
            std::string t = trim(l);
            if (!t.empty() && t[0] != '#') ex.lines.push_back(t);
        }
    }
    p.s.expects.push_back(ex);
    return true;
}

bool line_chip(Parse &p, const Words &w) {
    long a = 0;
    if (w.size() < 2 || !to_int(w[1], a) || a < 0 || a > 0x7f) return p.fail("bad chip address");
    // Both chip keywords come here, and w[0] tells them apart. An interrupt pin of -1 means not
    // wired.
    ChipSpec c{w[0] == "mcp23017" ? ChipType::mcp23017 : ChipType::mcp23008, int(a), {-1, -1}};
    // Each further word is NAME=GPIO. On an MCP23008, int=17 sets int_pin[0] to 17; an MCP23017
    // must say inta or intb, as it has two outputs. If a name is repeated, the last one counts.
    for (size_t j = 2; j < w.size(); ++j) {
        size_t eq = w[j].find('=');
        long pin = 0;
        if (eq == std::string::npos || !to_int(w[j].substr(eq + 1), pin) || pin < 0 || pin > 31)
            return p.fail("bad wiring " + w[j]);
        std::string n = w[j].substr(0, eq);
        if (n == "inta" || (n == "int" && c.type == ChipType::mcp23008))
            c.int_pin[0] = int(pin);
        else if (n == "intb" && c.type == ChipType::mcp23017)
            c.int_pin[1] = int(pin);
        else
            return p.fail("bad wiring " + w[j]);
    }
    if (p.s.chips.size() >= size_t(max_chips)) return p.fail("too many chips");
    // Timeline events find their chip by address alone, so an address must stand for one chip.
    for (const auto &o : p.s.chips)
        if (o.addr == c.addr) return p.fail("two chips at one address");
    p.s.chips.push_back(c);
    return true;
}

// file PATH [owner UID] [crlf] ... end, or link PATH TARGET
bool line_file(Parse &p, const Words &w) {
    const std::string &k = w[0];
    if (w.size() < 2 || w[1][0] != '/') return p.fail(k + " needs an absolute path");
    PreFile f;
    f.path = p.home_path(w[1]);
    if (k == "link") {
        // A link has no block after it, so the word count must be exact. The target is stored as
        // written, while the path goes through home_path.
        if (w.size() != 3) return p.fail("link needs a path and a target");
        f.target = w[2];
    } else {
        long uid = -1;
        size_t j = 2;
        // j moves on only when the owner words are well formed. With "file /a owner x" it stays at
        // 2, and the word count check below then turns the line down.
        if (j + 1 < w.size() && w[j] == "owner" && to_int(w[j + 1], uid) && uid >= 0) {
            f.owner = int(uid);
            j += 2;
        }
        const bool crlf = j < w.size() && w[j] == "crlf";  // line ends as a Windows editor writes them
        if (crlf) ++j;
        if (j != w.size()) return p.fail("file PATH [owner UID] [crlf]");
        if (!p.block_text(f.content)) return p.fail("file without end");
        // The insert pushes the newline to at + 1, so the search resumes at at + 2; from at + 1 it
        // would find the same newline for ever. In "a\nb\n" the first hit is at 1, the search
        // resumes at 3 and the second hit is at 4.
        for (size_t at = 0; crlf && (at = f.content.find('\n', at)) != std::string::npos; at += 2)
            f.content.insert(at, 1, '\r');
    }
    p.s.files.push_back(f);
    return true;
}

bool line_args(Parse &p, const Words &w) {
    // Skips the keyword itself. A later args line replaces an earlier one, and a bare args leaves
    // the list empty.
    p.s.args.assign(w.begin() + 1, w.end());
    return true;
}

bool line_home(Parse &p, const Words &w) {
    if (w.size() < 2) return p.fail("home needs a path or none");
    // none only sets the flag and leaves s.home as it was, so readers of s.home have to look at
    // home_none first. A later line with a path clears the flag again.
    if (w[1] == "none") {
        p.s.home_none = true;
    } else {
        if (w[1][0] != '/') return p.fail("home must be an absolute path");
        p.s.home = w[1];
        p.s.home_none = false;
    }
    return true;
}

// board pi0|pi3|pi4|pi5 [base=N] [gpiomem] [iomem=strict|relaxed] [nosysfs]
bool line_board(Parse &p, const Words &w) {
    std::string err;
    if (!pi_parse(w.data() + 1, w.size() - 1, p.s.pi, err)) return p.fail(err);
    return true;
}

bool line_edges(Parse &p, const Words &w) {
    if (w.size() != 2 || !edges_parse(w[1].c_str(), p.s.edges)) return p.fail("edges: on or lost");
    return true;
}

bool line_nc(Parse &p, const Words &w) {
    if (w.size() < 2) return p.fail("nc: the GPIO pins of normally-closed buttons");
    // Bits add up over the words and over several nc lines: "nc 4 17" gives 0x20010. The two tests
    // on end refuse a word without digits and one with trailing characters, such as 4x.
    for (size_t i = 1; i < w.size(); ++i) {
        char *end = nullptr;
        const long pin = strtol(w[i].c_str(), &end, 10);
        if (*end != 0 || end == w[i].c_str() || pin < 0 || pin > 31) return p.fail("nc: bad GPIO pin " + w[i]);
        p.s.closed |= 1u << pin;
    }
    return true;
}

// held GPIO sysfs|request: another program holds the line from the start
bool line_held(Parse &p, const Words &w) {
    long pin = -1;
    if (w.size() != 3 || !to_int(w[1], pin) || pin < 0 || pin > 31 || (w[2] != "sysfs" && w[2] != "request"))
        return p.fail("held GPIO sysfs|request (GPIO 0 to 31)");
    (w[2] == "sysfs" ? p.s.held_sysfs : p.s.held_request) |= 1u << pin;
    return true;
}

// notify [@NAME]: the program gets a service manager's $NOTIFY_SOCKET, a
// socket in the run directory or the abstract name given.
bool line_notify(Parse &p, const Words &w) {
    // The length test refuses a bare @, which would give no name.
    if (w.size() > 2 || (w.size() == 2 && (w[1].size() < 2 || w[1][0] != '@')))
        return p.fail("notify takes no word or an abstract @NAME");
    p.s.notify = w.size() == 2 ? w[1] : "-";
    return true;
}

// stdout closed|full
bool line_stdout(Parse &p, const Words &w) {
    if (w.size() != 2 || (w[1] != "closed" && w[1] != "full")) return p.fail("stdout closed|full");
    p.s.stdout_kind = w[1];
    return true;
}

// ignore SIGNAL...
bool line_ignore(Parse &p, const Words &w) {
    if (w.size() < 2) return p.fail("ignore needs a signal");
    for (size_t j = 1; j < w.size(); ++j) {
        const int sig = signal_by_name(w[j].c_str());
        // The mask has 64 bits, so a number outside 1 to 64 would be an invalid shift. The system
        // lets no process ignore SIGKILL or SIGSTOP.
        if (sig <= 0 || sig > 64 || sig == SIGKILL || sig == SIGSTOP) return p.fail("cannot ignore " + w[j]);
        p.s.ignored |= uint64_t(1) << (sig - 1);
    }
    return true;
}

bool line_timeout(Parse &p, const Words &w) {
    uint64_t ns = 0;
    if (w.size() < 2 || !parse_duration(w[1], ns)) return p.fail("bad timeout");
    // A number without a unit is in milliseconds here too, so "timeout 1500" gives 1.5.
    p.s.timeout_s = double(ns) / 1e9;
    return true;
}

}  // namespace

}  // namespace scn

namespace {

using namespace scn;

// Maps a line's first word to its parser. Where two words share a parser, as file and link do, it
// reads w[0] to tell them apart.
const struct {
    const char *word;
    LineFn fn;
} keywords[] = {
    {"config", line_config},   {"expect", line_expect}, {"mcp23017", line_chip}, {"mcp23008", line_chip},
    {"file", line_file},       {"link", line_file},     {"args", line_args},     {"home", line_home},
    {"timeout", line_timeout}, {"fault", line_fault},   {"at", line_at},         {"board", line_board},
    {"edges", line_edges},     {"nc", line_nc},         {"held", line_held},     {"notify", line_notify},
    {"stdout", line_stdout},   {"ignore", line_ignore},
};

// The timeline in time order (ties in file order), cut at its end, with an
// end 2 s after the last event when the file has none.
bool finish_timeline(Parse &p) {
    Scenario &s = p.s;
    // Events can be added out of order even when the file's lines are in order: "at 100 press 4
    // for 50" adds its release at 150 before a following "at 120" line is read.
    std::stable_sort(p.timed.begin(), p.timed.end(), [](const Timed &a, const Timed &b) { return a.e.t < b.e.t; });
    bool has_end = false;
    uint64_t last = 0;
    for (const auto &t : p.timed) {
        // The end event itself has been copied by now. An event with the same time but written
        // after it in the file is dropped as well.
        if (has_end) break;  // nothing happens after the end
        s.events.push_back(t.e);
        last = t.e.t;
        has_end = t.e.kind == e_end;
    }
    // last is still 0 when there were no events, so an empty timeline ends at 2 s. After a last
    // event at 150 ms the end falls at 2150 ms.
    if (!has_end) {
        Event e{};
        e.kind = e_end;
        e.t = last + 2000000000u;
        s.events.push_back(e);
    }
    // Counted after the cut and with the added end, so events past the end cost nothing but the
    // end takes one place.
    if (s.events.size() > size_t(max_events)) {
        p.err = "too many timeline events";
        return false;
    }
    return true;
}

}  // namespace

bool literal_category(const std::string &cat) { return cat == "stdout" || cat == "stderr" || cat == "file"; }

bool parse_duration(const std::string &word, uint64_t &ns) {
    if (word.empty()) return false;
    char *end = nullptr;
    // strtod stops at the first character that is not part of the number, and what is left must be
    // exactly a unit or nothing. "1.5s" gives 1500000000 and "10" gives 10000000.
    double v = strtod(word.c_str(), &end);
    if (end == word.c_str() || v < 0) return false;
    std::string unit(end);
    double scale = 1e6;
    if (unit == "s")
        scale = 1e9;
    else if (unit == "us")
        scale = 1e3;
    else if (!unit.empty() && unit != "ms")
        return false;
    // Adding a half rounds to the nearest nanosecond; a plain cast would lose one whenever the
    // product falls just below a whole number.
    ns = uint64_t(v * scale + 0.5);
    return true;
}

bool parse_scenario(const std::string &text, Scenario &s, std::string &err) {
    std::vector<std::string> lines;
    {
        std::string l;
        std::istringstream in(text);
        while (std::getline(in, l)) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            lines.push_back(l);
        }
    }
    // The parsers write straight into the caller's s, which is not reset first and can be partly
    // filled when this returns false.
    Parse p{lines, s, err, 0, {}};
    // The loop steps one line at a time, so a parser that reads a block must leave p.i on the last
    // line it used. Otherwise the block's text would be taken for keywords.
    for (; p.i < lines.size(); ++p.i) {
        Words w = words(lines[p.i]);
        if (w.empty()) continue;
        LineFn fn = nullptr;
        for (const auto &k : keywords)
            if (w[0] == k.word) fn = k.fn;
        if (!fn) return p.fail("unknown line: " + w[0]);
        // The parser has set the message by then, so the failure is just passed on. The first bad
        // line ends the parse.
        if (!fn(p, w)) return false;
    }
    return finish_timeline(p);
}

}  // namespace vb

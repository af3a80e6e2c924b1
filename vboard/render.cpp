// SPDX-License-Identifier: MIT
#include "render.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <linux/input.h>
#include <map>
#include <set>
#include <sstream>

#include "board.h"

namespace vb {

namespace {

// Splits at any white space and drops it, so lines compared token by token may differ in spacing.
std::vector<std::string> tokens(const std::string &s) {
    std::vector<std::string> t;
    std::istringstream in(s);
    std::string w;
    while (in >> w) t.push_back(w);
    return t;
}

const char *type_name(unsigned t) {
    static const char *const n[] = {"EV_SYN", "EV_KEY", "EV_REL", "EV_ABS", "EV_MSC", "EV_SW"};
    if (t < 6) return n[t];
    switch (t) {
    case EV_LED:
        return "EV_LED";
    case EV_SND:
        return "EV_SND";
    case EV_REP:
        return "EV_REP";
    case EV_FF:
        return "EV_FF";
    case EV_PWR:
        return "EV_PWR";
    case EV_FF_STATUS:
        return "EV_FF_STATUS";
    default:
        return nullptr;
    }
}

std::string code_name(unsigned type, unsigned code, KeyNameFn keys) {
    static const char *const syn[] = {"SYN_REPORT", "SYN_CONFIG", "SYN_MT_REPORT", "SYN_DROPPED"};
    static const char *const rel[] = {"REL_X",  "REL_Y",      "REL_Z",    "REL_RX",    "REL_RY",
                                      "REL_RZ", "REL_HWHEEL", "REL_DIAL", "REL_WHEEL", "REL_MISC"};
    if (type == EV_SYN && code < 4) return syn[code];
    if (type == EV_REL && code < 10) return rel[code];
    if (type == EV_KEY && keys)
        if (const char *n = keys(int(code))) return n;
    return std::to_string(code);
}

struct Ev {
    unsigned type = 0, code = 0;
    int value = 0;
    long long sec = 0, usec = 0;
    std::string outcome;
    unsigned dev = 1;      // the run's uinput device, 1 for the first
    std::string dev_name;  // given for the others only
};

bool parse_event(const std::string &rest, Ev &e) {
    char out[32] = {};
    int used = 0;
    // %n is not counted in the result, hence 6. "1 30 1 12 500000 pass" gives type 1, code 30,
    // value 1, stamp 12 s 500000 us and outcome pass; used then points behind pass, where a device
    // may follow.
    if (sscanf(rest.c_str(), "%u %u %d %lld %lld %31s%n", &e.type, &e.code, &e.value, &e.sec, &e.usec, out, &used) != 6)
        return false;
    e.outcome = out;
    unsigned dev = 0;
    int more = 0;
    // The name is the whole rest after the number, blanks included: " 2 My Pad" gives dev 2 and
    // "My Pad". Without a number, or with 1, the event stays with the first device.
    if (sscanf(rest.c_str() + used, " %u %n", &dev, &more) == 1 && dev > 1) {
        e.dev = dev;
        e.dev_name = rest.substr(size_t(used + more));
    }
    return true;
}

// Which device a line is about, for every device but the run's first.
std::string device_note(const Ev &e) { return e.dev > 1 ? " on \"" + e.dev_name + "\"" : ""; }

const char *not_seen(const std::string &o) {
    if (o == "undeclared") return "(not seen: not declared)";
    if (o == "same") return "(not seen: key already in that state)";
    if (o == "empty") return "(not seen: empty frame)";
    if (o == "zero") return "(not seen: zero motion)";
    return nullptr;
}

std::string render_event(const Record &r, KeyNameFn keys) {
    Ev e;
    if (!parse_event(r.rest, e)) return r.rest;
    std::string s;
    const char *tn = type_name(e.type);
    s += tn ? tn : std::to_string(e.type);
    s += " " + code_name(e.type, e.code, keys) + " " + std::to_string(e.value) + device_note(e);
    if (e.outcome == "kernel" || e.outcome == "kernel-flush") return s + " (kernel)";
    // The stamp is shown only where it differs from the record's own time, counted from epoch_sec:
    // r.t = 2500000000 ns expects second epoch_sec + 2 and 500000 us.
    long long vsec = epoch_sec + (long long)(r.t / 1000000000u);
    long long vusec = (long long)(r.t % 1000000000u) / 1000;
    if (e.sec != vsec || e.usec != vusec) {
        char st[64];
        snprintf(st, sizeof st, " stamp=%lld.%06lld", e.sec, e.usec);
        s += st;
    }
    if (const char *n = not_seen(e.outcome)) s += std::string(" ") + n;
    return s;
}

bool pid_category(const std::string &c) {
    return c == "stdout" || c == "stderr" || c == "log" || c == "logctl" || c == "signal" || c == "fs" || c == "proc" ||
           c == "file" || c == "notify";
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    if (from.empty()) return s;
    // The search goes on behind the inserted text, so a replacement that contains from is not
    // replaced again. An empty from would match at every place and the loop would not end.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

bool number(const std::string &s, double &v) {
    if (s.empty()) return false;
    char *end = nullptr;
    v = strtod(s.c_str(), &end);
    return *end == 0;
}

}  // namespace

std::string ms(uint64_t ns) {
    char b[32];
    snprintf(b, sizeof b, "%.3f", double(ns) / 1e6);
    return b;
}

std::vector<Record> parse_trace(const std::string &text) {
    std::vector<Record> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        Record r;
        // npos is handed on from a to b to c, so the one test on c catches a line with fewer than
        // three blanks, which is dropped.
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c == std::string::npos) continue;
        r.t = strtoull(line.substr(0, a).c_str(), nullptr, 10);
        r.label = line.substr(a + 1, b - a - 1);
        r.cat = line.substr(b + 1, c - b - 1);
        std::string raw = line.substr(c + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            // A doubled backslash becomes one. The second is skipped, so it cannot pair with the
            // next: four become two.
            if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') {
                // Line ends inside a record stay written as \n.
                r.rest += '\\';
                ++i;
            } else {
                r.rest += raw[i];
            }
        }
        out.push_back(r);
    }
    return out;
}

std::string replace_pids(const std::string &s, const std::map<int, std::string> &pids) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // A pid counts only as a word of its own: with 412 known as 1.1, "kill 412" becomes "kill
        // <1.1>", while "x412" and "412ms" stay.
        if (isdigit((unsigned char)s[i]) && (i == 0 || !isalnum((unsigned char)s[i - 1]))) {
            size_t j = i;
            while (j < s.size() && isdigit((unsigned char)s[j])) ++j;
            bool word_end = j == s.size() || !isalnum((unsigned char)s[j]);
            auto it = pids.find(atoi(s.substr(i, j - i).c_str()));
            // At most nine digits are accepted, since these fit an int; the value atoi gives for a
            // longer run is not used.
            if (word_end && j - i < 10 && it != pids.end()) {
                out += "<" + it->second + ">";
            } else {
                out += s.substr(i, j - i);
            }
            i = j;
        } else {
            out += s[i++];
        }
    }
    return out;
}

std::vector<Record> render(const std::vector<Record> &raw, KeyNameFn keys, const std::map<int, std::string> &pids,
                           const std::string &rundir) {
    std::vector<Record> out;
    for (size_t i = 0; i < raw.size(); ++i) {
        Record r = raw[i];
        if (r.cat == "event") {
            r.rest = render_event(r, keys);
        } else if (r.cat == "uinput") {
            // Runs of one set-up request with consecutive bits: one line.
            std::string head = r.rest.substr(0, r.rest.find(' '));
            unsigned long a = 0;
            // Only plain UI_SET_...BIT requests join; one with "->" carries a result and keeps its
            // own line. The length over 10 asks for something between the 7 characters in front
            // and the 3 behind.
            if (head.rfind("UI_SET_", 0) == 0 && head.size() > 10 && head.compare(head.size() - 3, 3, "BIT") == 0 &&
                sscanf(r.rest.c_str() + head.size(), " %lu", &a) == 1 && r.rest.find("->") == std::string::npos) {
                unsigned long last = a;
                size_t j = i + 1;
                for (; j < raw.size(); ++j) {
                    const Record &n = raw[j];
                    unsigned long b = 0;
                    // Label and time must agree, as the joined line can show only one of each.
                    if (n.cat != "uinput" || n.label != r.label || n.t != r.t) break;
                    if (n.rest.rfind(head + " ", 0) != 0 || n.rest.find("->") != std::string::npos) break;
                    if (sscanf(n.rest.c_str() + head.size(), " %lu", &b) != 1 || b != last + 1) break;
                    last = b;
                }
                // Three bits or more are joined: 30, 31, 32 become 30..32, while 30, 31 stay two
                // lines. i goes to j - 1 because the loop adds one.
                if (last > a + 1) {
                    r.rest = head + " " + std::to_string(a) + ".." + std::to_string(last);
                    i = j - 1;
                }
            }
        }
        // The run directory goes first: a pid among its digits, once replaced, would keep the path
        // from being found.
        r.rest = replace_all(r.rest, rundir, "$VBOARD");
        if (pid_category(r.cat)) r.rest = replace_pids(r.rest, pids);
        out.push_back(r);
    }
    return out;
}

std::string display_line(const Record &r) {
    char head[64];
    snprintf(head, sizeof head, "%10s  %-5s %-7s ", ms(r.t).c_str(), r.label.c_str(), r.cat.c_str());
    return head + r.rest;
}

std::vector<std::string> category_lines(const std::vector<Record> &recs, const std::string &cat) {
    std::vector<std::string> out;
    for (const auto &r : recs) {
        if (r.cat != cat) continue;
        if (cat == "stdout" || cat == "stderr")
            out.push_back(r.rest);
        else
            out.push_back(ms(r.t) + " " + r.label + " " + r.rest);
    }
    return out;
}

// Takes records as parse_trace gives them: render turns events into names, which parse_event
// cannot read. Keys wait per device until a SYN_REPORT sends them out, and are listed with the
// time of that report, not their own.
std::vector<std::string> keys_view(const std::vector<Record> &raw, KeyNameFn keys) {
    std::vector<std::string> out;
    struct Pending {
        Ev e;
        bool kernel;
    };
    // Each device has its own readers and frames.
    std::map<unsigned, std::vector<Pending>> pending_of;
    auto line = [&](uint64_t t, const Ev &e, const char *note) {
        const char *what = e.value == 0 ? "up" : e.value == 1 ? "down" : e.value == 2 ? "repeat" : nullptr;
        char b[256];
        std::string v = what ? what : "value " + std::to_string(e.value);
        const std::string dev = e.dev > 1 ? " " + device_note(e) : "";
        snprintf(b, sizeof b, "%8s ms  %s %s%s%s%s", ms(t).c_str(), code_name(EV_KEY, e.code, keys).c_str(), v.c_str(),
                 dev.c_str(), note ? "  " : "", note ? note : "");
        out.push_back(b);
    };
    for (const auto &r : raw) {
        if (r.cat != "event") continue;
        Ev e;
        if (!parse_event(r.rest, e)) continue;
        std::vector<Pending> &pending = pending_of[e.dev];
        // A SYN_REPORT with another outcome, such as empty, leaves the waiting keys where they
        // are.
        if (e.type == EV_SYN && e.code == SYN_REPORT && (e.outcome == "flush" || e.outcome == "kernel-flush")) {
            // Releases the core makes itself go out ahead of the pending frame.
            for (const auto &p : pending)
                if (p.kernel) line(r.t, p.e, "(released by the kernel)");
            for (const auto &p : pending)
                if (!p.kernel) line(r.t, p.e, nullptr);
            pending.clear();
            continue;
        }
        if (e.type != EV_KEY) continue;
        if (e.outcome == "pass" || e.outcome == "kernel") {
            pending.push_back({e, e.outcome == "kernel"});
        } else if (const char *n = not_seen(e.outcome)) {
            // A refused key belongs to no frame, so it is listed at once and with its own time.
            line(r.t, e, n);
        }
    }
    // Keys left at the end of the trace had no report to carry them; they have no time, hence the
    // dash, and come in order of device number.
    for (const auto &dev_pending : pending_of) {
        for (const auto &p : dev_pending.second) {
            Ev e = p.e;
            char b[256];
            const std::string dev = e.dev > 1 ? " " + device_note(e) : "";
            snprintf(b, sizeof b, "%8s ms  %s %s%s  (not seen: no SYN_REPORT followed)", "-",
                     code_name(EV_KEY, e.code, keys).c_str(),
                     e.value == 0   ? "up"
                     : e.value == 1 ? "down"
                                    : "repeat",
                     dev.c_str());
            out.push_back(b);
        }
    }
    return out;
}

namespace {

// The daemon's progress lines on a start that goes well, as fnmatch patterns.
const char *const routine_patterns[] = {
    "Config file is *",
    "Configuring MCP23008",
    "Configuring MCP23017 port [AB]",
    "Wrote * bytes to device * on *",
    "Read * bytes from */*",
    "Polling * GPIO pin(s).",
    "Found * I/O expander(s).",
    "Ready.",
    "Joystick init OK.",
    "Press ^C to exit.",
    "*: Daemon starting",
    "*: Daemon running.",
    "*: Exiting.",
};

// A register dump: "  ff  00  01 ...", or empty after a read of 0 bytes.
bool dump_line(const std::string &s) {
    // Each byte takes four characters, two blanks and two hex digits: "  ff  00" has 8 and passes,
    // "Ready." has 6 and fails. The empty string passes with no bytes to check.
    if (s.size() % 4) return false;
    for (size_t i = 0; i < s.size(); i += 4)
        if (s[i] != ' ' || s[i + 1] != ' ' || !isxdigit(uint8_t(s[i + 2])) || !isxdigit(uint8_t(s[i + 3])))
            return false;
    return true;
}

}  // namespace

bool routine_line(const std::string &text) {
    if (dump_line(text)) return true;
    // Without flags fnmatch lets * run over slashes, and the whole text has to fit: "Found 2 I/O
    // expander(s)." is routine, the same with a word behind it is not.
    for (const char *p : routine_patterns)
        if (fnmatch(p, text.c_str(), 0) == 0) return true;
    return false;
}

std::vector<std::string> said_view(const std::vector<Record> &recs, const std::string &program) {
    std::vector<std::string> out;
    std::set<std::string> silent;  // addresses already reported
    for (const auto &r : recs) {
        std::string what;
        if ((r.cat == "stdout" || r.cat == "stderr") && !routine_line(r.rest)) {
            what = program + (r.label == "1" ? "" : " " + r.label) + (r.cat == "stderr" ? " (stderr)" : "") + ": " +
                   r.rest;
        } else if (r.cat == "pull" && r.rest.compare(0, 5, "GPIO ") == 0) {
            what = "board: " + r.rest;
        } else if (r.cat == "i2c" && r.rest.size() > 4 && r.rest.compare(0, 2, "0x") == 0 &&
                   r.rest.find("-> EREMOTEIO") != std::string::npos) {
            // The address is the first four characters, as in 0x20. insert reports false for one
            // already in the set, so a chip that is asked again and again is named once.
            std::string addr = r.rest.substr(0, 4);
            if (!silent.insert(addr).second) continue;
            what = "board: no chip answers at " + addr;
        } else {
            continue;
        }
        char head[32];
        snprintf(head, sizeof head, "%8s ms  ", ms(r.t).c_str());
        out.push_back(head + what);
    }
    return out;
}

std::string status_view(const std::vector<Record> &recs, const std::string &program, int &status) {
    const Record *end = nullptr;
    // There is no break: the last exit record of process 1 is the one that counts.
    for (const auto &r : recs)
        if (r.cat == "exit" && r.label == "1") end = &r;
    // 1 stands until an end is recognised, so a run without one, or killed by an unknown signal
    // name, does not pass for success.
    status = 1;
    std::string what = "no end recorded";
    if (end != nullptr) {
        int n = 0;
        char sig[32];
        if (sscanf(end->rest.c_str(), "status %d", &n) == 1) {
            status = n;
            what = "exit status " + std::to_string(n);
        } else if (end->rest == "ended") {
            status = 0;
            what = "ended by the board at the end of the timeline";
        } else {
            what = end->rest;
            // Follows the shell's rule for a killed program: SIGTERM, 15, gives 143.
            if (sscanf(end->rest.c_str(), "killed %31s", sig) == 1 && signal_by_name(sig) != 0)
                status = 128 + signal_by_name(sig);
        }
    }
    char head[32];
    snprintf(head, sizeof head, "%8s ms  ", ms(end != nullptr ? end->t : 0).c_str());
    return head + program + ": " + what;
}

bool line_matches(const std::string &expected, const std::string &actual, bool literal) {
    if (literal) return expected == actual;
    std::vector<std::string> e = tokens(expected), a = tokens(actual);
    if (e.size() != a.size()) return false;
    for (size_t i = 0; i < e.size(); ++i) {
        // A * stands for exactly one token, so the counts must still agree.
        if (e[i] == a[i] || e[i] == "*") continue;
        double x = 0, y = 0;
        // Numbers match when less than 0.0005 apart, half of the last place ms prints: 1.5 equals
        // 1.500, but 1.501 does not.
        if (number(e[i], x) && number(a[i], y) && (x - y < 0.0005 && y - x < 0.0005)) continue;
        return false;
    }
    return true;
}

// An empty result means no difference. Equal lines at both ends are set aside first, which keeps
// the table below small; only the middle is compared in full, with up to three equal lines shown
// on each side.
std::string diff_lines(const std::vector<std::string> &expected, const std::vector<std::string> &actual, bool literal) {
    size_t n = expected.size(), m = actual.size();
    size_t pre = 0;
    while (pre < n && pre < m && line_matches(expected[pre], actual[pre], literal)) ++pre;
    if (pre == n && pre == m) return "";
    // The bounds n - pre and m - pre keep the end from reusing lines of the start: {a} against {a,
    // a} has pre 1 and suf 0, and yields one added a.
    size_t suf = 0;
    while (suf < n - pre && suf < m - pre && line_matches(expected[n - 1 - suf], actual[m - 1 - suf], literal)) ++suf;
    size_t en = n - pre - suf, am = m - pre - suf;
    std::ostringstream o;
    auto ctx_line = [&](const std::string &s) { o << "  " << s << "\n"; };
    for (size_t i = pre >= 3 ? pre - 3 : 0; i < pre; ++i) ctx_line(actual[i]);
    // The table grows with the product; 2000 by 2000 lines take about 16 MB. Beyond the limit the
    // whole middle is given as removed, then added.
    if (en * am <= 4000000u) {
        // Longest common subsequence of the differing middle.
        std::vector<uint32_t> L((en + 1) * (am + 1), 0);
        auto at = [&](size_t i, size_t j) -> uint32_t & { return L[i * (am + 1) + j]; };
        // Filled from the end, so at(i, j) is the longest match of what remains from i and j on;
        // the extra row and column of zeros stand for an exhausted side.
        for (size_t i = en; i-- > 0;)
            for (size_t j = am; j-- > 0;)
                at(i, j) = line_matches(expected[pre + i], actual[pre + j], literal)
                               ? at(i + 1, j + 1) + 1
                               : std::max(at(i + 1, j), at(i, j + 1));
        size_t i = 0, j = 0;
        while (i < en || j < am) {
            // Walks forward through the table: equal lines are context, otherwise the step that
            // keeps the longer match is taken. On a tie the removal comes first, so - lines stand
            // before + lines.
            if (i < en && j < am && line_matches(expected[pre + i], actual[pre + j], literal)) {
                ctx_line(actual[pre + j]);
                ++i;
                ++j;
            } else if (i < en && (j == am || at(i + 1, j) >= at(i, j + 1))) {
                o << "- " << expected[pre + i++] << "\n";
            } else {
                o << "+ " << actual[pre + j++] << "\n";
            }
        }
    } else {
        for (size_t i = 0; i < en; ++i) o << "- " << expected[pre + i] << "\n";
        for (size_t j = 0; j < am; ++j) o << "+ " << actual[pre + j] << "\n";
    }
    for (size_t i = m - suf; i < m && i < m - suf + 3; ++i) ctx_line(actual[i]);
    return o.str();
}

}  // namespace vb

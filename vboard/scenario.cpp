// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vb {

namespace {

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string t;
    while (in >> t) {
        if (t[0] == '#') break;
        w.push_back(t);
    }
    return w;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

bool to_int(const std::string &w, long &v) {
    if (w.empty()) return false;
    char *end = nullptr;
    errno = 0;
    v = strtol(w.c_str(), &end, 0);
    return errno == 0 && *end == 0;
}

const char *const known_cats[] = {"keys", "events", "event", "stdout", "stderr", "log", "logctl", "i2c",
                                  "sysfs", "exit", "faults", "fault", "uinput", "mem", "fs", "signal",
                                  "proc", "board", "file"};

}  // namespace

bool literal_category(const std::string &cat) { return cat == "stdout" || cat == "stderr" || cat == "file"; }

bool parse_duration(const std::string &word, uint64_t &ns) {
    if (word.empty()) return false;
    char *end = nullptr;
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
    struct Timed {
        Event e;
        size_t order;
    };
    std::vector<Timed> timed;
    auto fail = [&](size_t i, const std::string &msg) {
        err = "line " + std::to_string(i + 1) + ": " + msg;
        return false;
    };
    auto home_path = [&](const std::string &p) {
        return p.rfind("~/", 0) == 0 ? s.home + p.substr(1) : p;
    };
    auto err_arg = [&](const std::vector<std::string> &w, size_t at, int def) {
        for (size_t k = at; k < w.size(); ++k)
            if (int e = errno_by_name(w[k].c_str())) return e;
        return def;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> w = words(lines[i]);
        if (w.empty()) continue;
        const std::string &k = w[0];
        if (k == "config") {
            s.has_config = true;
            s.config_etc = w.size() > 1 && w[1] == "etc";
            s.config.clear();
            size_t j = i + 1;
            for (; j < lines.size() && trim(lines[j]) != "end"; ++j) s.config += lines[j] + "\n";
            if (j == lines.size()) return fail(i, "config without end");
            i = j;
        } else if (k == "expect") {
            if (w.size() < 2) return fail(i, "expect needs a category");
            Expect ex;
            ex.cat = w[1] == "events" ? "event" : w[1] == "faults" ? "fault" : w[1];
            ex.line_no = int(i + 1);
            if (std::find_if(std::begin(known_cats), std::end(known_cats),
                             [&](const char *c) { return w[1] == c; }) == std::end(known_cats))
                return fail(i, "unknown category " + w[1]);
            if (ex.cat == "file") {
                if (w.size() < 3) return fail(i, "expect file needs a path");
                ex.arg = home_path(w[2]);
            }
            size_t j = i + 1;
            for (; j < lines.size() && trim(lines[j]) != "end"; ++j) {
                if (literal_category(ex.cat)) {
                    ex.lines.push_back(lines[j]);
                } else {
                    std::string t = trim(lines[j]);
                    if (!t.empty() && t[0] != '#') ex.lines.push_back(t);
                }
            }
            if (j == lines.size()) return fail(i, "expect without end");
            s.expects.push_back(ex);
            i = j;
        } else if (k == "mcp23017" || k == "mcp23008") {
            long a = 0;
            if (w.size() < 2 || !to_int(w[1], a) || a < 0 || a > 0x7f) return fail(i, "bad chip address");
            ChipSpec c{k == "mcp23017" ? ChipType::mcp23017 : ChipType::mcp23008, int(a), {-1, -1}};
            for (size_t j = 2; j < w.size(); ++j) {
                size_t eq = w[j].find('=');
                long pin = 0;
                if (eq == std::string::npos || !to_int(w[j].substr(eq + 1), pin) || pin < 0 || pin > 31)
                    return fail(i, "bad wiring " + w[j]);
                std::string n = w[j].substr(0, eq);
                if (n == "inta" || (n == "int" && c.type == ChipType::mcp23008))
                    c.int_pin[0] = int(pin);
                else if (n == "intb" && c.type == ChipType::mcp23017)
                    c.int_pin[1] = int(pin);
                else
                    return fail(i, "bad wiring " + w[j]);
            }
            if (s.chips.size() >= size_t(max_chips)) return fail(i, "too many chips");
            for (const auto &o : s.chips)
                if (o.addr == c.addr) return fail(i, "two chips at one address");
            s.chips.push_back(c);
        } else if (k == "file" || k == "link") {
            // file PATH [owner UID] ... end, or link PATH TARGET
            if (w.size() < 2 || w[1][0] != '/') return fail(i, k + " needs an absolute path");
            PreFile f;
            f.path = home_path(w[1]);
            if (k == "link") {
                if (w.size() != 3) return fail(i, "link needs a path and a target");
                f.target = w[2];
            } else {
                long uid = -1;
                if (w.size() == 4 && w[2] == "owner" && to_int(w[3], uid) && uid >= 0)
                    f.owner = int(uid);
                else if (w.size() != 2)
                    return fail(i, "file PATH [owner UID]");
                size_t j = i + 1;
                for (; j < lines.size() && trim(lines[j]) != "end"; ++j) f.content += lines[j] + "\n";
                if (j == lines.size()) return fail(i, "file without end");
                i = j;
            }
            s.files.push_back(f);
        } else if (k == "args") {
            s.args.assign(w.begin() + 1, w.end());
        } else if (k == "home") {
            if (w.size() < 2) return fail(i, "home needs a path or none");
            if (w[1] == "none") {
                s.home_none = true;
            } else {
                if (w[1][0] != '/') return fail(i, "home must be an absolute path");
                s.home = w[1];
                s.home_none = false;
            }
        } else if (k == "timeout") {
            uint64_t ns = 0;
            if (w.size() < 2 || !parse_duration(w[1], ns)) return fail(i, "bad timeout");
            s.timeout_s = double(ns) / 1e9;
        } else if (k == "fault") {
            if (w.size() < 2) return fail(i, "fault needs a kind");
            Fault f{};
            f.arg = -1;
            const std::string &fk = w[1];
            if (fk == "missing" || fk == "open") {
                if (w.size() < 3 || w[2][0] == 0) return fail(i, "fault " + fk + " needs a path");
                std::string p = home_path(w[2]);
                if (p[0] != '/') return fail(i, "fault path must be absolute");
                f.kind = f_open;
                f.err = int16_t(fk == "missing" ? ENOENT : err_arg(w, 3, EACCES));
                if (p.size() >= sizeof f.path) return fail(i, "path too long");
                snprintf(f.path, sizeof f.path, "%s", p.c_str());
                if (p == "/sys/class/gpio/export" && fk == "missing") s.missing_export = true;
                unsigned num = 0;
                char tail[32] = {};
                if (fk == "missing" && sscanf(p.c_str(), "/sys/class/gpio/gpio%u/%31s", &num, tail) == 2 &&
                    strcmp(tail, "direction") == 0) {
                    // Export then leaves that pin without its direction file.
                    if (s.faults.size() + 2 > size_t(max_faults)) return fail(i, "too many faults");
                    s.faults.push_back(f);
                    Fault d{};
                    d.kind = f_nodir;
                    d.arg = int32_t(num);
                    s.faults.push_back(d);
                    continue;
                }
            } else if (fk == "uinput") {
                static const struct {
                    const char *name;
                    UiReq r;
                } reqs[] = {{"UI_SET_EVBIT", r_evbit}, {"UI_SET_KEYBIT", r_keybit}, {"UI_SET_RELBIT", r_relbit},
                            {"UI_DEV_CREATE", r_create}, {"UI_DEV_DESTROY", r_destroy}, {"setup", r_setup}};
                if (w.size() < 3) return fail(i, "fault uinput needs a request");
                bool found = false;
                for (const auto &r : reqs)
                    if (w[2] == r.name) {
                        f.sel = r.r;
                        found = true;
                    }
                if (!found) return fail(i, "unknown uinput request " + w[2]);
                f.kind = f_uinput;
                f.n = 1;
                long n = 0;
                if (w.size() > 3 && w[3] == "every")
                    f.n = 0;
                else if (w.size() > 3 && to_int(w[3], n) && n > 0)
                    f.n = int32_t(n);
                f.err = int16_t(err_arg(w, 3, EINVAL));
            } else if (fk == "write") {
                f.kind = f_write;
                f.sel = w_all;
                if (w.size() > 2 && w[2] == "key") f.sel = w_key;
                if (w.size() > 2 && w[2] == "sync") f.sel = w_sync;
                f.err = int16_t(err_arg(w, 2, EIO));
                for (size_t j = 2; j + 1 < w.size(); ++j) {
                    long n = 0;
                    if (w[j] == "after" && to_int(w[j + 1], n) && n >= 0) f.n = int32_t(n);
                }
            } else if (fk == "nak" || fk == "slave") {
                long a = -1;
                f.kind = fk == "nak" ? f_nak : f_slave;
                if (w.size() > 2 && w[2] != "any" && !errno_by_name(w[2].c_str())) {
                    if (!to_int(w[2], a) || a < 0 || a > 0x3ff) return fail(i, "bad address " + w[2]);
                }
                if (fk == "nak" && a < 0) return fail(i, "fault nak needs an address");
                f.arg = int32_t(a);
                f.err = int16_t(err_arg(w, 2, EBUSY));
            } else if (fk == "mmap") {
                f.kind = f_mmap;
                f.err = int16_t(err_arg(w, 2, EPERM));
            } else if (fk == "ppid1") {
                f.kind = f_ppid1;
            } else if (fk == "fork") {
                f.kind = f_fork;
                f.err = int16_t(err_arg(w, 2, EAGAIN));
            } else if (fk == "setsid") {
                f.kind = f_setsid;
                f.err = int16_t(err_arg(w, 2, EPERM));
            } else if (fk == "gpio-base") {
                long b = 0;
                if (w.size() < 3 || !to_int(w[2], b) || b < 0) return fail(i, "bad gpio-base");
                s.gpio_base = int(b);
                continue;
            } else {
                return fail(i, "unknown fault " + fk);
            }
            if (s.faults.size() >= size_t(max_faults)) return fail(i, "too many faults");
            s.faults.push_back(f);
        } else if (k == "at") {
            uint64_t t = 0;
            if (w.size() < 3 || !parse_duration(w[1], t)) return fail(i, "at needs a time and an event");
            Event e{};
            e.t = t;
            const std::string &ek = w[2];
            auto add = [&](const Event &ev) { timed.push_back({ev, timed.size()}); };
            if (ek == "press" || ek == "release" || ek == "glitch") {
                size_t at = 3;
                if (w.size() <= at) return fail(i, ek + " needs a pin");
                bool expander = w[at].rfind("0x", 0) == 0 || w[at].rfind("0X", 0) == 0;
                long v = 0;
                if (expander) {
                    if (!to_int(w[at], v) || v < 0 || v > 0x7f) return fail(i, "bad address " + w[at]);
                    e.addr = int16_t(v);
                    if (w.size() <= at + 1) return fail(i, "expander pin missing");
                    std::string p = w[at + 1];
                    int port = 0;
                    if (p[0] == 'A' || p[0] == 'B') {
                        port = p[0] == 'B';
                        p = p.substr(1);
                    } else if (p.rfind("GP", 0) == 0) {
                        p = p.substr(2);
                    }
                    if (!to_int(p, v) || v < 0 || v > 7) return fail(i, "bad expander pin " + w[at + 1]);
                    const ChipSpec *c = nullptr;
                    for (const auto &cs : s.chips)
                        if (cs.addr == e.addr) c = &cs;
                    if (!c) return fail(i, "no chip at " + w[at] + " (define it first)");
                    if (port && c->type != ChipType::mcp23017) return fail(i, "an MCP23008 has no port B");
                    e.port = uint8_t(port);
                    e.pin = int16_t(v);
                    e.kind = ek == "release" ? e_xrelease : e_xpress;
                    at += 2;
                } else {
                    if (!to_int(w[at], v) || v < 0 || v > 31) return fail(i, "bad GPIO pin " + w[at]);
                    e.pin = int16_t(v);
                    e.kind = ek == "release" ? e_release : e_press;
                    at += 1;
                }
                uint64_t dur = 0;
                bool held = false;
                if (ek == "glitch") {
                    if (w.size() <= at || !parse_duration(w[at], dur)) return fail(i, "glitch needs a length");
                    held = true;
                } else if (ek == "press" && w.size() > at + 1 && w[at] == "for") {
                    if (!parse_duration(w[at + 1], dur)) return fail(i, "bad length " + w[at + 1]);
                    held = true;
                }
                add(e);
                if (held) {
                    Event r = e;
                    r.t = e.t + dur;
                    r.kind = e.kind == e_press ? e_release : e_xrelease;
                    add(r);
                }
            } else if (ek == "nak" || ek == "ack") {
                long v = 0;
                if (w.size() < 4 || !to_int(w[3], v) || v < 0 || v > 0x7f) return fail(i, ek + " needs an address");
                e.kind = ek == "nak" ? e_nak : e_ack;
                e.addr = int16_t(v);
                add(e);
            } else if (ek == "signal") {
                if (w.size() < 4) return fail(i, "signal needs a name");
                int sig = signal_by_name(w[3].c_str());
                if (!sig) return fail(i, "unknown signal " + w[3]);
                e.kind = e_signal;
                e.sig = uint8_t(sig);
                for (size_t j = 4; j + 1 < w.size(); j += 2) {
                    if (w[j] == "to") {
                        snprintf(e.target, sizeof e.target, "%s", w[j + 1].c_str());
                    } else if (w[j] == "during") {
                        const std::string &d = w[j + 1];
                        if (d == "sleep")
                            e.during = during_sleep;
                        else if (d == "uinput" || d == "write")
                            e.during = during_uinput;
                        else if (d == "i2c")
                            e.during = during_i2c;
                        else
                            return fail(i, "during sleep, uinput or i2c");
                    } else {
                        return fail(i, "signal NAME [to LABEL] [during sleep|uinput|i2c]");
                    }
                }
                if ((w.size() - 4) % 2) return fail(i, "signal NAME [to LABEL] [during sleep|uinput|i2c]");
                add(e);
            } else if (ek == "run") {
                if (s.run_args.size() >= size_t(max_runs)) return fail(i, "too many runs");
                std::string a;
                for (size_t j = 3; j < w.size(); ++j) a += (j > 3 ? " " : "") + w[j];
                if (a.size() >= 256) return fail(i, "run arguments too long");
                e.kind = e_run;
                e.run = int32_t(s.run_args.size());
                s.run_args.push_back(a);
                add(e);
            } else if (ek == "end") {
                e.kind = e_end;
                add(e);
            } else {
                return fail(i, "unknown event " + ek);
            }
        } else {
            return fail(i, "unknown line: " + k);
        }
    }
    std::stable_sort(timed.begin(), timed.end(), [](const Timed &a, const Timed &b) { return a.e.t < b.e.t; });
    bool has_end = false;
    uint64_t last = 0;
    for (const auto &t : timed) {
        if (has_end) break;  // nothing happens after the end
        s.events.push_back(t.e);
        last = t.e.t;
        has_end = t.e.kind == e_end;
    }
    if (!has_end) {
        Event e{};
        e.kind = e_end;
        e.t = last + 2000000000u;
        s.events.push_back(e);
    }
    if (s.events.size() > size_t(max_events)) {
        err = "too many timeline events";
        return false;
    }
    return true;
}

}  // namespace vb

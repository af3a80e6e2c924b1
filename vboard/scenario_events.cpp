// SPDX-License-Identifier: MIT
// Scenario lines for faults and for the timeline.
#include <cstring>

#include "scenario_parse.h"

namespace vb::scn {

namespace {

// ---- faults: `fault KIND ...` ----

Fault new_fault(uint8_t kind) {
    // All fields start at zero but arg, where -1 stands for no particular device or address.
    // Parsers that take one overwrite it.
    Fault f{};
    f.arg = -1;
    f.kind = kind;
    return f;
}

// fault missing PATH / fault open PATH [ERRNO]
bool fault_path(Parse &p, const Words &w) {
    const std::string &fk = w[1];
    if (w.size() < 3 || w[2][0] == 0) return p.fail("fault " + fk + " needs a path");
    std::string path = p.home_path(w[2]);
    if (path[0] != '/') return p.fail("fault path must be absolute");
    Fault f = new_fault(f_open);
    // missing is an open fault with a fixed ENOENT. The open form takes an error name from the
    // line and falls back to EACCES.
    f.err = int16_t(fk == "missing" ? ENOENT : Parse::err_arg(w, 3, EACCES));
    // Checked before the copy, with >= to leave room for the closing zero, so that snprintf never
    // shortens a path into a different one.
    if (path.size() >= sizeof f.path) return p.fail("path too long");
    snprintf(f.path, sizeof f.path, "%s", path.c_str());
    if (path == "/sys/class/gpio/export" && fk == "missing") p.s.missing_export = true;
    // Both conversions must succeed, and the width of 31 keeps the word inside tail.
    // "/sys/class/gpio/gpio17/direction" gives num 17 and tail "direction"; another file of that
    // pin takes the ordinary way out at the end.
    unsigned num = 0;
    char tail[32] = {};
    if (fk == "missing" && sscanf(path.c_str(), "/sys/class/gpio/gpio%u/%31s", &num, tail) == 2 &&
        strcmp(tail, "direction") == 0) {
        // Export then leaves that pin without its direction file.
        if (p.s.faults.size() + 2 > size_t(max_faults)) return p.fail("too many faults");
        // The two faults belong together, so room for both was checked above and they are pushed
        // here directly. With a check on each in turn, the first could go in without its partner.
        p.s.faults.push_back(f);
        Fault d{};
        d.kind = f_nodir;
        d.arg = int32_t(num);
        p.s.faults.push_back(d);
        return true;
    }
    return p.add_fault(f);
}

// "device N" anywhere after the fault's words: only the run's Nth uinput
// device suffers it (-1: any). 0 when the number is not a positive one.
int32_t device_arg(const Words &w, size_t from) {
    // The first "device" with a word after it decides. In "fault write key device 2" the search
    // starts at word 2, finds it at word 3 and returns 2. Callers must treat 0 as an error, not as
    // a device.
    for (size_t j = from; j + 1 < w.size(); ++j) {
        long n = 0;
        if (w[j] == "device") return to_int(w[j + 1], n) && n > 0 && n < 256 ? int32_t(n) : 0;
    }
    return -1;
}

// fault uinput REQUEST [N|every] [ERRNO] [device N]
bool fault_uinput(Parse &p, const Words &w) {
    static const struct {
        const char *name;
        UiReq r;
    } reqs[] = {{"UI_SET_EVBIT", r_evbit},   {"UI_SET_KEYBIT", r_keybit},   {"UI_SET_RELBIT", r_relbit},
                {"UI_DEV_CREATE", r_create}, {"UI_DEV_DESTROY", r_destroy}, {"setup", r_setup}};
    if (w.size() < 3) return p.fail("fault uinput needs a request");
    Fault f = new_fault(f_uinput);
    bool found = false;
    for (const auto &r : reqs)
        if (w[2] == r.name) {
            f.sel = r.r;
            found = true;
        }
    if (!found) return p.fail("unknown uinput request " + w[2]);
    // For uinput faults n says which request fails: 1, the first, when the line gives no count,
    // and 0 for every one.
    f.n = 1;
    long n = 0;
    if (w.size() > 3 && w[3] == "every")
        f.n = 0;
    else if (w.size() > 3 && to_int(w[3], n) && n > 0)
        f.n = int32_t(n);
    // The count may be left out, so word 3 can be the error name already and the search starts
    // there. "fault uinput UI_SET_KEYBIT 3 EINVAL device 2" gives n 3, err EINVAL and arg 2.
    f.err = int16_t(Parse::err_arg(w, 3, EINVAL));
    f.arg = device_arg(w, 3);
    if (f.arg == 0) return p.fail("fault uinput: bad device number");
    return p.add_fault(f);
}

// fault write all|key|sync [ERRNO] [after N] [device N]
bool fault_write(Parse &p, const Words &w) {
    Fault f = new_fault(f_write);
    // Word 2 may be left out or be the error name, so anything but key or sync means all writes,
    // and the error search below starts at word 2 too.
    f.sel = w_all;
    if (w.size() > 2 && w[2] == "key") f.sel = w_key;
    if (w.size() > 2 && w[2] == "sync") f.sel = w_sync;
    f.err = int16_t(Parse::err_arg(w, 2, EIO));
    // Here n is the number after "after", and it stays 0 without one. That differs from
    // fault_uinput, where n picks the request and 0 means every.
    for (size_t j = 2; j + 1 < w.size(); ++j) {
        long n = 0;
        if (w[j] == "after" && to_int(w[j + 1], n) && n >= 0) f.n = int32_t(n);
    }
    f.arg = device_arg(w, 2);
    if (f.arg == 0) return p.fail("fault write: bad device number");
    return p.add_fault(f);
}

// fault nak ADDR / fault slave [ADDR|any] [ERRNO]
bool fault_address(Parse &p, const Words &w) {
    const std::string &fk = w[1];
    long a = -1;
    Fault f = new_fault(fk == "nak" ? f_nak : f_slave);
    // Word 2 can be an address, any or an error name. The errno test keeps "fault slave EBUSY"
    // from being refused as a bad address; a then stays -1, for any address.
    if (w.size() > 2 && w[2] != "any" && !errno_by_name(w[2].c_str())) {
        if (!to_int(w[2], a) || a < 0 || a > 0x3ff) return p.fail("bad address " + w[2]);
    }
    // This also refuses "fault nak any", which leaves a at -1.
    if (fk == "nak" && a < 0) return p.fail("fault nak needs an address");
    f.arg = int32_t(a);
    f.err = int16_t(Parse::err_arg(w, 2, EBUSY));
    return p.add_fault(f);
}

// fault mmap|fork|setsid|pidfd [ERRNO], fault ppid1|noproc
bool fault_call(Parse &p, const Words &w) {
    // def is the error used when the line names none. A def of 0 marks a kind that takes no error,
    // and err then stays 0.
    static const struct {
        const char *name;
        uint8_t kind;
        int def;
    } calls[] = {{"mmap", f_mmap, EPERM},    {"fork", f_fork, EAGAIN}, {"setsid", f_setsid, EPERM},
                 {"pidfd", f_pidfd, ENOSYS}, {"ppid1", f_ppid1, 0},    {"noproc", f_noproc, 0}};
    for (const auto &c : calls) {
        if (w[1] != c.name) continue;
        Fault f = new_fault(c.kind);
        if (c.def) f.err = int16_t(Parse::err_arg(w, 2, c.def));
        return p.add_fault(f);
    }
    return p.fail("unknown fault " + w[1]);
}

bool fault_gpio_base(Parse &p, const Words &w) {
    long b = 0;
    if (w.size() < 3 || !to_int(w[2], b) || b < 0) return p.fail("bad gpio-base");
    // This is a setting of the board, not a fault record, so it takes none of the max_faults
    // places. A later line replaces the value.
    p.s.gpio_base = int(b);
    return true;
}

// fault gpiochip request ERRNO, fault gpiochip values|events ERRNO [after N]
bool fault_gpiochip(Parse &p, const Words &w) {
    if (w.size() < 3 || (w[2] != "request" && w[2] != "values" && w[2] != "events"))
        return p.fail("fault gpiochip request|values|events ERRNO");
    Fault f = new_fault(f_gpiochip);
    f.arg = w[2] == "request" ? gf_request : w[2] == "values" ? gf_values : gf_events;  // which call it hits
    f.err = int16_t(Parse::err_arg(w, 3, w[2] == "request" ? EBUSY : EIO));
    long after = 0;
    // "after" is looked for at word 4 only, so the error must be written out before it: "fault
    // gpiochip values EIO after 3" sets n to 3.
    if (w.size() >= 6 && w[4] == "after" && to_int(w[5], after) && after >= 0) f.n = int32_t(after);
    return p.add_fault(f);
}

// Maps the word after fault to its parser. Parsers that serve several kinds read w[1] again to see
// which one they got.
const struct {
    const char *word;
    LineFn fn;
} fault_kinds[] = {
    {"gpiochip", fault_gpiochip}, {"missing", fault_path}, {"open", fault_path},     {"uinput", fault_uinput},
    {"write", fault_write},       {"nak", fault_address},  {"slave", fault_address}, {"mmap", fault_call},
    {"ppid1", fault_call},        {"fork", fault_call},    {"setsid", fault_call},   {"gpio-base", fault_gpio_base},
    {"pidfd", fault_call},        {"noproc", fault_call},
};

}  // namespace

bool line_fault(Parse &p, const Words &w) {
    if (w.size() < 2) return p.fail("fault needs a kind");
    for (const auto &k : fault_kinds)
        if (w[1] == k.word) return k.fn(p, w);
    return p.fail("unknown fault " + w[1]);
}


namespace {

// ---- the timeline: `at TIME EVENT ...` ----

using EventFn = bool (*)(Parse &, const Words &, Event &);

// press|release|glitch PIN|ADDR PIN [for LENGTH] / glitch ... LENGTH / press|release PIN during sleep
bool event_pin(Parse &p, const Words &w, Event &e) {
    const std::string &ek = w[2];
    size_t at = 3;
    if (w.size() <= at) return p.fail(ek + " needs a pin");
    // The 0x prefix alone tells an expander from a GPIO. An address written in decimal is read as
    // a GPIO number, so "press 32 1" fails as a bad pin.
    bool expander = w[at].rfind("0x", 0) == 0 || w[at].rfind("0X", 0) == 0;
    long v = 0;
    if (expander) {
        if (!to_int(w[at], v) || v < 0 || v > 0x7f) return p.fail("bad address " + w[at]);
        e.addr = int16_t(v);
        if (w.size() <= at + 1) return p.fail("expander pin missing");
        std::string pin = w[at + 1];
        int port = 0;
        // The port letter is optional and port A is the default. B3 gives port 1 pin 3, while A3,
        // GP3 and 3 all give port 0 pin 3.
        if (pin[0] == 'A' || pin[0] == 'B') {
            port = pin[0] == 'B';
            pin = pin.substr(1);
        } else if (pin.rfind("GP", 0) == 0) {
            pin = pin.substr(2);
        }
        if (!to_int(pin, v) || v < 0 || v > 7) return p.fail("bad expander pin " + w[at + 1]);
        // Chips are stored as their lines are read, so the chip's line has to come before the
        // events that use it.
        const ChipSpec *c = nullptr;
        for (const auto &cs : p.s.chips)
            if (cs.addr == e.addr) c = &cs;
        if (!c) return p.fail("no chip at " + w[at] + " (define it first)");
        if (port && c->type != ChipType::mcp23017) return p.fail("an MCP23008 has no port B");
        e.port = uint8_t(port);
        e.pin = int16_t(v);
        // A glitch starts as a press; what makes it a glitch is the release added further down.
        e.kind = ek == "release" ? e_xrelease : e_xpress;
        at += 2;
    } else {
        if (!to_int(w[at], v) || v < 0 || v > 31) return p.fail("bad GPIO pin " + w[at]);
        e.pin = int16_t(v);
        e.kind = ek == "release" ? e_release : e_press;
        at += 1;
    }
    uint64_t dur = 0;
    bool held = false;
    // This form is for GPIO presses and releases without a length. The exact word count rules out
    // anything after sleep.
    if (w.size() > at && w[at] == "during") {
        if (expander || ek == "glitch" || w.size() != at + 2 || w[at + 1] != "sleep")
            return p.fail("press|release PIN during sleep");
        e.during = during_sleep;
        p.add_event(e);
        return true;
    }
    if (ek == "glitch") {
        if (w.size() <= at || !parse_duration(w[at], dur)) return p.fail("glitch needs a length");
        held = true;
    } else if (ek == "press" && w.size() > at + 1 && w[at] == "for") {
        if (!parse_duration(w[at + 1], dur)) return p.fail("bad length " + w[at + 1]);
        held = true;
    }
    p.add_event(e);
    // The release is a copy of the press with a new time and kind, so pin, address and port agree.
    // "at 100 press 17 for 50" adds e_press at 100 ms and e_release at 150 ms.
    if (held) {
        Event r = e;
        r.t = e.t + dur;
        r.kind = e.kind == e_press ? e_release : e_xrelease;
        p.add_event(r);
    }
    return true;
}

// The contact of `w[at]` (GPIO) or `w[at]` `w[at+1]` (expander) into e.pin, e.addr, e.port; the words used, or 0.
size_t contact(Parse &p, const Words &w, size_t at, Event &e) {
    // The comma expression records the message and then returns 0. Callers return false on 0
    // without a message of their own, which would cover the precise one.
    if (w.size() <= at) return p.fail(w[2] + " needs a pin"), 0;
    long v = 0;
    if (w[at].rfind("0x", 0) != 0 && w[at].rfind("0X", 0) != 0) {
        if (!to_int(w[at], v) || v < 0 || v > 31) return p.fail("bad GPIO pin " + w[at]), 0;
        e.pin = int16_t(v);
        // An address of -1 marks a GPIO of the board, as 0 is within the accepted range of
        // expander addresses.
        e.addr = -1;
        return 1;
    }
    if (!to_int(w[at], v) || v < 0 || v > 0x7f) return p.fail("bad address " + w[at]), 0;
    e.addr = int16_t(v);
    if (w.size() <= at + 1) return p.fail("expander pin missing"), 0;
    std::string pin = w[at + 1];
    int port = 0;
    if (pin[0] == 'A' || pin[0] == 'B') {
        port = pin[0] == 'B';
        pin = pin.substr(1);
    }
    if (!to_int(pin, v) || v < 0 || v > 7) return p.fail("bad expander pin " + w[at + 1]), 0;
    const ChipSpec *c = nullptr;
    for (const auto &cs : p.s.chips)
        if (cs.addr == e.addr) c = &cs;
    if (!c) return p.fail("no chip at " + w[at] + " (define it first)"), 0;
    if (port && c->type != ChipType::mcp23017) return p.fail("an MCP23008 has no port B"), 0;
    e.port = uint8_t(port);
    e.pin = int16_t(v);
    return 2;
}

// `seed N` at w[at] (or nothing: seed 1) into `seed`; false on a bad word.
bool seed_words(Parse &p, const Words &w, size_t at, long &seed) {
    seed = 1;
    if (w.size() == at) return true;
    // The seed must end the line, so the count has to be exact. Callers have checked the word
    // before at, so at is at most w.size() here.
    if (w.size() != at + 2 || w[at] != "seed" || !to_int(w[at + 1], seed) || seed < 0)
        return p.fail("seed N, a number from 0, ends the line");
    return true;
}

// bounce PIN|ADDR PIN press|release [seed N]: one bouncing contact.
bool event_bounce(Parse &p, const Words &w, Event &e) {
    const size_t n = contact(p, w, 3, e);
    if (n == 0) return false;
    // The first word after the contact: index 4 for a GPIO, 5 for an expander address and its pin.
    const size_t at = 3 + n;
    if (w.size() <= at || (w[at] != "press" && w[at] != "release")) return p.fail("bounce ... press|release");
    long seed = 1;
    if (!seed_words(p, w, at + 1, seed)) return false;
    e.kind = w[at] == "press" ? e_bounce_press : e_bounce_release;
    // run carries the seed for bounce events; in a run event the same field is an index into
    // run_args.
    e.run = int32_t(seed);
    p.add_event(e);
    return true;
}

// actuate PIN|ADDR PIN COUNT [seed N]: COUNT presses, each bouncing as it
// closes and as it opens, held and left open 25 to 60 ms each time.
bool event_actuate(Parse &p, const Words &w, Event &e) {
    const size_t n = contact(p, w, 3, e);
    if (n == 0) return false;
    const size_t at = 3 + n;
    long count = 0;
    // Each press takes two events, so more than half of max_events could never fit in the
    // timeline.
    if (w.size() <= at || !to_int(w[at], count) || count < 1 || count > max_events / 2)
        return p.fail("actuate ... COUNT, 1 to " + std::to_string(max_events / 2));
    long seed = 1;
    if (!seed_words(p, w, at + 1, seed)) return false;
    // The pauses depend on nothing but the seed, so a scenario plays the same each time. Seed 0 is
    // allowed and starts x at 1.
    uint32_t x = uint32_t(seed) * 2246822519u + 1u;
    auto pause = [&x] {
        x = x * 1664525u + 1013904223u;  // the board's own trains draw from another generator
        // The remainder is 0 to 35000, which gives 25000 to 60000 us, then turned into ns. The
        // shift drops the low bits, which repeat soonest in a generator of this type.
        return uint64_t(25000 + (x >> 8) % 35001) * 1000;
    };
    for (long i = 0; i < count; ++i) {
        e.kind = e_bounce_press;
        // Gives each bounce a seed of its own. With count 3, seed 1 uses 6 to 11 and seed 2 uses
        // 12 to 17, so two seeds with the same count share none.
        e.run = int32_t(seed * 2 * count + 2 * i);
        p.add_event(e);
        // Time moves on after the press and again after the release, so presses follow one another
        // without overlap, and the line's time is that of the first press.
        e.t += pause();
        e.kind = e_bounce_release;
        e.run = int32_t(seed * 2 * count + 2 * i + 1);
        p.add_event(e);
        e.t += pause();
    }
    return true;
}

// nak|ack ADDR
bool event_bus(Parse &p, const Words &w, Event &e) {
    long v = 0;
    if (w.size() < 4 || !to_int(w[3], v) || v < 0 || v > 0x7f) return p.fail(w[2] + " needs an address");
    e.kind = w[2] == "nak" ? e_nak : e_ack;
    e.addr = int16_t(v);
    p.add_event(e);
    return true;
}

// ... at CALL [FD|PATH]: armed from the event's time, for the caller.
bool call_signal(Parse &p, const Words &w, size_t j, const Event &e) {
    // j is the index of "at". A missing call name gives -1, the same as an unknown one, so both
    // get the list of names.
    int call = j + 1 < w.size() ? call_by_name(w[j + 1].c_str()) : -1;
    if (call < 0)
        return p.fail("at open, fopen, close, read, write, ioctl, mmap, lockf, unlink, chdir, poll or clock_gettime");
    if (w.size() > j + 3) return p.fail("at CALL [FD|PATH] ends the line");
    // A signal waits either for a state of the program or for a call. The order of the words
    // matters too: "to LABEL" must stand before "at", which ends the line.
    if (e.during != during_now) return p.fail("during or at, not both");
    if (p.s.call_signals.size() >= size_t(max_call_signals)) return p.fail("too many signals at calls");
    CallSignal c{};
    // These go into call_signals and not into the timeline, so finish_timeline neither sorts them
    // nor drops those that lie after the end.
    c.from = e.t;
    c.sig = e.sig;
    c.call = uint8_t(call);
    c.fd = -1;
    snprintf(c.target, sizeof c.target, "%s", e.target);
    if (w.size() > j + 2) {
        long fd = 0;
        std::string path = p.home_path(w[j + 2]);
        // A number is tried first as a descriptor, so "at read 0" sets fd to 0 and leaves the path
        // empty. The upper bound keeps the value within int32_t. Anything else must be an absolute
        // path that fits c.path whole.
        if (to_int(w[j + 2], fd) && fd >= 0 && fd < 1L << 30)
            c.fd = int32_t(fd);
        else if (path[0] != '/' || path.size() >= sizeof c.path)
            return p.fail("at " + w[j + 1] + " takes a descriptor or an absolute path");
        else
            snprintf(c.path, sizeof c.path, "%s", path.c_str());
    }
    p.s.call_signals.push_back(c);
    return true;
}

// signal NAME [to LABEL] [during sleep|uinput|i2c | at CALL [FD|PATH]]
bool event_sig(Parse &p, const Words &w, Event &e) {
    const char *usage = "signal NAME [to LABEL] [during sleep|uinput|i2c | at CALL [FD|PATH]]";
    if (w.size() < 4) return p.fail("signal needs a name");
    int sig = signal_by_name(w[3].c_str());
    if (!sig) return p.fail("unknown signal " + w[3]);
    e.kind = e_signal;
    e.sig = uint8_t(sig);
    // Options come in pairs of a word and its value, hence the step of 2. "at" takes the rest of
    // the line and returns, so such a signal never reaches add_event below.
    for (size_t j = 4; j < w.size(); j += 2) {
        if (w[j] == "at") return call_signal(p, w, j, e);
        // The option word is the last one and has no value; reading w[j + 1] would run past the
        // end.
        if (j + 1 == w.size()) return p.fail(usage);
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
                return p.fail("during sleep, uinput or i2c");
        } else {
            return p.fail(usage);
        }
    }
    p.add_event(e);
    return true;
}

// run ARGS...
bool event_run(Parse &p, const Words &w, Event &e) {
    if (p.s.run_args.size() >= size_t(max_runs)) return p.fail("too many runs");
    std::string a;
    // The words are joined with single spaces, so the spacing in the file is lost. A run without
    // arguments stores an empty string and still takes one of the max_runs places.
    for (size_t j = 3; j < w.size(); ++j) a += (j > 3 ? " " : "") + w[j];
    if (a.size() >= 256) return p.fail("run arguments too long");
    e.kind = e_run;
    // Taken before the push, so it is the index the new entry will have: 0 for the first run.
    e.run = int32_t(p.s.run_args.size());
    p.s.run_args.push_back(a);
    p.add_event(e);
    return true;
}

// unexport PIN: another program writes the pin's number to /sys/class/gpio/unexport
bool event_unexport(Parse &p, const Words &w, Event &e) {
    long v = 0;
    if (w.size() != 4 || !to_int(w[3], v) || v < 0 || v > 31) return p.fail("unexport needs a GPIO pin");
    e.kind = e_unexport;
    e.pin = int16_t(v);
    p.add_event(e);
    return true;
}

bool event_end(Parse &p, const Words &, Event &e) {
    // An end is sorted by time like the other events, so its line may stand anywhere in the file.
    // finish_timeline then drops what comes after it.
    e.kind = e_end;
    p.add_event(e);
    return true;
}

// Maps the word after the time to its parser. press, release and glitch share one, as do nak and
// ack, and it reads w[2] again.
const struct {
    const char *word;
    EventFn fn;
} event_kinds[] = {
    {"press", event_pin},     {"release", event_pin},     {"glitch", event_pin},        {"nak", event_bus},
    {"ack", event_bus},       {"signal", event_sig},      {"run", event_run},           {"end", event_end},
    {"bounce", event_bounce}, {"actuate", event_actuate}, {"unexport", event_unexport},
};

}  // namespace

bool line_at(Parse &p, const Words &w) {
    uint64_t t = 0;
    if (w.size() < 3 || !parse_duration(w[1], t)) return p.fail("at needs a time and an event");
    // The event starts zeroed with just its time set. The parser chosen fills in the rest and adds
    // it, sometimes more than once with later times, as actuate does.
    Event e{};
    e.t = t;
    for (const auto &k : event_kinds)
        if (w[2] == k.word) return k.fn(p, w, e);
    return p.fail("unknown event " + w[2]);
}


}  // namespace vb::scn

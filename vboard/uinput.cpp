// SPDX-License-Identifier: MIT
// The uinput model: the legacy set-up requests, the description write,
// creation and removal, and the input core's view of each event.
#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/input.h>
#include <linux/uinput.h>

namespace vb {

// ---- uinput ----

namespace {

// Models the kernel's end of a uinput descriptor on a Dev record, tracing what each call does.
// Until creation, uinput_ioctl gathers capability bits and uinput_write takes the device
// description; UI_DEV_CREATE needs that description and then closes both steps. From there
// uinput_write runs each record through filter_event, which checks it against the declared bits
// and keeps the held keys in d.keys and the pending frame in d.frame. uinput_release uses both to
// settle what is left when the device goes. Configured faults from B() are checked before a
// request takes effect, so a faulted call changes nothing but its counter.
bool test_bit(const uint8_t *bits, unsigned n) { return bits[n / 8] & (1u << (n % 8)); }
void set_bit(uint8_t *bits, unsigned n) { bits[n / 8] = uint8_t(bits[n / 8] | (1u << (n % 8))); }
void clear_bit(uint8_t *bits, unsigned n) { bits[n / 8] = uint8_t(bits[n / 8] & ~(1u << (n % 8))); }

struct ReqInfo {
    unsigned long req;
    const char *name;
    // Picks the switch case in uinput_ioctl, the counter in d.requests and the value a fault's
    // `sel` is matched with.
    uint8_t kind;
};

// Requests that share a kind also share one counter: a fault on the second r_otherbit request hits
// UI_SET_LEDBIT if UI_SET_MSCBIT came just before it.
const ReqInfo ui_reqs[] = {
    {UI_SET_EVBIT, "UI_SET_EVBIT", r_evbit},      {UI_SET_KEYBIT, "UI_SET_KEYBIT", r_keybit},
    {UI_SET_RELBIT, "UI_SET_RELBIT", r_relbit},   {UI_SET_ABSBIT, "UI_SET_ABSBIT", r_otherbit},
    {UI_SET_MSCBIT, "UI_SET_MSCBIT", r_otherbit}, {UI_SET_LEDBIT, "UI_SET_LEDBIT", r_otherbit},
    {UI_SET_SNDBIT, "UI_SET_SNDBIT", r_otherbit}, {UI_SET_FFBIT, "UI_SET_FFBIT", r_otherbit},
    {UI_SET_SWBIT, "UI_SET_SWBIT", r_otherbit},   {UI_SET_PROPBIT, "UI_SET_PROPBIT", r_otherbit},
    {UI_DEV_CREATE, "UI_DEV_CREATE", r_create},   {UI_DEV_DESTROY, "UI_DEV_DESTROY", r_destroy},
};

// `err` is a positive errno and comes back negated, so callers can return the result directly.
// `why` is appended as is and must bring its own leading space.
long ui_fail(const char *name, unsigned long arg, bool has_arg, int err, const char *why) {
    if (has_arg)
        trace("uinput", "%s %lu -> %s%s", name, arg, errno_name(err), why);
    else
        trace("uinput", "%s -> %s%s", name, errno_name(err), why);
    return -err;
}

// uinput_write compares outcomes with this pointer, not with the text, so an accepted event must
// return this variable rather than another "pass" literal, or it would not count towards the
// frame.
const char *outcome_pass = "pass";

// A fault meant for this device: any device, or the one it names.
bool fault_hits(const Fault &g, const Dev &d) { return g.arg < 0 || g.arg == d.number; }

// One event as a reader of `d` would get it or not; a device other than the
// run's first adds its number and name, so that each reader's view can be
// told apart.
void trace_event(const Dev &d, unsigned type, unsigned code, int value, long long sec, long long usec,
                 const char *outcome) {
    if (d.number > 1)
        trace("event", "%u %u %d %lld %lld %s %u %s", type, code, value, sec, usec, outcome, unsigned(d.number),
              d.name);
    else
        trace("event", "%u %u %d %lld %lld %s", type, code, value, sec, usec, outcome);
}

// The input core's filter (input_get_disposition) for one event.
const char *filter_event(Dev &d, unsigned type, unsigned code, int value) {
    // Sync events are settled before the declared-type test, so they need no bit in evbits.
    if (type == EV_SYN) {
        if (code == SYN_REPORT) {
            // A report with nothing accepted since the last one is dropped, for instance when
            // every event before it was "same" or "zero".
            if (d.frame == 0) return "empty";
            d.frame = 0;
            return "flush";
        }
        return outcome_pass;
    }
    // The range test must come first: it keeps the shift within the 32 bits of evbits.
    if (type > EV_MAX || !(d.evbits & (1u << type))) return "undeclared";
    switch (type) {
    case EV_KEY:
        if (code > KEY_MAX || !test_bit(d.keybits, code)) return "undeclared";
        // Value 2 is autorepeat: it passes without touching d.keys, since the key's held state
        // does not change.
        if (value == 2) return outcome_pass;
        // Any non-zero value counts as pressed. A second press of a held key, or a release of one
        // that is up, is dropped as "same".
        if (test_bit(d.keys, code) == (value != 0)) return "same";
        if (value)
            set_bit(d.keys, code);
        else
            clear_bit(d.keys, code);
        return outcome_pass;
    case EV_REL:
        if (code > REL_MAX || !(d.relbits & (1u << code))) return "undeclared";
        // A relative move of zero carries no information and does not join the frame.
        if (value == 0) return "zero";
        return outcome_pass;
    case EV_MSC:
        if (code > 7 || !(d.mscbits[0] & (1u << code))) return "undeclared";
        return outcome_pass;
    case EV_REP:
        if (code > REP_MAX || value < 0) return "undeclared";
        return outcome_pass;
    default:
        return outcome_pass;
    }
}

}  // namespace

long uinput_ioctl(Dev &d, unsigned long req, unsigned long arg) {
    const ReqInfo *ri = nullptr;
    for (const auto &r : ui_reqs)
        if (r.req == req) ri = &r;
    if (!ri) {
        // Answered outside the table, so this request is not counted and no configured fault can
        // hit it.
        if (req == UI_GET_VERSION) {
            if (arg) *reinterpret_cast<unsigned int *>(arg) = 5;
            trace("uinput", "UI_GET_VERSION -> 5");
            return 0;
        }
        trace("fault", "uinput: request 0x%lx is not modelled", req);
        return ui_fail("request", req, true, EINVAL, "");
    }
    bool has_arg = ri->kind != r_create && ri->kind != r_destroy;
    // Counted before the fault check, so counts start at 1 and include failed requests. A fault
    // with n = 3 hits the third request of its kind, and one with n = 0 hits each of them.
    uint32_t count = ++d.requests[ri->kind];
    for (int i = 0; i < B().nfaults; ++i) {
        const Fault &g = B().faults[i];
        if (g.kind == f_uinput && g.sel == ri->kind && (g.n == 0 || uint32_t(g.n) == count) && fault_hits(g, d))
            return ui_fail(ri->name, arg, has_arg, g.err, " (fault)");
    }
    switch (ri->kind) {
    case r_evbit:
    case r_keybit:
    case r_relbit:
    case r_otherbit: {
        if (d.created) return ui_fail(ri->name, arg, true, EINVAL, " (device already created)");
        unsigned long max = ri->kind == r_evbit    ? EV_MAX
                            : ri->kind == r_keybit ? KEY_MAX
                            : ri->kind == r_relbit ? REL_MAX
                                                   : 0x2ff;
        // Rejecting large arguments here keeps the shifts and set_bit calls below inside their
        // fields.
        if (arg > max) return ui_fail(ri->name, arg, true, EINVAL, " (out of range)");
        if (ri->kind == r_evbit) d.evbits |= 1u << arg;
        if (ri->kind == r_keybit) set_bit(d.keybits, unsigned(arg));
        if (ri->kind == r_relbit) d.relbits |= 1u << arg;
        // Of the r_otherbit requests, this is the one whose bit is kept, because filter_event
        // checks EV_MSC codes. The others are accepted and traced, and their event types pass on
        // the evbits test alone.
        if (req == UI_SET_MSCBIT && arg < 8) d.mscbits[0] = uint8_t(d.mscbits[0] | (1u << arg));
        trace("uinput", "%s %lu", ri->name, arg);
        return 0;
    }
    case r_create:
        if (d.created) return ui_fail(ri->name, 0, false, EINVAL, " (already created)");
        if (!d.setup) return ui_fail(ri->name, 0, false, EINVAL, " (no device description)");
        d.created = 1;
        // As in the kernel's registration, KEY_RESERVED is never a usable key and EV_SYN is always
        // declared, whatever the program asked for.
        clear_bit(d.keybits, KEY_RESERVED);
        d.evbits |= 1u << EV_SYN;
        memset(d.keys, 0, sizeof d.keys);
        d.frame = 0;
        // input_estimate_events_per_packet() without multitouch or axes,
        // plus the two the core adds.
        d.max_vals = 1 + uint32_t(__builtin_popcount((d.evbits & (1u << EV_REL)) ? d.relbits : 0)) + 7 + 2;
        trace("uinput", "UI_DEV_CREATE \"%s\"", d.name);
        return 0;
    case r_destroy:
        trace("uinput", "UI_DEV_DESTROY");
        // Held keys are released only for a device that was created; destroying an uncreated one
        // still succeeds.
        if (d.created) uinput_release(d, "device removed: UI_DEV_DESTROY");
        d.created = 0;
        // A new description must be written before UI_DEV_CREATE can succeed again.
        d.setup = 0;
        return 0;
    default:
        return -EINVAL;
    }
}

long uinput_write(Dev &d, const void *buf, size_t n) {
    const size_t es = sizeof(struct input_event);
    if (!d.created) {
        // Each write before creation counts here, including those refused below for their size or
        // empty name.
        uint32_t count = ++d.requests[r_setup];
        for (int i = 0; i < B().nfaults; ++i) {
            const Fault &g = B().faults[i];
            if (g.kind == f_uinput && g.sel == r_setup && (g.n == 0 || uint32_t(g.n) == count) && fault_hits(g, d)) {
                trace("uinput", "write description -> %s (fault)", errno_name(g.err));
                return -g.err;
            }
        }
        if (n != sizeof(struct uinput_user_dev)) {
            trace("uinput", "write %zu bytes before UI_DEV_CREATE -> EINVAL (a description is %zu bytes)", n,
                  sizeof(struct uinput_user_dev));
            return -EINVAL;
        }
        const auto *u = static_cast<const struct uinput_user_dev *>(buf);
        if (!u->name[0]) {
            trace("uinput", "write description with an empty name -> EINVAL");
            return -EINVAL;
        }
        memset(d.name, 0, sizeof d.name);
        // Copies at most UINPUT_MAX_NAME_SIZE - 1 bytes, so a source name without a terminator is
        // cut instead of read past its end.
        memcpy(d.name, u->name, strnlen(u->name, UINPUT_MAX_NAME_SIZE - 1));
        d.id[0] = u->id.bustype;
        d.id[1] = u->id.vendor;
        d.id[2] = u->id.product;
        d.id[3] = u->id.version;
        // Until creation, another description simply replaces this one.
        d.setup = 1;
        // Axis ranges are looked at for the trace line alone; none of them is stored.
        bool abs = false;
        for (int i = 0; i < ABS_CNT; ++i)
            if (u->absmax[i] || u->absmin[i] || u->absfuzz[i] || u->absflat[i]) abs = true;
        trace("uinput", "description \"%s\" bus 0x%x vendor 0x%x product 0x%x version 0x%x%s%s", d.name, d.id[0],
              d.id[1], d.id[2], d.id[3], u->ff_effects_max ? " ff" : "", abs ? " abs" : "");
        return long(n);
    }
    if (n == 0) return 0;
    if (n < es) {
        trace("uinput", "write %zu bytes -> EINVAL (an event is %zu bytes)", n, es);
        return -EINVAL;
    }
    const auto *ev = static_cast<const struct input_event *>(buf);
    ++d.writes;
    for (int i = 0; i < B().nfaults; ++i) {
        const Fault &g = B().faults[i];
        // Unlike a request fault, `n` is the number of writes let through first: with n = 3,
        // writes 1 to 3 succeed and the fourth and later ones fail.
        if (g.kind != f_write || d.writes <= uint32_t(g.n) || !fault_hits(g, d)) continue;
        // The first record alone decides whether a key or sync fault applies, and a hit drops the
        // whole write before any event is filtered.
        if (g.sel == w_key && ev->type != EV_KEY) continue;
        if (g.sel == w_sync && ev->type != EV_SYN) continue;
        trace("uinput", "write %u %u %d -> %s (fault)", ev->type, ev->code, ev->value, errno_name(g.err));
        return -g.err;
    }
    size_t done = 0;
    // Takes whole records only. With 24-byte events, a 50-byte write handles two and returns 48.
    while (done + es <= n) {
        const auto *e = reinterpret_cast<const struct input_event *>(static_cast<const char *>(buf) + done);
        const char *out = filter_event(d, e->type, e->code, e->value);
        trace_event(d, e->type, e->code, e->value, (long long)e->input_event_sec, (long long)e->input_event_usec, out);
        done += es;
        // A frame that fills the core's buffer is passed on without a SYN.
        if (out == outcome_pass && !(e->type == EV_SYN && e->code == SYN_REPORT) && ++d.frame >= d.max_vals - 2) {
            // d.frame carries over between writes, so a program that never sends SYN_REPORT still
            // reaches this flush. Dropped events do not count towards it.
            trace_event(d, 0, 0, 0, 0, 0, "kernel-flush");
            d.frame = 0;
        }
    }
    if (done != n) trace("uinput", "write %zu bytes: %zu taken, the rest ignored", n, done);
    return long(done);
}

long uinput_read(Dev &, void *, size_t n) {
    trace("uinput", "read %zu -> EAGAIN (force feedback is not modelled)", n);
    return -EAGAIN;
}

// Leaves d.created and d.setup alone; the caller updates them.
void uinput_release(Dev &d, const char *why) {
    trace("uinput", "%s", why);
    bool any = false;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        if (!test_bit(d.keys, code)) continue;
        // These releases bypass filter_event, so the key's bit has to be cleared by hand here.
        trace_event(d, EV_KEY, code, 0, 0, 0, "kernel");
        clear_bit(d.keys, code);
        any = true;
    }
    // The core syncs after releasing held keys; without one a pending frame
    // never reaches a reader.
    if (any)
        trace_event(d, 0, 0, 0, 0, 0, "kernel-flush");
    else if (d.frame)
        trace("uinput", "%u event(s) never reached a reader: no SYN_REPORT before the device went", d.frame);
    d.frame = 0;
}

}  // namespace vb

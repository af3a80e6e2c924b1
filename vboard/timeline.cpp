// SPDX-License-Identifier: MIT
// The timeline: button and bus events, signals (now, at the process's next
// sleep, uinput write or I2C request, or at a chosen call), further runs and
// the end.
#include "board.h"

#include <cstdint>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace vb {

// ---- signals ----

void deliver_signal(Proc &p, int sig, const char *why) {
    trace("signal", "%s to %s (%s)", signal_name(sig), p.label, why);
    if (!live_state(p.state)) return;
    // A process killed by another cannot record its own end, so its exit, device references and
    // state are settled here before the real signal goes out. Clearing holder matters too: a dead
    // process must not stay the holder.
    if (sig == SIGKILL) {
        if (&p != me()) {
            trace_as(p.label, "exit", "killed SIGKILL");
            p.exit_recorded = 1;
            release_devrefs(p);
            p.state = p_dead;
            if (B().holder == p.pid) B().holder = 0;
        }
        sys.kill(p.pid, sig);
        return;
    }
    sys.kill(p.pid, sig);
    // A signal cuts a modelled sleep short when it would have an effect on the sleeper. Blocked
    // and ignored signals leave it asleep, and so do those whose default action is to do nothing,
    // unless a handler is installed: SIGCHLD without a handler does not wake, SIGTERM does.
    if (p.state != p_sleeping || (p.sigmask & bit64(sig)) || (p.sigignored & bit64(sig))) return;
    bool default_ignore = sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT;
    if (default_ignore && !(p.sighandled & bit64(sig))) return;
    p.interrupted = 1;
    // Setting the wake time to the present clock makes the sleeper due at once.
    p.wake = B().clock;
}

void fire_armed(uint8_t at) {
    Proc *m = me();
    if (!m || !m->armed_sig || m->armed_at != at) return;
    int sig = m->armed_sig;
    // Disarmed before delivery, since the process signals itself and its handler may run before
    // the kill returns; reaching this point again then finds nothing armed.
    m->armed_sig = 0;
    static const char *const names[] = {"now", "sleep", "uinput write", "i2c transaction"};
    char why[64];
    snprintf(why, sizeof why, "timeline, during %s", names[at & 3]);
    deliver_signal(*m, sig, why);
}

namespace {

// Whether call signal `c` waits for this call of process `m`.
bool call_matches(const CallSignal &c, const Proc &m, uint8_t call, int fd, const char *name) {
    if (c.fired || c.call != call || c.from > B().clock) return false;
    // An empty target stands for a process of run 1's command number, cmd == 1; otherwise the
    // label must match exactly.
    if (c.target[0] ? strcmp(c.target, m.label) != 0 : m.cmd != 1) return false;
    // A negative fd matches whatever descriptor the call uses. A set path needs a call that passes
    // a name, and the two must be equal.
    if (c.fd >= 0 && c.fd != fd) return false;
    return !c.path[0] || (name && strcmp(c.path, name) == 0);
}

}  // namespace

// Asks the same question as fire_at_call but marks nothing as fired, so it can be called ahead of
// it.
bool call_signal_waits(uint8_t call, int fd, const char *name) {
    const Proc *m = me();
    const Board &b = B();
    for (uint32_t i = 0; m && i < b.ncallsigs; ++i)
        if (call_matches(b.call_signals[i], *m, call, fd, name)) return true;
    return false;
}

void fire_at_call(uint8_t call, int fd, const char *name) {
    Proc *m = me();
    Board &b = B();
    // The loop goes on after a match, so several signals waiting for the same call are delivered
    // in table order.
    for (uint32_t i = 0; m && i < b.ncallsigs; ++i) {
        CallSignal &c = b.call_signals[i];
        if (!call_matches(c, *m, call, fd, name)) continue;
        // Marked before delivery, so that a handler making the same call does not set it off
        // again.
        c.fired = 1;
        char why[160];
        if (c.fd >= 0)
            snprintf(why, sizeof why, "timeline, at %s %d", call_name(call), int(c.fd));
        else
            snprintf(why, sizeof why, "timeline, at %s%s%s", call_name(call), c.path[0] ? " " : "", c.path);
        deliver_signal(*m, c.sig, why);
    }
}

namespace {

Proc *signal_target(const Event &e) {
    Board &b = B();
    // A named target must be live, or there is no target. Without a name, the process with the
    // highest order among those alive with cmd 1 is chosen.
    if (e.target[0]) {
        Proc *p = proc_by_label(e.target);
        return p && live_state(p->state) ? p : nullptr;
    }
    Proc *best = nullptr;
    for (uint32_t i = 0; i < b.nprocs; ++i) {
        Proc &p = b.procs[i];
        if (p.cmd == 1 && alive_state(p.state) && (!best || p.order > best->order)) best = &p;
    }
    return best;
}

void start_run(const Event &e) {
    Board &b = B();
    int k = int(++b.next_cmd);
    trace_as("board", "board", "run %d:%s%s", k, b.run_args[e.run][0] ? " " : "", b.run_args[e.run]);
    if (b.nbarrier < max_runs) {
        b.barrier[b.nbarrier] = uint8_t(k);
        b.barrier_real[b.nbarrier] = real_ns();
        ++b.nbarrier;
    }
    if (k < 16) b.cmd_run[k] = int8_t(e.run);
    // The request has to be in place before the runner is signalled, as the number is not sent
    // with SIGUSR1.
    b.spawn_request = k;
    // With a hook set, the run is started through it and there is no wait for spawn_done.
    if (spawn_hook) {
        spawn_hook(k);
        return;
    }
    sys.kill(b.runner_pid, SIGUSR1);
    uint64_t t0 = real_ns();
    // The lock is given up at its full depth around each 200 us nap, so that others can work on
    // the board while this process waits. After 5 s of real time the run is traced as a fault and
    // spawn_done is set to k, which ends the loop.
    while (b.spawn_done < k) {
        int d = unlock_all();
        real_sleep_us(200);
        relock(d);
        if (real_ns() - t0 > 5000000000u) {
            trace_as("board", "fault", "the runner did not start run %d", k);
            b.spawn_done = k;
        }
    }
}

void end_run() {
    Board &b = B();
    trace_as("board", "board", "end");
    Proc *self = me();
    bool self_live = false;
    for (uint32_t i = 0; i < b.nprocs; ++i) {
        Proc &p = b.procs[i];
        if (!live_state(p.state)) continue;
        if (!p.exit_recorded) trace_as(p.label, "exit", "ended");
        p.exit_recorded = 1;
        release_devrefs(p);
        // Marking the processes dead here keeps a second pass from recording or killing them
        // again. The caller's own process is left for last, as its SIGKILL stops this function.
        p.state = p_dead;
        if (&p == self)
            self_live = true;
        else
            sys.kill(p.pid, SIGKILL);
    }
    b.over = 1;
    b.holder = 0;
    if (self_live) {
        check_page();
        // The depth is forced to 1 so that one unlock really releases the lock, however deeply it
        // was taken; the process is about to die and could not release it later.
        ctx.lock_depth = 1;
        unlock();
        sys.kill(getpid(), SIGKILL);
    }
}

// Port 1, pin 3 is "B3" on an mcp23017 and "3" on other chips. The caller's buffer is returned so
// the call can stand among trace arguments.
const char *port_pin_name(const Chip &c, int port, int pin, char *buf, size_t n) {
    if (c.type == ChipType::mcp23017)
        snprintf(buf, n, "%c%d", port ? 'B' : 'A', pin);
    else
        snprintf(buf, n, "%d", pin);
    return buf;
}

// The contact's level through its pin: a GPIO button, or an expander's input.
void set_contact(const Train &t, bool closed) {
    Board &b = B();
    if (t.addr < 0) {
        b.buttons = closed ? b.buttons | 1u << t.pin : b.buttons & ~(1u << t.pin);
    } else if (ChipSlot *s = chip_at(t.addr)) {
        // An expander input reads low while its contact is closed, hence the inversion; in
        // b.buttons a set bit means closed. A missing chip leaves the pins as they are.
        chip_set_pin(s->chip, t.port, t.pin, !closed);
    }
    recompute_levels();
}

// xorshift32: the same seed gives the same train on every host.
uint32_t next_random(uint32_t &x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

constexpr uint64_t train_span_ns = 5000000;  // a train is over within 5 ms
constexpr uint32_t gap_min_ns = 50000;       // changes 50 us to 1 ms apart
// The remainder runs from 0 to 950000, so a gap is 50000 to 1000000 ns.
constexpr uint32_t gap_spread_ns = 950001;

// Contact bounce: 2 to 20 flips, 50 us to 1 ms apart, within 5 ms of the
// first touch; a last change, if need be, leaves the line settled.
void start_train(const Event &e) {
    Board &b = B();
    Train *t = nullptr;
    for (Train &slot : b.trains)
        if (slot.count == 0 && !t) t = &slot;
    if (!t) {
        trace_as("board", "fault", "more than %d contacts bounce at once: the train is dropped", max_trains);
        return;
    }
    // The seed comes from the event's run and pin fields, so the same event always bounces the
    // same way.
    uint32_t x = uint32_t(e.run) * 2654435761u + uint32_t(e.pin) + 1u;
    // Zero must be avoided: xorshift maps it to itself and every gap would be the same.
    if (x == 0) x = 1;
    // The remainder is 0 to 18, giving 2 to 20 flips; the 5 ms limit below may end the train
    // sooner.
    const int flips = 2 + int(next_random(x) % 19);
    const uint64_t start = b.clock;
    int n = 0;
    uint64_t at = start;
    while (n < flips && at <= start + train_span_ns) {
        t->at[n++] = at;
        at += gap_min_ns + next_random(x) % gap_spread_ns;
    }
    // An even number of changes would leave the contact where it began.
    if (n % 2 == 0) {
        // The settling change uses the next drawn time if that is within the span, else the end of
        // the span. If the last flip already sits there, it comes 1 us later, which keeps the
        // times rising. A press with flips at 0 and 300 us and a next draw of 500 us closes,
        // opens, then closes for good at 500 us.
        const uint64_t last = t->at[n - 1];
        uint64_t settle = at <= start + train_span_ns ? at : start + train_span_ns;
        if (settle <= last) settle = last + 1000;
        t->at[n++] = settle;
    }
    // A nonzero count is what marks the slot as in use.
    t->count = uint8_t(n);
    t->done = 0;
    t->pin = e.pin;
    t->addr = e.addr;
    t->port = e.port;
    t->closing = e.kind == e_bounce_press;
    char name[24];
    if (e.addr < 0) {
        snprintf(name, sizeof name, "%d", e.pin);
    } else if (ChipSlot *s = chip_at(e.addr)) {
        char pp[16];
        snprintf(name, sizeof name, "0x%02x %s", e.addr, port_pin_name(s->chip, e.port, e.pin, pp, sizeof pp));
    } else {
        snprintf(name, sizeof name, "0x%02x", e.addr);
    }
    trace_as("board", "board", "bounce %s %s: %d changes in %.3f ms", name, t->closing ? "press" : "release", n,
             double(t->at[n - 1] - start) / 1e6);
}

}  // namespace

// UINT64_MAX means that no train is running. A slot in use has done below count, so at[done] is a
// change still to come.
uint64_t next_train_change() {
    uint64_t next = UINT64_MAX;
    for (const Train &t : B().trains)
        if (t.count != 0 && t.at[t.done] < next) next = t.at[t.done];
    return next;
}

void apply_train_change() {
    Board &b = B();
    Train *first = nullptr;
    for (Train &t : b.trains)
        if (t.count != 0 && (!first || t.at[t.done] < first->at[first->done])) first = &t;
    if (!first) return;
    // Changes alternate, the first one towards the settled level.
    const bool closed = (first->done % 2 == 0) == (first->closing != 0);
    ++first->done;
    // Frees the slot after its last change; its pin and address stay readable for the call below.
    if (first->done == first->count) first->count = 0;
    set_contact(*first, closed);
}

void apply_event(const Event &e) {
    Board &b = B();
    char pp[16];
    switch (e.kind) {
    case e_press:
    case e_release:
        // Kept as a bit in the armed masks, with b.buttons unchanged, until fire_armed_pins
        // applies it.
        if (e.during == during_sleep) {
            (e.kind == e_press ? b.armed_press : b.armed_release) |= 1u << e.pin;
            trace_as("board", "board", "%s %d armed for the next sleep", e.kind == e_press ? "press" : "release",
                     e.pin);
            break;
        }
        if (e.kind == e_press)
            b.buttons |= 1u << e.pin;
        else
            b.buttons &= ~(1u << e.pin);
        trace_as("board", "board", "%s %d", e.kind == e_press ? "press" : "release", e.pin);
        recompute_levels();
        break;
    case e_xpress:
    case e_xrelease: {
        ChipSlot *s = chip_at(e.addr);
        if (!s) break;
        // The argument is the pin's level: high on release, low on press.
        chip_set_pin(s->chip, e.port, e.pin, e.kind == e_xrelease);
        trace_as("board", "board", "%s 0x%02x %s", e.kind == e_xpress ? "press" : "release", e.addr,
                 port_pin_name(s->chip, e.port, e.pin, pp, sizeof pp));
        recompute_levels();
        break;
    }
    case e_nak:
    case e_ack: {
        ChipSlot *s = chip_at(e.addr);
        if (s) s->nak = e.kind == e_nak;
        trace_as("board", "board", "%s 0x%02x", e.kind == e_nak ? "nak" : "ack", e.addr);
        break;
    }
    case e_signal: {
        Proc *t = signal_target(e);
        if (!t) {
            trace_as("board", "signal", "%s: no such process%s%s", signal_name(e.sig), e.target[0] ? " " : "",
                     e.target);
            break;
        }
        if (e.during == during_now) {
            deliver_signal(*t, e.sig, "timeline");
        } else {
            static const char *const names[] = {"now", "sleep", "uinput write", "i2c transaction"};
            // A process has one armed signal, so arming another replaces the one before.
            t->armed_sig = e.sig;
            t->armed_at = e.during;
            trace_as("board", "signal", "%s to %s armed for the next %s", signal_name(e.sig), t->label,
                     names[e.during & 3]);
        }
        break;
    }
    case e_run:
        start_run(e);
        break;
    case e_end:
        end_run();
        break;
    case e_bounce_press:
    case e_bounce_release:
        start_train(e);
        apply_train_change();  // the first touch is now
        break;
    case e_unexport:
        trace_as("board", "board", "unexport %d by another program%s", e.pin,
                 sysfs_unexport(e.pin) ? "" : ": not exported");
        break;
    default:
        break;
    }
}

// Returns whether anything was armed. A pin armed both ways is treated as a press.
bool fire_armed_pins() {
    Board &b = B();
    if ((b.armed_press | b.armed_release) == 0) return false;
    for (int pin = 0; pin < 32; ++pin) {
        const uint32_t bit = 1u << pin;
        if (((b.armed_press | b.armed_release) & bit) == 0) continue;
        const bool press = (b.armed_press & bit) != 0;
        b.buttons = press ? b.buttons | bit : b.buttons & ~bit;
        trace_as("board", "board", "%s %d", press ? "press" : "release", pin);
    }
    b.armed_press = b.armed_release = 0;
    // Levels are worked out once, after all armed pins have changed, so the changes land together.
    recompute_levels();
    return true;
}

void apply_initial_events() {
    Board &b = B();
    while (b.cursor < b.nevents) {
        const Event &e = b.events[b.cursor];
        bool pin = e.kind == e_press || e.kind == e_release || e.kind == e_xpress || e.kind == e_xrelease ||
                   e.kind == e_nak || e.kind == e_ack;
        // Stops at the first event that is later than 0 or of another kind. A press at time 0
        // listed after a signal therefore stays in the queue, and the listed order is kept.
        if (e.t != 0 || !pin) break;
        ++b.cursor;
        apply_event(e);
    }
}

}  // namespace vb

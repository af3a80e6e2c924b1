// SPDX-License-Identifier: MIT
// Edges as the kernel reports them: event records queued on line requests
// made with edge flags, POLLPRI on the "value" file of a sysfs pin whose
// "edge" is set, and the sleepers in poll() they wake, in virtual time.
#include "board.h"

#include <linux/gpio.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vb {

namespace {

// Turns level changes of GPIO 0..31 into the edge events a program can wait for. edges_levels()
// finds the pins that moved and report() hands each edge to the line requests and sysfs pins that
// asked, waking their pollers. Programs then see it through edges_revents() and collect it with
// edges_line_read() or edges_value_read(). Edges are delivered only in mode em_on; otherwise they
// are just traced.
constexpr uint8_t edge_rising = 1;
constexpr uint8_t edge_falling = 2;

// A process asleep in poll() on device `dev` wakes now.
void wake_pollers(int dev) {
    Board &b = B();
    for (uint32_t i = 0; i < b.nprocs; ++i) {
        Proc &p = b.procs[i];
        // One bit per device fits because max_devs is 32. Only the wake time moves; the process
        // stays p_sleeping here.
        if (p.state == p_sleeping && (p.poll_devs & (1u << dev)) != 0) p.wake = b.clock;
    }
}

// The position of SoC pin `pin` in a line request, or -1.
int line_index(const Dev &d, int pin) {
    const PiBoard &pi = B().pi;
    // The pin numbers are the SoC's, so a request on another chip cannot match even with equal
    // offsets.
    if (d.chip >= pi.nchips || !pi.chips[d.chip].soc) return -1;
    for (int i = 0; i < d.nlines; ++i)
        if (d.lines[i] == pin) return i;
    return -1;
}

// Queue one event record; a full queue drops its oldest, as the kernel's does.
void queue_edge(Dev &d, int index, bool rising) {
    if (d.nqueued == max_queued_edges) {
        d.qhead = uint8_t((d.qhead + 1) % max_queued_edges);
        --d.nqueued;
    }
    // The oldest record sits at qhead and the free place nqueued further on, modulo the queue
    // size.
    QueuedEdge &q = d.queue[(d.qhead + d.nqueued) % max_queued_edges];
    ++d.nqueued;
    q.t = B().clock;
    q.index = uint8_t(index);
    q.rising = rising ? 1 : 0;
    // A request may have 64 lines but there are only 32 counters; positions from 32 up report 0.
    q.line_seqno = index < 32 ? ++d.line_seqno[index] : 0;
    // Dropped records were counted too, so a reader sees a gap in the numbers after an overflow.
    ++d.seqno;
}

// Report one pin's edge to every line request and sysfs pin that asked for it.
void report(int pin, bool rising) {
    Board &b = B();
    Edges &e = b.edges;
    const uint8_t want = rising ? edge_rising : edge_falling;
    const char *dir = rising ? "rising" : "falling";
    int told = 0;
    for (int i = 0; i < max_devs; ++i) {
        Dev &d = b.devs[i];
        if (d.kind != d_gpioline || (d.eflags & want) == 0) continue;
        const int index = line_index(d, pin);
        if (index < 0) continue;
        // Counted before the mode is checked, so an edge someone asked for is traced even when it
        // is not delivered.
        ++told;
        if (e.mode != em_on) continue;
        queue_edge(d, index, rising);
        wake_pollers(i);
    }
    const uint32_t bit = 1u << pin;
    if ((b.exported[0] & bit) != 0 && ((rising ? e.rising : e.falling) & bit) != 0) {
        ++told;
        if (e.mode == em_on) {
            // One count per pin serves any number of open value files: each compares it with its
            // own noted count.
            ++e.notes[pin];
            for (int i = 0; i < max_devs; ++i)
                if (b.devs[i].kind == d_gpio_value && b.devs[i].pin == pin) wake_pollers(i);
        }
    }
    if (told == 0) return;
    if (e.mode == em_on) {
        ++e.delivered;
        trace_as("board", "edge", "GPIO %d %s", pin, dir);
    } else {
        trace_as("board", "edge", "GPIO %d %s: not delivered", pin, dir);
    }
}

// `fault gpiochip events`, once its reads that pass are used up: the request's descriptor has failed.
const Fault *line_broken() {
    const Fault *f = fault_find(f_gpiochip, gf_events);
    return f && B().pi.event_reads >= uint32_t(f->n) ? f : nullptr;
}

bool word_is(const char *s, size_t n, const char *word) {
    const size_t w = strlen(word);
    // One trailing newline is allowed, as echo writes it. The text need not end in a NUL, so the
    // length is compared first.
    if (n == w + 1 && s[w] == '\n') n = w;
    return n == w && memcmp(s, word, w) == 0;
}

}  // namespace

bool edges_parse(const char *word, uint8_t &mode) {
    if (strcmp(word, "on") == 0) {
        mode = em_on;
    } else if (strcmp(word, "lost") == 0) {
        mode = em_lost;
    } else {
        // An unknown word leaves mode untouched.
        return false;
    }
    return true;
}

void edges_levels(uint32_t before, uint32_t after) {
    // From 0110 to 0011 gives 0101: pin 0 is reported rising, then pin 2 falling.
    const uint32_t moved = before ^ after;
    for (int pin = 0; pin < 32 && moved != 0; ++pin)
        if ((moved >> pin) & 1u) report(pin, ((after >> pin) & 1u) != 0);
}

long edges_request(uint64_t flags) {
    const uint64_t edge = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    if ((flags & edge) == 0) return 0;
    if ((flags & GPIO_V2_LINE_FLAG_INPUT) == 0) return -EINVAL;  // edges only on inputs
    // In mode em_lost the request succeeds and its edges then go missing, so the program gets no
    // error.
    return B().edges.mode == em_none ? -ENXIO : 0;               // a chip without interrupts
}

long edges_line_read(Dev &d, void *buf, size_t n) {
    if (const Fault *f = line_broken()) return -f->err;
    ++B().pi.event_reads;
    if (n < sizeof(gpio_v2_line_event)) return -EINVAL;
    if (d.nqueued == 0) {
        trace("fault", "read of a line request with no event queued: it would block");
        return -EAGAIN;
    }
    auto *out = static_cast<gpio_v2_line_event *>(buf);
    size_t k = 0;
    const uint32_t first_seqno = d.seqno - d.nqueued + 1;
    for (; k < n / sizeof *out && d.nqueued > 0; ++k) {
        const QueuedEdge &q = d.queue[d.qhead];
        gpio_v2_line_event ev{};
        ev.timestamp_ns = uint64_t(monotonic_base_sec) * 1000000000u + q.t;
        ev.id = q.rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
        ev.offset = d.lines[q.index];
        ev.seqno = first_seqno + uint32_t(k);
        ev.line_seqno = q.line_seqno;
        memcpy(&out[k], &ev, sizeof ev);
        d.qhead = uint8_t((d.qhead + 1) % max_queued_edges);
        --d.nqueued;
    }
    return long(k * sizeof *out);
}

long edges_sysfs_write(Dev &d, const void *buf, size_t n) {
    Board &b = B();
    const char *s = static_cast<const char *>(buf);
    static const struct {
        const char *word;
        uint8_t edges;
    } words[] = {{"none", 0}, {"rising", edge_rising}, {"falling", edge_falling}, {"both", edge_rising | edge_falling}};
    char text[16];
    snprintf(text, sizeof text, "%.*s", int(n && s[n - 1] == '\n' ? n - 1 : n), s);
    for (const auto &w : words) {
        if (!word_is(s, n, w.word)) continue;
        if (d.pin >= 0 && d.pin < 32) {
            const uint32_t bit = 1u << d.pin;
            // Each word replaces both settings, so "rising" also switches falling off and "none"
            // clears the two.
            b.edges.rising = (w.edges & edge_rising) ? b.edges.rising | bit : b.edges.rising & ~bit;
            b.edges.falling = (w.edges & edge_falling) ? b.edges.falling | bit : b.edges.falling & ~bit;
        }
        trace("sysfs", "gpio%d/edge %s", d.pin + b.gpio_base, text);
        // The newline counts as written, or the caller would see a short write.
        return long(n);
    }
    trace("sysfs", "gpio%d/edge %s -> EINVAL", d.pin + b.gpio_base, text);
    return -EINVAL;
}

long edges_value_read(Dev &d, void *buf, size_t n, int64_t offset) {
    const Board &b = B();
    if (d.gone) return -ENODEV;
    const char text[3] = {d.pin >= 0 && d.pin < 32 && ((b.levels >> d.pin) & 1u) ? '1' : '0', '\n', 0};
    if (offset == 0 && d.pin >= 0 && d.pin < 32) d.noted = b.edges.notes[d.pin];
    if (offset < 0 || offset >= 2) return 0;
    const size_t k = n < size_t(2 - offset) ? n : size_t(2 - offset);
    memcpy(buf, text + offset, k);
    return long(k);
}

short edges_revents(const Dev &d, short events) {
    if (d.kind == d_gpioline) {
        if (line_broken()) return POLLHUP | POLLERR;  // as for a request whose chip went away
        return d.nqueued > 0 ? short(events & (POLLIN | POLLRDNORM)) : 0;
    }
    if (d.kind == d_gpio_value) {
        // sysfs files are always readable; a reported edge adds POLLPRI (when asked) and POLLERR, and a
        // file whose pin is gone reports both for ever.
        short r = short(events & (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
        const bool edge = d.pin >= 0 && d.pin < 32 && d.noted != B().edges.notes[d.pin];
        if (edge || d.gone) r = short(r | (events & POLLPRI) | POLLERR);
        return r;
    }
    return short(events & (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
}

// Tests the same mode as edges_request(), so sysfs and line requests agree on whether edges exist.
bool edges_sysfs_files() { return B().edges.mode != em_none; }

}  // namespace vb

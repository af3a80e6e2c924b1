// SPDX-License-Identifier: MIT
// GPIO levels: buttons and the expanders' INT outputs make GPLEV0, which the
// board keeps in the mapped page; writes into the page are undone.
#include "board.h"

#include <cerrno>
#include <cstdio>

namespace vb {

// Derives the GPIO levels from buttons, pulls and the chips' INT outputs, and shows them in the
// mapped page. recompute_levels() gathers these inputs, stores the result, passes the old and new
// levels to edges_levels(), and writes GPLEV0 into both the shadow and the page. check_page() then
// takes a page word that differs from its shadow for a write by the program, so code that changes
// the page has to change the shadow with it.
ChipSlot *chip_at(int addr) {
    if (!ctx.b) return nullptr;
    for (int i = 0; i < B().nchips; ++i)
        if (B().chips[i].used && B().chips[i].chip.address == addr) return &B().chips[i];
    return nullptr;
}

void recompute_levels() {
    Board &b = B();
    uint32_t od_low = 0, pp_high = 0, pp_low = 0;
    for (int i = 0; i < b.nchips; ++i) {
        const ChipSlot &s = b.chips[i];
        if (!s.used) continue;
        int ports = s.chip.type == ChipType::mcp23017 ? 2 : 1;
        for (int port = 0; port < ports; ++port) {
            int pin = s.int_pin[port];
            // A port whose pin is outside 0 to 31 drives nothing; the shifts below would be
            // undefined for it.
            if (pin < 0 || pin > 31) continue;
            bool high = chip_int_high(s.chip, port);
            if (chip_int_open_drain(s.chip)) {
                if (!high) od_low |= 1u << pin;
            } else if (high) {
                pp_high |= 1u << pin;
            } else {
                pp_low |= 1u << pin;
            }
        }
    }
    // A normally-closed contact holds its pin low until it is pressed.
    uint32_t lows = (b.buttons ^ b.closed) | od_low | pp_low;
    // Only new conflicts are traced: with contention 0x10 stored and cont 0x30, fresh is 0x20, so
    // just GPIO 5 is reported.
    uint32_t cont = pp_high & lows;
    uint32_t fresh = cont & ~b.contention;
    for (int pin = 0; pin < 32; ++pin)
        if (fresh & (1u << pin))
            trace_as("board", "fault", "GPIO %d: a push-pull INT output drives it high against a low", pin);
    b.contention = cont;
    const uint32_t before = b.levels;
    // A low from any source beats pulls and push-pull highs.
    b.levels = (pulls_high() | pp_high) & ~lows;
    edges_levels(before, b.levels);
    b.shadow[gplev0_word] = b.levels;
    if (ctx.page) ctx.page[gplev0_word] = b.levels;
}

void check_page() {
    if (!ctx.b || !ctx.page) return;
    Board &b = B();
    int reported = 0;
    uint32_t pulls[8], before[8];
    int npulls = 0;
    for (uint32_t i = 0; i < page_words; ++i) {
        uint32_t v = ctx.page[i];
        if (v == b.shadow[i]) continue;
        if (npulls < 8 && pull_register(i)) {
            trace("pull", "write word %u (offset 0x%03x) = 0x%08x", i, i * 4, v);
            pulls[npulls] = i;
            before[npulls++] = b.shadow[i];
            // Taking the value into the shadow keeps the write and stops the next check from
            // seeing it again. A ninth such word in one pass falls through and is undone.
            b.shadow[i] = v;
            continue;
        }
        // The limit applies to the trace alone; words past the eighth are still restored.
        if (reported++ < 8) trace("fault", "write into the GPIO block: word %u (offset 0x%03x) = 0x%08x", i, i * 4, v);
        ctx.page[i] = b.shadow[i];
    }
    if (npulls > 0) pulls_written(pulls, before, npulls);
}

long mem_read(Dev &, void *, size_t n) {
    trace("fault", "read() of %zu bytes from /dev/mem", n);
    return -EINVAL;
}

long mem_write(Dev &, const void *, size_t n) {
    trace("fault", "write() of %zu bytes to /dev/mem", n);
    return long(n);
}

}  // namespace vb

// SPDX-License-Identifier: MIT
// The pull model: BCM2835 GPPUD/GPPUDCLK0 clocking (Zero, Pi 3, the old
// board), BCM2711 GPIO_PUP_PDN_CNTRL fields (Pi 4), and pulls set by line
// requests on any model.
#include "board.h"

namespace vb {

namespace {

constexpr uint32_t gppud = 37, gppudclk0 = 38, gppudclk1 = 39;  // 0x94, 0x98, 0x9c
constexpr uint32_t pup_pdn0 = 57, pup_pdn3 = 60;                // 0xe4 .. 0xf0
// The BCM2711's reset values of REG2 and REG3 (GPIO 32 to 57), which the board does not model.
constexpr uint32_t pup_pdn_high[2] = {0x50AAA95A, 0x00055555};

const char *const pull_names[] = {"none", "up", "down"};

bool bcm2835_layout() {
    const uint8_t m = B().pi.model;
    return m == pi_none || m == pi_zero || m == pi_3;
}

// The SoC's power-on pull of a pin: GPIO 0 to 8 up, 9 to 27 down, 28 and 29 none, 30 and 31 down.
uint8_t soc_default(int pin) {
    if (pin <= 8) return pl_up;
    if (pin <= 27) return pl_down;
    return pin <= 29 ? pl_none : pl_down;
}

// A GPIO_PUP_PDN_CNTRL field (00 none, 01 up, 10 down) of a pull, and back; 11 is reserved.
uint32_t field_of(uint8_t p) { return p == pl_up ? 1 : p == pl_down ? 2 : 0; }
uint8_t pull_of_field(uint32_t f) { return f == 1 ? pl_up : f == 2 ? pl_down : pl_none; }

void clock_bcm2835(uint32_t clock) {
    Board &b = B();
    const uint32_t code = b.shadow[gppud] & 3;  // 00 off, 01 down, 10 up
    if (code == 3) {
        trace("fault", "GPPUDCLK0 clocks the reserved GPPUD value 3 into 0x%08x", clock);
        return;
    }
    const uint8_t p = code == 2 ? pl_up : code == 1 ? pl_down : pl_none;
    for (int pin = 0; pin < 32; ++pin)
        if (clock & (1u << pin)) pull_set(pin, p, "GPPUDCLK0");
}

void fields_bcm2711(uint32_t word, uint32_t before) {
    const uint32_t now = B().shadow[word];
    for (int k = 0; k < 16; ++k) {
        const uint32_t f = (now >> (2 * k)) & 3;
        if (f == ((before >> (2 * k)) & 3)) continue;
        const int pin = int(word - pup_pdn0) * 16 + k;
        if (f == 3) {
            trace("fault", "GPIO_PUP_PDN_CNTRL_REG%u: reserved value 11 for GPIO %d", word - pup_pdn0, pin);
        } else if (pin < 32) {
            pull_set(pin, pull_of_field(f), word == pup_pdn0 ? "GPIO_PUP_PDN_CNTRL_REG0" : "GPIO_PUP_PDN_CNTRL_REG1");
        }
    }
}

}  // namespace

void pulls_report() {
    const PiBoard &pi = B().pi;
    if (!pi.soc_pulls) return;
    for (int pin = 0; pin < 32; ++pin)
        if (pi.taken & (1u << pin))
            trace_as("board", "pull", "GPIO %d ends with pull %s", pin, pull_names[pi.pull[pin]]);
}

void pulls_fill(PiBoard &pi, bool soc, uint32_t *shadow) {
    pi.soc_pulls = soc;
    for (int pin = 0; pin < 32; ++pin) pi.pull[pin] = soc ? soc_default(pin) : uint8_t(pl_up);
    if (pi.model != pi_4) return;
    for (uint32_t r = 0; r < 2; ++r) {
        uint32_t v = 0;
        for (int k = 0; k < 16; ++k) v |= field_of(pi.pull[r * 16 + uint32_t(k)]) << (2 * k);
        shadow[pup_pdn0 + r] = v;
        shadow[pup_pdn0 + 2 + r] = pup_pdn_high[r];
    }
}

uint32_t pulls_high() {
    uint32_t m = 0;
    for (int pin = 0; pin < 32; ++pin)
        if (B().pi.pull[pin] == pl_up) m |= 1u << pin;
    return m;
}

void pull_set(int pin, uint8_t p, const char *by) {
    PiBoard &pi = B().pi;
    if (pin < 0 || pin > 31 || pi.pull[pin] == p) return;
    trace("pull", "GPIO %d pull %s (was %s) by %s", pin, pull_names[p], pull_names[pi.pull[pin]], by);
    pi.pull[pin] = p;
}

bool pull_register(uint32_t word) {
    if (bcm2835_layout()) return word == gppud || word == gppudclk0 || word == gppudclk1;
    return B().pi.model == pi_4 && word >= pup_pdn0 && word <= pup_pdn3;
}

void pulls_written(const uint32_t *words, const uint32_t *before, int n) {
    Board &b = B();
    bool control = false;
    for (int i = 0; i < n; ++i) control = control || words[i] == gppud;
    for (int i = 0; i < n; ++i) {
        const uint32_t w = words[i];
        if (b.pi.model == pi_4) {
            fields_bcm2711(w, before[i]);
        } else if (w == gppudclk0 && b.shadow[w] != 0) {
            if (control) {
                // The control signal needs 150 cycles before the clock: nothing is latched.
                trace("fault", "GPPUDCLK0 = 0x%08x written with GPPUD, without the wait between", b.shadow[w]);
            } else {
                clock_bcm2835(b.shadow[w]);
            }
        }
    }
    recompute_levels();
}

}  // namespace vb

// SPDX-License-Identifier: MIT
// MCP23008 / MCP23017 register model for the virtual board's I2C bus.
#include "mcp.h"

#include <type_traits>

namespace vb {

// Simulates the expander's registers, address pointer and interrupt logic. Transfers turn the
// pointer into a port and register with decode(), act on it, and move on with next_pointer().
// Register writes, pin changes and interrupt clears end in refresh(), which recomputes GPIO and
// latches new interrupts; the INT level is derived from those flags when asked for. Chip has to
// stay plain data because it lives in shared memory.
static_assert(std::is_trivially_copyable<Chip>::value, "Chip lives in shared memory");
static_assert(std::is_standard_layout<Chip>::value, "Chip lives in shared memory");

namespace {

constexpr uint8_t iocon_bank = 0x80;
constexpr uint8_t iocon_mirror = 0x40;
constexpr uint8_t iocon_seqop = 0x20;
constexpr uint8_t iocon_odr = 0x04;
constexpr uint8_t iocon_intpol = 0x02;
// Bit 0 is unimplemented on both; the MCP23008 has no BANK or MIRROR either.
constexpr uint8_t iocon_bits_23017 = 0xFE;
constexpr uint8_t iocon_bits_23008 = 0x3E;

constexpr uint8_t last_bank0 = 0x15;
constexpr uint8_t last_block = 0x0A;  // last register of a one-port block
constexpr uint8_t port_b_block = 0x10;
constexpr uint8_t last_bank1 = 0x1A;

enum class Layout { fixed8, bank0, bank1 };

struct Where {
    int port;
    int index;  // -1: unimplemented address
};

// write_register() stores IOCON in both ports' slots, so reading port 0's copy is enough.
Layout layout_of(const Chip &c) {
    if (c.type != ChipType::mcp23017) return Layout::fixed8;
    return (c.reg[0][reg_iocon] & iocon_bank) ? Layout::bank1 : Layout::bank0;
}

// Bank 0 interleaves the ports and bank 1 gives each its own block: port 1, index 9 is 0x13 in
// bank 0 and 0x19 in bank 1. Addresses in the gap 0x0B to 0x0F of bank 1 give index -1.
Where decode(Layout l, uint8_t a) {
    switch (l) {
    case Layout::bank0:
        if (a <= last_bank0) return {a & 1, a >> 1};
        break;
    case Layout::bank1:
        if ((a & 0x0F) <= last_block && a <= last_bank1) return {a >> 4, a & 0x0F};
        break;
    case Layout::fixed8:
        if (a <= last_block) return {0, a};
        break;
    }
    return {0, -1};
}

uint8_t next_pointer(Layout l, bool seqop, uint8_t a) {
    // With SEQOP set the pointer stays put, except in bank 0, where it toggles within the A/B
    // pair: 0x12, 0x13, 0x12.
    if (seqop) return (l == Layout::bank0 && a <= last_bank0) ? uint8_t(a ^ 1) : a;
    switch (l) {
    case Layout::bank0:
        return a < last_bank0 ? uint8_t(a + 1) : 0;
    case Layout::bank1:
        // In bank 1 the pointer runs from 0x0A to 0x10 and from 0x1A back to 0, skipping the
        // unimplemented gap.
        if (a < last_block || (a >= port_b_block && a < last_bank1)) return uint8_t(a + 1);
        return a < port_b_block ? port_b_block : 0;
    case Layout::fixed8:
        break;
    }
    return a < last_block ? uint8_t(a + 1) : 0;
}

// Level the chip sees on each pin: inputs from the button and pull-up,
// outputs from the latch.
uint8_t pin_level(const Chip &c, int p) {
    const uint8_t in = c.reg[p][reg_iodir];
    // An input reads high only if its outside level is high and its pull-up is on; without the
    // pull-up it reads low.
    return uint8_t((in & c.pins[p] & c.reg[p][reg_gppu]) | (~in & c.reg[p][reg_olat]));
}

// Brings GPIO up to date and raises interrupts for whatever changed.
void refresh(Chip &c) {
    for (int p = 0; p < chip_port_count(c); ++p) {
        uint8_t *r = c.reg[p];
        const uint8_t level = pin_level(c, p);
        r[reg_gpio] = uint8_t(level ^ r[reg_ipol]);
        // GPIO is already updated at this point, but INTCAP and the reference stay frozen while an
        // interrupt is pending.
        if (r[reg_intf] != 0) continue;  // pending: nothing new until cleared
        const uint8_t enabled = r[reg_iodir] & r[reg_gpinten];
        // INTCON picks the comparison per pin: clear means against the last reference, set means
        // against DEFVAL. Level 0xFE against reference 0xFF gives changed 0x01. The first uses the
        // raw level, the second the value after IPOL inversion.
        const uint8_t changed = uint8_t(~r[reg_intcon] & (level ^ c.reference[p]));
        const uint8_t differs = r[reg_intcon] & (r[reg_gpio] ^ r[reg_defval]);
        const uint8_t fired = enabled & (changed | differs);
        c.reference[p] = level;
        if (fired) {
            r[reg_intf] = fired;
            r[reg_intcap] = r[reg_gpio];
        }
    }
}

void clear_interrupt(Chip &c, int p) {
    c.reg[p][reg_intf] = 0;
    // Taking the present level as reference discards changes made while the interrupt was pending.
    // A pin that still differs from DEFVAL fires again at once in refresh().
    c.reference[p] = pin_level(c, p);
    refresh(c);
}

void write_register(Chip &c, Where w, uint8_t v) {
    switch (w.index) {
    // Writes to unimplemented addresses and to the two read-only interrupt registers are ignored.
    case -1:
    case reg_intf:
    case reg_intcap:
        return;
    case reg_iocon:
        v &= c.type == ChipType::mcp23017 ? iocon_bits_23017 : iocon_bits_23008;
        c.reg[0][reg_iocon] = v;
        c.reg[1][reg_iocon] = v;
        break;
    case reg_gpio:
        // A write to GPIO lands in the output latch, and refresh() then shows it on the pins set
        // as outputs.
        c.reg[w.port][reg_olat] = v;
        break;
    default:
        c.reg[w.port][w.index] = v;
        break;
    }
    refresh(c);
}

}  // namespace

int chip_port_count(const Chip &c) { return c.type == ChipType::mcp23017 ? 2 : 1; }

void chip_reset(Chip &c, ChipType type, uint8_t address) {
    c = Chip{};
    c.type = type;
    c.address = address;
    for (int p = 0; p < 2; ++p) {
        c.reg[p][reg_iodir] = 0xFF;
        c.pins[p] = 0xFF;
    }
    // References start at the real level, so power-up does not count as a change.
    for (int p = 0; p < chip_port_count(c); ++p) c.reference[p] = pin_level(c, p);
    refresh(c);
}

int chip_write(Chip &c, const uint8_t *buf, size_t n) {
    // An empty write leaves the pointer where it was.
    if (n == 0) return 0;
    // Layout and SEQOP hold for the whole transaction.
    const Layout layout = layout_of(c);
    const bool seqop = c.reg[0][reg_iocon] & iocon_seqop;
    const uint8_t bank = c.reg[0][reg_iocon] & iocon_bank;
    bool rewrote_bank = false;
    // The first byte only sets the pointer, so a one-byte write selects the register for a
    // following read.
    c.pointer = buf[0];
    for (size_t i = 1; i < n; ++i) {
        const Where w = decode(layout, c.pointer);
        write_register(c, w, buf[i]);
        // Counts only if data bytes follow the change, because those are still decoded with the
        // old layout.
        if (w.index == reg_iocon && (c.reg[0][reg_iocon] & iocon_bank) != bank && i + 1 < n) rewrote_bank = true;
        c.pointer = next_pointer(layout, seqop, c.pointer);
    }
    if (rewrote_bank && c.bank_rewrites < 0xFF) ++c.bank_rewrites;
    return static_cast<int>(n);
}

int chip_read(Chip &c, uint8_t *buf, size_t n) {
    const Layout layout = layout_of(c);
    const bool seqop = c.reg[0][reg_iocon] & iocon_seqop;
    for (size_t i = 0; i < n; ++i) {
        const Where w = decode(layout, c.pointer);
        // The byte is taken before the clear below, which may latch a new interrupt and overwrite
        // INTCAP.
        buf[i] = w.index < 0 ? 0 : c.reg[w.port][w.index];
        if (w.index == reg_gpio || w.index == reg_intcap) clear_interrupt(c, w.port);
        c.pointer = next_pointer(layout, seqop, c.pointer);
    }
    return static_cast<int>(n);
}

void chip_set_pin(Chip &c, int port, int pin, bool high) {
    if (port < 0 || port >= chip_port_count(c) || pin < 0 || pin > 7) return;
    const uint8_t bit = uint8_t(1u << pin);
    c.pins[port] = high ? uint8_t(c.pins[port] | bit) : uint8_t(c.pins[port] & ~bit);
    refresh(c);
}

bool chip_int_high(const Chip &c, int port) {
    // A port the chip does not have reports high, the idle level of an active-low output.
    if (port < 0 || port >= chip_port_count(c)) return true;
    const uint8_t iocon = c.reg[0][reg_iocon];
    bool active = c.reg[port][reg_intf] != 0;
    if (c.type == ChipType::mcp23017 && (iocon & iocon_mirror))
        active = c.reg[0][reg_intf] != 0 || c.reg[1][reg_intf] != 0;
    // Open drain takes precedence over INTPOL: an active interrupt pulls low whatever the polarity
    // bit says.
    if (iocon & iocon_odr) return !active;
    // INTPOL set makes active high and INTPOL clear makes active low, so the output is high
    // exactly when the two agree.
    return active == ((iocon & iocon_intpol) != 0);
}

bool chip_int_open_drain(const Chip &c) { return c.reg[0][reg_iocon] & iocon_odr; }

int chip_reg_addr(const Chip &c, int port, int index) {
    if (port < 0 || port >= chip_port_count(c) || index < 0 || index >= reg_count) return -1;
    // The inverse of decode() under the current layout: port 1, index 9 gives 2 * 9 + 1 = 0x13 in
    // bank 0 and 0x10 + 9 = 0x19 in bank 1.
    switch (layout_of(c)) {
    case Layout::bank0:
        return 2 * index + port;
    case Layout::bank1:
        return port_b_block * port + index;
    case Layout::fixed8:
        break;
    }
    return index;
}

}  // namespace vb

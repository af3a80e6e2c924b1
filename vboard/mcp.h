// SPDX-License-Identifier: MIT
// Register-level model of the MCP23008 and MCP23017 port expanders, as the
// virtual board's I2C bus sees them. Plain data, so that it can live in the
// board's shared memory and be seen by every process of a run.
//
// Layouts. MCP23017 with IOCON.BANK = 0: port registers interleaved, register
// index i of port p at 2*i + p (0x00..0x15). With BANK = 1: port A at
// 0x00..0x0A, port B at 0x10..0x1A. MCP23008: fixed, 0x00..0x0A. IOCON is one
// register seen at both of its addresses (0x0A/0x0B, 0x05/0x15).
// Any other address is unimplemented: writes to it are ignored, reads give 0.
//
// Choices the board makes where the chips' documentation is silent:
// - A new IOCON.BANK or SEQOP takes effect with the next transaction; the rest
//   of the transaction that wrote it keeps the old layout. A write
//   transaction that stores a different BANK into IOCON and then carries
//   further bytes counts once in `bank_rewrites`. The pointer keeps its
//   number across a BANK switch and is decoded in the new layout.
// - SEQOP = 0: after each byte the pointer moves to the next address and rolls
//   over to 0x00 past the last register (0x15 in BANK 0, 0x0A on the
//   MCP23008). In BANK 1 it skips the hole: 0x0A (or any of 0x0B..0x0F) is
//   followed by 0x10, and 0x1A (or anything above) by 0x00. An unimplemented
//   address in BANK 0 or on the MCP23008 is followed by 0x00.
// - SEQOP = 1: the pointer stays, except in BANK 0 where it toggles between
//   the A and B register of a pair (0x12 <-> 0x13).
// - No external pull-ups: a released input pin reads 1 only while its GPPU
//   bit is set, else 0. So turning the pull-ups on is a change of level and
//   raises an interrupt on enabled INTCON = 0 pins.
// - An output pin (IODIR = 0) reads its OLAT bit, whatever its button does.
// - IPOL inverts every bit it covers in GPIO; INTCAP captures that inverted
//   value, and INTCON = 1 compares that inverted value with DEFVAL. INTCON = 0
//   compares the pin's own level, so writing IPOL raises nothing there.
// - Only the pins of the first event are set in INTF; INTCAP keeps its value
//   after the interrupt is cleared.
// - Reading GPIO or INTCAP of a port clears that port's interrupt after the
//   byte; an INTCON = 1 pin still differing from DEFVAL raises it again at
//   once, capturing the port anew.
// - The MCP23008 has no INT output for port 1: it reads as released (high).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vb {

enum class ChipType : uint8_t { mcp23008 = 1, mcp23017 = 2 };

// Index of a register in Chip::reg[port], also its offset in a BANK 1 block.
enum RegIndex : int {
    reg_iodir = 0,
    reg_ipol,
    reg_gpinten,
    reg_defval,
    reg_intcon,
    reg_iocon,
    reg_gppu,
    reg_intf,
    reg_intcap,
    reg_gpio,
    reg_olat,
    reg_count
};

struct Chip {
    ChipType type;
    uint8_t address;        // 7-bit slave address
    uint8_t pointer;        // register address pointer, survives STOP
    uint8_t reg[2][11];     // per port: IODIR IPOL GPINTEN DEFVAL INTCON IOCON GPPU INTF INTCAP GPIO OLAT
                            // (IOCON kept equal in both; GPIO always holds what a read returns now;
                            // port 1 unused on the MCP23008)
    uint8_t pins[2];        // external state of each pin: 1 released (not driven), 0 pulled low (pressed)
    uint8_t reference[2];   // INTCON=0 reference: pin levels as last seen while no interrupt was pending
    uint8_t bank_rewrites;  // bursts that rewrote IOCON with a different BANK mid-transfer (saturates at 255)
};

// Power-on state: IODIR 0xFF, everything else 0, BANK 0, all pins released.
void chip_reset(Chip &c, ChipType type, uint8_t address);
// One I2C write transaction (bytes after the address byte). Returns n.
int chip_write(Chip &c, const uint8_t *buf, size_t n);
// One I2C read transaction of n bytes from the pointer on. Returns n.
int chip_read(Chip &c, uint8_t *buf, size_t n);
// Drive expander pin `pin` (0..7) of port `port` (0 A, 1 B): high true = released.
void chip_set_pin(Chip &c, int port, int pin, bool high);
// Level of an INT output (port 0 INTA/INT, 1 INTB): true = high or released
// (open-drain not pulling), false = driven/pulled low.
bool chip_int_high(const Chip &c, int port);
// Whether an INT output drives its line at all (push-pull) or only pulls low
// (open-drain): lets the board combine several outputs on one GPIO line.
bool chip_int_open_drain(const Chip &c);
// Register address of port register `index` (0..10) of `port` in the chip's
// current layout, for tests and traces; -1 for no such register.
int chip_reg_addr(const Chip &c, int port, int index);
// Number of ports of the chip: 1 for the MCP23008, 2 for the MCP23017.
int chip_port_count(const Chip &c);

}  // namespace vb

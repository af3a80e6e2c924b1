// SPDX-License-Identifier: MIT
// Stand-ins for the key map tests: an I2C bus with the virtual board's
// expander model (vboard/mcp.h) behind the real iic module, a recorder in place of the virtual keyboard, and helpers
// that reset and describe the key map.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "vboard/mcp.h"

namespace fake_bus {

// Forget every chip, failure and logged transfer; iic_fd gets the bus.
void reset();
// Descriptor that the stand-in bus answers on.
int fd();
// A chip of `type` at `address`, as at power-on (BANK 0, pins released).
void add_chip(int address, vb::ChipType type = vb::ChipType::mcp23017);
// The chip at `address`, for checks of its registers.
vb::Chip &chip(int address);
// One write transaction straight to the chip, not logged: set-up for a test.
void poke(int address, std::initializer_list<uint8_t> bytes);
// `port` all inputs, not inverted, pull-ups on, and its pins driven so that
// GPIO reads `levels` (a 0 bit: a pressed button).
void set_inputs(int address, int port, uint8_t levels);
// The next address selection, write or read fails with `err`.
void fail_next_select(int err);
void fail_next_write(int err);
void fail_next_read(int err);
// The next read returns only `n` bytes.
void short_next_read(int n);
// Transfers as "sel 20", "w 20: 0a 84", "r 20: 11" (bytes asked), with
// " !<errno>" appended to one that failed.
const std::vector<std::string> &log();
// Only the data written: "20: 0a 84" for every successful write.
std::vector<std::string> writes();

}  // namespace fake_bus

// Every sendKey call since the last reset_store, in order.
std::vector<std::pair<int, int>> &sent_keys();

// Empty key map, cursors and last events as at process start; bus reset.
void reset_store();

// The key map in one line, e.g.
// "poll=4,23 g4=30 g23=x0 X0=XIO1/1/0x20/9/0x01 X0p0=28".
std::string describe_store();

// What configured_keys() marks, as ascending codes.
std::vector<int> configured_codes();

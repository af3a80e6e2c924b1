// SPDX-License-Identifier: MIT
// Stand-ins for the key map tests: an I2C bus of register files behind the
// real iic module, a recorder in place of the virtual keyboard, and helpers
// that reset and describe the key map.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fake_bus {

// Forget every chip, failure and logged transfer; iic_fd gets the bus.
void reset();
// Descriptor that the stand-in bus answers on.
int fd();
// A chip at `address` with 32 registers, all 0.
void add_chip(int address);
// Register `r` of the chip at `address`.
uint8_t &reg(int address, int r);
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

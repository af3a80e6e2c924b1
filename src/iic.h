// SPDX-License-Identifier: MIT
// Expander register access on I2C bus 1.
#pragma once
#include <cstdint>

constexpr int iic_max_data = 11;  // data bytes one transfer may carry

extern int iic_fd;
extern uint8_t iic_buf[iic_max_data + 1];

// Open /dev/i2c-1; 0 on success, -1 on failure.
int iic_open();
// Select the slave address on the bus descriptor; 0 or -1.
int iic_set_address(int address);
// Write `count` bytes to registers from `reg` on; the write's result.
int iic_write(int address, int reg, const uint8_t *data, int count);
// Print the 11 registers of a port starting at `reg`.
void iic_dump(int address, int reg);
// Registers 0x00..0x0B as iic_probe fills them: one port's block and the address after it.
constexpr int iic_probe_length = 12;
// Read the registers 0x00..0x07 and 0x0A..0x0B of `address` into `regs` (0x08 and 0x09 left 0),
// changing none and releasing no interrupt; 0, or -1 when the chip does not answer (not printed).
int iic_probe(int address, uint8_t *regs);
// Read the port of expander `index`: its value 0..255, or -1 when the write or the read failed.
int iic_read_port(int index);

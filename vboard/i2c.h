// SPDX-License-Identifier: MIT
// The i2c-dev model over the board's expanders. Results: >= 0, or -errno.
#pragma once
#include <cstddef>

namespace vb {

struct Dev;

// I2C_SLAVE, I2C_SLAVE_FORCE, I2C_FUNCS, I2C_RETRIES, I2C_TIMEOUT.
long i2c_ioctl(Dev &d, unsigned long req, unsigned long arg);
// One transaction with the chip at the selected address; EREMOTEIO if none.
long i2c_transfer(Dev &d, bool rd, void *buf, size_t n);
// read() and write() on the bus: one transfer each.
long i2c_read(Dev &d, void *buf, size_t n);
long i2c_write(Dev &d, const void *buf, size_t n);

}  // namespace vb

// SPDX-License-Identifier: MIT
// The i2c-dev model: address selection and one transaction per read or
// write on the expander at that address.
#include "board.h"

#include <cerrno>
#include <cstdio>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

namespace vb {

// Models an I2C bus descriptor: an ioctl stores the slave address in the Dev, and each later read
// or write is one transaction with the chip found there. i2c_transfer() serves both directions,
// traces the bytes, and ends by recomputing the GPIO levels, because register traffic can move an
// INT output. Configured faults can refuse an address both when it is selected and when it is
// used.
long i2c_ioctl(Dev &d, unsigned long req, unsigned long arg) {
    switch (req) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        const char *name = req == I2C_SLAVE ? "I2C_SLAVE" : "I2C_SLAVE_FORCE";
        if (const Fault *f = fault_find(f_slave, int(arg & 0x3ff))) {
            trace("i2c", "%s 0x%02lx -> %s (fault)", name, arg, errno_name(f->err));
            return -f->err;
        }
        // Only 7-bit addresses are accepted; a refused one leaves the earlier selection in place.
        if (arg > 0x7f) {
            trace("i2c", "%s 0x%02lx -> EINVAL", name, arg);
            return -EINVAL;
        }
        d.slave = int16_t(arg);
        trace("i2c", "%s 0x%02lx", name, arg);
        return 0;
    }
    case I2C_FUNCS:
        if (arg)
            *reinterpret_cast<unsigned long *>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_PROTOCOL_MANGLING;
        trace("i2c", "I2C_FUNCS");
        return 0;
    case I2C_RETRIES:
    case I2C_TIMEOUT:
        trace("i2c", "%s %lu", req == I2C_RETRIES ? "I2C_RETRIES" : "I2C_TIMEOUT", arg);
        return 0;
    default:
        trace("fault", "i2c: request 0x%lx is not modelled", req);
        trace("i2c", "request 0x%lx -> EINVAL", req);
        return -EINVAL;
    }
}

long i2c_transfer(Dev &d, bool rd, void *buf, size_t n) {
    // Longer transfers are cut, and the return value gives the shortened count.
    if (n > 8192) n = 8192;
    int addr = d.slave;
    ChipSlot *s = chip_at(addr);
    auto *bytes = static_cast<uint8_t *>(buf);
    // Sixty-four bytes take three characters each, 192 in all, and the 8 spare ones hold " ..."
    // and the terminator.
    char hex[3 * 64 + 8];
    auto fmt = [&](void) {
        size_t k = 0;
        hex[0] = 0;
        for (size_t i = 0; i < n && i < 64; ++i) k += size_t(snprintf(hex + k, sizeof hex - k, " %02x", bytes[i]));
        if (n > 64) snprintf(hex + k, sizeof hex - k, " ...");
    };
    // A missing or refusing chip ends the transfer before its registers or pointer are touched.
    if (!s || s->nak || fault_find(f_nak, addr)) {
        if (rd) {
            trace("i2c", "0x%02x r %zu -> EREMOTEIO", addr, n);
        } else {
            fmt();
            trace("i2c", "0x%02x w%s -> EREMOTEIO", addr, hex);
        }
        return -EREMOTEIO;
    }
    uint8_t before = s->chip.bank_rewrites;
    if (rd) {
        // A read is formatted after the chip has filled the buffer; a write can be formatted
        // beforehand.
        chip_read(s->chip, bytes, n);
        fmt();
        trace("i2c", "0x%02x r%s", addr, hex);
    } else {
        fmt();
        chip_write(s->chip, bytes, n);
        trace("i2c", "0x%02x w%s", addr, hex);
    }
    if (s->chip.bank_rewrites != before)
        trace("fault", "0x%02x: IOCON rewritten with a different BANK within one transfer", addr);
    // Needed after reads too, since reading GPIO or INTCAP clears a pending interrupt.
    recompute_levels();
    return long(n);
}

long i2c_read(Dev &d, void *buf, size_t n) { return i2c_transfer(d, true, buf, n); }

// The const_cast holds because the write path only reads from the buffer.
long i2c_write(Dev &d, const void *buf, size_t n) { return i2c_transfer(d, false, const_cast<void *>(buf), n); }

}  // namespace vb

// SPDX-License-Identifier: MIT
// Expander register access on I2C bus 1 through i2c-dev.
#include "iic.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keymap.h"
#include "messages.h"

// Talks to the expander chips through one shared descriptor: iic_open sets it, and iic_set_address
// picks the chip for the transfers that follow. Reading registers takes two steps, a one-byte
// write that moves the chip's register pointer and then a read from there. iic_write, iic_dump and
// iic_read_port share iic_buf, so bytes left in it last only until the next transfer. iic_open has
// to come first, because the descriptor's starting value 0 is standard input.
int iic_fd = 0;
uint8_t iic_buf[iic_max_data + 1];

namespace {

constexpr const char *iic_device = "/dev/i2c-1";
constexpr int dump_length = 11;  // IODIR up to OLAT of one port
constexpr int message_size = 80;

}  // namespace

int iic_open() {
    iic_fd = open(iic_device, O_RDWR);
    if (iic_fd < 0) {
        err_perror(iic_device);
        return -1;
    }
    return 0;
}

int iic_set_address(int address) {
    if (ioctl(iic_fd, I2C_SLAVE, static_cast<long>(address)) >= 0) return 0;
    // snprintf may change errno, so the ioctl's error is kept for the message.
    const int err = errno;
    char message[message_size];
    snprintf(message, sizeof message, "I2C address %02x connect", address);
    errno = err;
    err_perror(message);
    return -1;
}

int iic_write(int address, int reg, const uint8_t *data, int count) {
    // The buffer holds one register number and at most iic_max_data bytes.
    if (count < 0 || count > iic_max_data) {
        errno = EINVAL;
        err_perror("iic write data");
        return -1;
    }
    iic_set_address(address);
    iic_buf[0] = static_cast<uint8_t>(reg);
    if (count > 0) std::memcpy(iic_buf + 1, data, static_cast<size_t>(count));
    // The result counts the register byte too: a 7-byte port set-up returns 8 on success.
    const int written = static_cast<int>(write(iic_fd, iic_buf, static_cast<size_t>(count) + 1));
    if (written < 0) {
        // The caller reports the same failure again with this errno.
        const int err = errno;
        err_perror("iic write data");
        errno = err;
    }
    return written;
}

void iic_dump(int address, int reg) {
    iic_buf[0] = static_cast<uint8_t>(reg);
    iic_set_address(address);
    const int written = static_cast<int>(write(iic_fd, iic_buf, 1));
    if (written < 0) {
        err_perror("Error writing to i2c");
    } else {
        out_printf("Wrote %d bytes to device %02x on %s\n", written, address, iic_device);
    }
    const int got = static_cast<int>(read(iic_fd, iic_buf, dump_length));
    if (got < 0) {
        err_perror("Error reading from i2c");
        return;
    }
    out_printf("Read %d bytes from %02x/%02x\n", got, address, reg);
    for (int i = 0; i < got; ++i) out_printf("  %02x", static_cast<unsigned>(iic_buf[i]));
    out_printf("\n");
}

namespace {

// Reading INTCAP or GPIO releases a pending interrupt, and a press with it, from the daemon.
// In the split-bank layout and on an MCP23008 they sit at 0x08 and 0x09 (at 0x10..0x13 in the
// power-on layout, which the probe does not reach): the probe reads around them. Every
// other register reads without effect in any layout, OLAT (0x0A there) included.
constexpr uint8_t probe_runs[][2] = {{0x00, 8}, {0x0A, 2}};  // first register, count

}  // namespace

int iic_probe(int address, uint8_t *regs) {
    if (iic_set_address(address) < 0) return -1;
    for (int i = 0; i < iic_probe_length; ++i) regs[i] = 0;
    for (const auto &run : probe_runs) {
        // Only the register pointer is written.
        if (write(iic_fd, &run[0], 1) != 1) return -1;
        if (read(iic_fd, regs + run[0], run[1]) != run[1]) return -1;
    }
    return 0;
}

int iic_read_port(int index) {
    int kind = 0;
    int address = 0;
    int port_reg = 0;
    get_xio_info(index, &kind, &address, &port_reg);
    iic_buf[0] = static_cast<uint8_t>(port_reg);
    iic_set_address(address);
    const ssize_t written = write(iic_fd, iic_buf, 1);
    const ssize_t got = read(iic_fd, iic_buf, 1);
    // After a failed pointer write the byte read could come from another register, so it is
    // dropped.
    if (written < 0 || got != 1) return -1;
    return iic_buf[0];
}

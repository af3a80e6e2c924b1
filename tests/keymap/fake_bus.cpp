// SPDX-License-Identifier: MIT
// A stand-in I2C bus: ioctl, read and write on one descriptor reach the
// virtual board's MCP23008/MCP23017 model, as i2c-dev reaches chips; every
// other descriptor goes to the C library. This file must not see the C library's declarations of the
// calls it replaces.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "harness.h"

namespace {

constexpr unsigned long i2c_slave = 0x0703;  // I2C_SLAVE of i2c-dev

using vb::Chip;

// The three error fields and read_limit are one-shot settings used up by a later transfer, while
// chips, selection and log last until reset().
struct bus_state {
    int fd = -1;
    int selected = -1;
    std::map<int, Chip> chips;
    int select_err = 0;
    int write_err = 0;
    int read_err = 0;
    // -1 means no limit, because 0 is a real one: a read that succeeds and brings no byte.
    int read_limit = -1;
    std::vector<std::string> log;
};

bus_state &bus() {
    // Built on first use rather than at start-up, because the replaced calls below serve the whole
    // program and may run before this file's own static objects would be ready.
    static bus_state b;
    return b;
}

template <typename F>
F real(const char *name) {
    // RTLD_NEXT finds the definition after this one in search order, the C library's. Calling the
    // function by name would come straight back to the replacement.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string hex(int v) {
    char s[16];
    // Two digits are a minimum: with nothing selected, -1 prints as ffffffff, which still fits the
    // buffer.
    snprintf(s, sizeof s, "%02x", v);
    return s;
}

std::string errname(int err) {
    switch (err) {
    case EREMOTEIO:
        return "EREMOTEIO";
    case EBUSY:
        return "EBUSY";
    case EINVAL:
        return "EINVAL";
    case EIO:
        return "EIO";
    case ENXIO:
        return "ENXIO";
    default:
        return std::to_string(err);
    }
}

// Takes a pending failure, logging it; 0 when none.
int take(int &pending, std::string entry) {
    // The caller's field is cleared through the reference, so a failure is delivered once. With
    // EIO pending, "w 20: 0a" is logged as "w 20: 0a !EIO".
    const int err = pending;
    pending = 0;
    if (err != 0) bus().log.push_back(entry + " !" + errname(err));
    return err;
}

// Null covers both no selection and a selected address where no chip was added.
Chip *selected_chip() {
    auto it = bus().chips.find(bus().selected);
    return it == bus().chips.end() ? nullptr : &it->second;
}

}  // namespace

namespace fake_bus {

void reset() {
    bus_state &b = bus();
    // An open /dev/null gives the bus a valid number that no other file in the process shares. It
    // is kept across resets and opened again only if there is none.
    if (b.fd < 0) b.fd = open("/dev/null", O_RDWR);
    b.selected = -1;
    b.chips.clear();
    b.select_err = b.write_err = b.read_err = 0;
    b.read_limit = -1;
    b.log.clear();
}

int fd() { return bus().fd; }
void add_chip(int address, vb::ChipType type) {
    Chip c{};
    vb::chip_reset(c, type, static_cast<uint8_t>(address));
    // A chip already at this address is replaced, along with its registers.
    bus().chips[address] = c;
}

// at() throws for an unknown address, where operator[] would quietly create a blank chip.
vb::Chip &chip(int address) { return bus().chips.at(address); }

void poke(int address, std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> b(bytes);
    // The first byte is the register address and the rest are data. Going past write() leaves the
    // bus selection and any pending failure untouched.
    vb::chip_write(chip(address), b.data(), b.size());
}

void set_inputs(int address, int port, uint8_t levels) {
    Chip &c = chip(address);
    // Register addresses are asked from the chip, so the same call serves either bank layout;
    // GPIOB, for instance, is at 0x19 once BANK is 1.
    const auto at = [&](int index) { return static_cast<uint8_t>(vb::chip_reg_addr(c, port, index)); };
    poke(address, {at(vb::reg_iodir), 0xFF});
    poke(address, {at(vb::reg_ipol), 0x00});
    poke(address, {at(vb::reg_gppu), 0xFF});
    for (int pin = 0; pin < 8; ++pin) vb::chip_set_pin(c, port, pin, (levels >> pin) & 1);
}
void fail_next_select(int err) { bus().select_err = err; }
void fail_next_write(int err) { bus().write_err = err; }
void fail_next_read(int err) { bus().read_err = err; }
void short_next_read(int n) { bus().read_limit = n; }
// This is the live list, which grows with later transfers. A caller interested in one step has to
// note its size beforehand.
const std::vector<std::string> &log() { return bus().log; }

std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto &e : bus().log) {
        // rfind with position 0 is a starts-with test, and an exclamation mark occurs only in
        // entries of failed transfers.
        if (e.rfind("w ", 0) == 0 && e.find('!') == std::string::npos) out.push_back(e.substr(2));
    }
    return out;
}

}  // namespace fake_bus

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    bus_state &b = bus();
    // The test for a negative descriptor matters before the first reset(), when b.fd is itself -1
    // and would match a caller's unopened descriptor.
    if (fd != b.fd || fd < 0) {
        // The kernel looks at the descriptor before the request; qemu-user
        // answers a request it does not know with ENOSYS first.
        if (request == i2c_slave && fcntl(fd, F_GETFD) < 0) return -1;
        return real<int (*)(int, unsigned long, ...)>("ioctl")(fd, request, arg);
    }
    const std::string entry = "sel " + hex(static_cast<int>(arg));
    if (request != i2c_slave) {
        errno = ENOTTY;
        return -1;
    }
    // Both failure paths return before b.selected is changed, so a later transfer still goes to
    // the chip selected earlier.
    if (const int err = take(b.select_err, entry)) {
        errno = err;
        return -1;
    }
    if (arg > 0x7F) {
        b.log.push_back(entry + " !" + errname(EINVAL));
        errno = EINVAL;
        return -1;
    }
    b.log.push_back(entry);
    // An address without a chip is accepted here; its absence shows only when a write or read
    // finds nobody to answer.
    b.selected = static_cast<int>(arg);
    return 0;
}

// A 32-bit build with 64-bit time selects the slave through this name.
extern "C" int __ioctl_time64(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    return ioctl(fd, request, arg);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    bus_state &b = bus();
    if (fd != b.fd || fd < 0) return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, n);
    const auto *bytes = static_cast<const uint8_t *>(buf);
    std::string entry = "w " + hex(b.selected) + ":";
    for (size_t i = 0; i < n; ++i) entry += " " + hex(bytes[i]);
    // An injected failure comes before the chip lookup: its errno wins even at an empty address,
    // and no byte reaches a chip.
    if (const int err = take(b.write_err, entry)) {
        errno = err;
        return -1;
    }
    Chip *c = selected_chip();
    if (c == nullptr) {
        // Nobody acknowledges the address.
        b.log.push_back(entry + " !" + errname(EREMOTEIO));
        errno = EREMOTEIO;
        return -1;
    }
    b.log.push_back(entry);
    // An empty write is acknowledged and logged but not handed to the chip model.
    if (n == 0) return 0;
    return static_cast<ssize_t>(vb::chip_write(*c, bytes, n));
}

extern "C" ssize_t read(int fd, void *buf, size_t n) {
    bus_state &b = bus();
    if (fd != b.fd || fd < 0) return real<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, n);
    const std::string entry = "r " + hex(b.selected) + ": " + std::to_string(n);
    if (const int err = take(b.read_err, entry)) {
        errno = err;
        return -1;
    }
    Chip *c = selected_chip();
    if (c == nullptr) {
        b.log.push_back(entry + " !" + errname(EREMOTEIO));
        errno = EREMOTEIO;
        return -1;
    }
    // The log shows the bytes asked for, so a read of 11 cut to 3 is still logged as 11.
    b.log.push_back(entry);
    size_t count = n;
    // The smaller of limit and request is used, and the limit is then spent. A read that failed
    // above leaves it pending for the next one.
    if (b.read_limit >= 0) {
        count = static_cast<size_t>(b.read_limit) < n ? static_cast<size_t>(b.read_limit) : n;
        b.read_limit = -1;
    }
    return static_cast<ssize_t>(vb::chip_read(*c, static_cast<uint8_t *>(buf), count));
}

// A fortified build reads through this name.
extern "C" ssize_t __read_chk(int fd, void *buf, size_t n, size_t) { return read(fd, buf, n); }

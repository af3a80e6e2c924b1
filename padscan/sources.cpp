// SPDX-License-Identifier: MIT
// The choice of level source at set-up, and what is printed about it: the
// pins exported through sysfs, the register block mapped from a memory
// device, or the line request; and their release.
#include "sources.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keymap.h"
#include "messages.h"
#include "padscan.h"
#include "pinsource.h"
#include "pulls.h"
#include "sysfs.h"

namespace {

constexpr char export_path[] = "/sys/class/gpio/export";
constexpr char direction_fmt[] = "/sys/class/gpio/gpio%u/direction";
constexpr char unexport_path[] = "/sys/class/gpio/unexport";
constexpr size_t block_bytes = 4096;  // the mapped GPIO block
constexpr char mem_path[] = "/dev/mem";
constexpr char gpiomem_path[] = "/dev/gpiomem";

int GpioFile = -1;
// sysfs numbers whose export this process made, so that a release gives back only those.
std::array<unsigned, max_pins> exported_numbers{};
int exported_count = 0;
uint32_t exported_pins = 0;  // GPIO mask of the pins this run exported
uint32_t kernel_pulls = 0;   // GPIO mask of the pins whose pulls the pin controller driver set

// An export refused as busy: the line is exported already, or a line request holds it. One
// exported as an input (by an earlier run, say) is ours to read; anything else belongs to
// another program, which is told and left alone.
bool held_by_other(const char *direction_path) {
    const int fd = open(direction_path, O_RDONLY);
    if (fd < 0) return true;  // no sysfs pin: a line request holds it
    std::array<char, 8> text{};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    return n < 2 || strncmp(text.data(), "in", 2) != 0;
}

// A line another program holds.
void report_busy(int gpio) { err_printf("GPIO %d is in use by another program.\n", gpio); }

// No known controller: the BCM2835 block through /dev/mem, every failure reported at once.
int open_memory(uint32_t &levels) {
    source_failure f{};
    GPIO = map_block(mem_path, gpio_block_address(), "mmap", GpioFile, f);
    if (GPIO != nullptr) {
        levels = GPIO[gplev0];  // unmasked: unconfigured bits look like changes, never dispatched
        return 0;
    }
    errno = f.err;
    err_perror(f.prefix);
    out_puts(GpioFile < 0 ? "Failed to open memory" : "Failed to map memory");
    return -1;
}

// Exports the first `n` configured pins as `base` + GPIO and makes them inputs; -1 when the export
// file cannot be opened.
int export_pins(unsigned base, int n) {
    for (int i = 0; i < n; ++i) {
        const unsigned number = base + static_cast<unsigned>(gpio_pin(i));
        const int e = sysfs_write_number(export_path, number);
        if (e < 0) {
            err_perror(export_path);
            return -1;
        }
        if (e == 0 && exported_count < max_pins) exported_numbers[static_cast<size_t>(exported_count++)] = number;
        if (e == 0) exported_pins |= pin_mask(gpio_pin(i));
        std::array<char, 64> direction{};
        snprintf(direction.data(), direction.size(), direction_fmt, number);
        if (e == EBUSY) {
            // Exported already: as an input (an earlier run's, or the daemon's beside the check)
            // it is read as it stands, which disturbs nobody; its pull is not this run's to change.
            const int pin = gpio_pin(i);
            if (held_by_other(direction.data()))
                report_busy(pin);
            else
                pulls_not_set(&pin, 1, "exported before morvex started");
            continue;
        }
        // A refused direction leaves the pin as it was; one that cannot be opened is told. Either
        // way the pin is sampled all the same.
        if (sysfs_write(direction.data(), "in") < 0) err_perror(direction.data());
    }
    return 0;
}

// The pins and lines a register source sets up.
struct pin_set {
    const soc_chip &chip;
    const int *lines;
    int nlines;
    int npins;
};

// The register block of `path` once the pins are exported as inputs; true when mapped. The pin
// controller driver sets the pulls first, where the character device takes bias flags: sysfs
// then holds the lines, and a request for them would be refused.
bool map_exported(const char *path, uint64_t offset, const char *map_prefix, const pin_set &pins, source_failure &f,
                  int &result) {
    GPIO = map_block(path, offset, map_prefix, GpioFile, f);
    if (GPIO == nullptr) {
        padscan_exit();  // the next source does not need this descriptor
        return false;
    }
    if (!cdev_set_pulls(pins.chip.label, pins.lines, pins.nlines, kernel_pulls)) kernel_pulls = 0;
    result = export_pins(pins.chip.base, pins.npins);
    return true;
}

// The first source that works, in order: /dev/mem, the character device (levels and edges from one
// request, no sysfs), /dev/gpiomem. The failures are reported only when none does. The register
// block only where sysfs can make the pins inputs; the pins are exported once it is mapped.
int open_sources(const pin_set &pins, bool exported, uint32_t &levels) {
    std::array<source_failure, 3> failed{};
    size_t nfailed = 0;
    const char *source = nullptr;
    uint32_t first = 0;
    int result = 0;
    if (exported && map_exported(mem_path, gpio_block_address(), "mmap", pins, failed[nfailed], result))
        source = mem_path;
    else if (exported)
        ++nfailed;
    if (source == nullptr) {
        if (cdev_request(pins.chip.label, pins.lines, pins.nlines, first, failed[nfailed]) == 0)
            source = cdev_path();
        else
            ++nfailed;
    }
    if (source == nullptr && exported) {
        if (map_exported(gpiomem_path, 0, "mmap /dev/gpiomem", pins, failed[nfailed], result))
            source = gpiomem_path;
        else
            ++nfailed;
    }
    if (result != 0) return -1;
    if (GPIO != nullptr) first = GPIO[gplev0];
    if (source == nullptr) {
        bool busy = false;
        for (size_t i = 0; i < nfailed; ++i) {
            for (int p = 0; p < max_pins; ++p)
                if ((failed[i].busy & pin_mask(p)) != 0) report_busy(p);
            busy = busy || failed[i].busy != 0;
            if (failed[i].busy != 0) continue;
            errno = failed[i].err;
            err_perror(failed[i].prefix);
        }
        if (!busy) out_puts("Failed to map memory");  // a line in use is no failure to map
        return -1;
    }
    if (source != mem_path) out_printf("Reading GPIO levels through %s.\n", source);
    levels = first;  // unmasked, as read
    return 0;
}

}  // namespace

int sources_open(const soc_chip &chip, const int *lines, int nlines, int npins, uint32_t &levels) {
    const unsigned base = chip.found != 0 ? chip.base : 0;
    if (chip.found == 0) return export_pins(base, npins) != 0 ? -1 : open_memory(levels);
    // sysfs makes the pins inputs for a register source; the character device needs no export.
    const bool exported = chip.in_sysfs != 0 && chip.registers != 0;
    return open_sources(pin_set{chip, lines, nlines, npins}, exported, levels);
}

uint32_t sources_register_pulls() { return exported_pins & ~kernel_pulls; }

void padscan_exit() {
    if (GpioFile >= 0) close(GpioFile);
    GpioFile = -1;
}

void padscan_release() {
    for (int i = 0; i < exported_count; ++i)
        sysfs_write_number(unexport_path, exported_numbers[static_cast<size_t>(i)]);
    exported_count = 0;
    exported_pins = 0;
    kernel_pulls = 0;
    cdev_release();
    if (GPIO != nullptr) munmap(const_cast<uint32_t *>(GPIO), block_bytes);
    GPIO = nullptr;
    padscan_exit();
}

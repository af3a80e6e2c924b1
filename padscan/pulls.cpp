// SPDX-License-Identifier: MIT
// Pull resistors: the bias flags of a line request, and the BCM2835 and
// BCM2711 pull registers, told apart by the device tree.
#include "pulls.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "keymap.h"
#include "messages.h"

namespace {

constexpr size_t gppud = 37;      // word of GPPUD (0x94)
constexpr size_t gppudclk0 = 38;  // word of GPPUDCLK0 (0x98)
constexpr size_t pup_pdn0 = 57;   // word of GPIO_PUP_PDN_CNTRL_REG0 (0xe4)
constexpr int pins_per_pup_pdn = 16;
// The data sheet asks for 150 cycles after GPPUD and after the clock; a few
// microseconds cover that at any core clock.
constexpr unsigned pud_wait_us = 5;

constexpr const char *pull_names[] = {"as is", "up", "down", "none"};

// The GPIO block's node: at bus address 0x7e200000 on every BCM2835-family SoC.
constexpr char compatible_path[] = "/proc/device-tree/soc/gpio@7e200000/compatible";

enum class layout { unknown, bcm2835, bcm2711 };

struct compatible_layout {
    const char *name;
    layout regs;
};
constexpr std::array<compatible_layout, 3> layouts = {{
    {"brcm,bcm2835-gpio", layout::bcm2835},
    {"brcm,bcm2711-gpio", layout::bcm2711},
    {"brcm,bcm7211-gpio", layout::bcm2711},
}};

// The register layout the GPIO node names: the first known string of its compatible list.
layout block_layout() {
    std::array<char, 128> text{};
    const int fd = open(compatible_path, O_RDONLY);
    if (fd < 0) return layout::unknown;
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    // The property is a list of strings, each ended by a NUL.
    for (ssize_t at = 0; at < n; at += ssize_t(strlen(text.data() + at)) + 1)
        for (const compatible_layout &l : layouts)
            if (strcmp(text.data() + at, l.name) == 0) return l.regs;
    return layout::unknown;
}

// GPPUD's code of a pull: 0 off, 1 down, 2 up.
uint32_t bcm2835_code(int pull) { return pull == pull_up ? 2 : pull == pull_down ? 1 : 0; }
// A GPIO_PUP_PDN_CNTRL field's code: 00 none, 01 up, 10 down.
uint32_t bcm2711_code(int pull) { return pull == pull_up ? 1 : pull == pull_down ? 2 : 0; }

// The pull asked for a line, as is unless the line is in `mine`.
int pull_of(int line, uint32_t mine) {
    return line >= 0 && line < 32 && (mine & uint32_t{1} << line) != 0 ? gpio_pull(line) : int{pull_as_is};
}

bool set_bcm2835(volatile uint32_t *block, const int *lines, int n, uint32_t mine) {
    bool wrote = false;
    for (int pull = pull_up; pull <= pull_none; ++pull) {
        uint32_t clock = 0;
        for (int i = 0; i < n; ++i)
            if (pull_of(lines[i], mine) == pull) clock |= uint32_t{1} << lines[i];
        if (clock == 0) continue;
        block[gppud] = bcm2835_code(pull);
        usleep(pud_wait_us);
        block[gppudclk0] = clock;
        usleep(pud_wait_us);
        block[gppud] = 0;
        block[gppudclk0] = 0;
        wrote = true;
    }
    return wrote;
}

bool set_bcm2711(volatile uint32_t *block, const int *lines, int n, uint32_t mine) {
    bool wrote = false;
    for (int i = 0; i < n; ++i) {
        const int pull = pull_of(lines[i], mine);
        if (pull == pull_as_is) continue;
        const size_t word = pup_pdn0 + size_t(lines[i] / pins_per_pup_pdn);
        const int shift = (lines[i] % pins_per_pup_pdn) * 2;
        block[word] = (block[word] & ~(uint32_t{3} << shift)) | bcm2711_code(pull) << shift;
        wrote = true;
    }
    return wrote;
}

}  // namespace

uint64_t pull_bias_flags(int pull) {
    switch (pull) {
    case pull_up:
        return GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    case pull_down:
        return GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    case pull_none:
        return GPIO_V2_LINE_FLAG_BIAS_DISABLED;
    default:
        return 0;
    }
}

bool block_set_pulls(volatile uint32_t *block, const int *lines, int n, uint32_t mine) {
    bool asked = false;
    for (int i = 0; i < n; ++i) asked = asked || pull_of(lines[i], mine) != pull_as_is;
    if (!asked) return false;  // the device tree is read only for a pull to write
    bool wrote = false;
    switch (block_layout()) {
    case layout::bcm2835:
        wrote = set_bcm2835(block, lines, n, mine);
        break;
    case layout::bcm2711:
        wrote = set_bcm2711(block, lines, n, mine);
        break;
    case layout::unknown:
        for (int i = 0; i < n; ++i)
            if (pull_of(lines[i], mine) != pull_as_is) pulls_not_set(&lines[i], 1, "the pin controller is not known");
        break;
    }
    // A pin takes a moment to charge through its new pull before it is read.
    if (wrote) usleep(pud_wait_us);
    return wrote;
}

void pulls_not_set(const int *lines, int n, const char *reason) {
    for (int i = 0; i < n; ++i) {
        const int pull = gpio_pull(lines[i]);
        if (pull != pull_as_is) err_printf("GPIO %d: pull %s not set: %s\n", lines[i], pull_names[pull], reason);
    }
}

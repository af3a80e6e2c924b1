// SPDX-License-Identifier: MIT
// Pull resistors: the bias flags of a line request, and the BCM2835 and
// BCM2711 pull registers.
#include "pulls.h"

#include <linux/gpio.h>
#include <unistd.h>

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

// GPPUD's code of a pull: 0 off, 1 down, 2 up.
uint32_t bcm2835_code(int pull) { return pull == pull_up ? 2 : pull == pull_down ? 1 : 0; }
// A GPIO_PUP_PDN_CNTRL field's code: 00 none, 01 up, 10 down.
uint32_t bcm2711_code(int pull) { return pull == pull_up ? 1 : pull == pull_down ? 2 : 0; }

bool set_bcm2835(volatile uint32_t *block, const int *lines, int n) {
    bool wrote = false;
    for (int pull = pull_up; pull <= pull_none; ++pull) {
        uint32_t clock = 0;
        for (int i = 0; i < n; ++i)
            if (gpio_pull(lines[i]) == pull) clock |= uint32_t{1} << lines[i];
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

bool set_bcm2711(volatile uint32_t *block, const int *lines, int n) {
    bool wrote = false;
    for (int i = 0; i < n; ++i) {
        const int pull = gpio_pull(lines[i]);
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

bool block_set_pulls(volatile uint32_t *block, const char *label, const int *lines, int n) {
    bool wrote = false;
    if (label != nullptr && strcmp(label, "pinctrl-bcm2835") == 0) {
        wrote = set_bcm2835(block, lines, n);
    } else if (label != nullptr && strcmp(label, "pinctrl-bcm2711") == 0) {
        wrote = set_bcm2711(block, lines, n);
    } else {
        pulls_not_set(lines, n,
                      label == nullptr ? "the pin controller is not known" : "no pull registers known for it");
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

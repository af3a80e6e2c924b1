// SPDX-License-Identifier: MIT
// Pull resistors of the polled pins, set once at start-up as the
// configuration asks (keymap.h: gpio_pull), on the lines this run holds only:
// bias flags on a line request, where the kernel's pin controller driver sets
// them (pinsource.h: cdev_request, cdev_set_pulls), or, where no character
// device takes bias flags, the controller's pull registers in the mapped block.
//
// Register layouts, by the compatible string of the device tree's GPIO node
// (/proc/device-tree/soc/gpio@7e200000/compatible):
//   brcm,bcm2835-gpio (Pi 1 to 3, Zero): GPPUD (0x94) holds the pull, GPPUDCLK0
//     (0x98) clocks it into the pins of its mask; both written back to 0 after.
//   brcm,bcm2711-gpio, brcm,bcm7211-gpio (Pi 4, CM4): GPIO_PUP_PDN_CNTRL_REG0..1
//     (0xe4, 0xe8), two bits a pin, 01 up and 10 down; only the pins' own
//     fields are rewritten. A kernel may label this controller like a
//     BCM2835's, and GPPUD does nothing there: the label cannot tell them apart.
// Any other node, or none, gets no register write: its pins are reported.
#pragma once
#include <cstdint>

// Line request flags that ask for `pull` (pin_pull); 0 for pull_as_is.
uint64_t pull_bias_flags(int pull);
// Set the asked pulls of those `lines` in the GPIO mask `mine` through `block`, the mapped GPIO
// block; reports each such pin it cannot set. True when it wrote.
bool block_set_pulls(volatile uint32_t *block, const int *lines, int n, uint32_t mine);
// Report each pin of `lines` whose pull was asked for, that it was not set and why.
void pulls_not_set(const int *lines, int n, const char *reason);

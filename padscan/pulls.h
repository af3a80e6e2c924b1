// SPDX-License-Identifier: MIT
// Pull resistors of the polled pins, set once at start-up as the
// configuration asks (keymap.h: gpio_pull): bias flags on the line request,
// or the controller's pull registers in the mapped block.
//
// Register layouts, by the controller's label:
//   pinctrl-bcm2835 (Pi 1 to 3, Zero): GPPUD (0x94) holds the pull, GPPUDCLK0
//     (0x98) clocks it into the pins of its mask; both written back to 0 after.
//   pinctrl-bcm2711 (Pi 4): GPIO_PUP_PDN_CNTRL_REG0..1 (0xe4, 0xe8), two bits a
//     pin, 01 up and 10 down; only the pins' own fields are rewritten.
// Any other controller gets no register write: its pins are reported.
#pragma once
#include <cstdint>

// Line request flags that ask for `pull` (pin_pull); 0 for pull_as_is.
uint64_t pull_bias_flags(int pull);
// Set the asked pulls of `lines` through `block`, the mapped GPIO block of the controller
// labelled `label` (null: not known); reports each pin it cannot set. True when it wrote.
bool block_set_pulls(volatile uint32_t *block, const char *label, const int *lines, int n);
// Report each pin of `lines` whose pull was asked for, that it was not set and why.
void pulls_not_set(const int *lines, int n, const char *reason);

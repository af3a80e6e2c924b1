// SPDX-License-Identifier: MIT
// The scanner's level source, chosen at set-up (the order: padscan.h), with
// its messages. padscan_exit and padscan_release are defined beside it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pinsource.h"

constexpr size_t gplev0 = 13;  // word index of the pin level register
constexpr int max_pins = 32;   // GPIO 0..31 fit one level word

// The level word covers GPIO 0..31 only; any other number has no bit.
constexpr uint32_t pin_mask(int p) { return (p >= 0 && p < max_pins) ? (uint32_t{1} << p) : 0; }

// Export the first `npins` configured pins where `chip` needs it and open the first level source that
// works for the `nlines` distinct `lines`, printing what it must; 0 with the first word as read in
// `levels`, or -1. Sets GPIO when the source is a register block.
int sources_open(const soc_chip &chip, const int *lines, int nlines, int npins, uint32_t &levels);
// After sources_open: the GPIO mask of the pins this run exported whose pulls the pin controller
// driver did not set, which only the register block can set.
uint32_t sources_register_pulls();

// SPDX-License-Identifier: MIT
// Pull resistors of the board's pins: where they start, what moves them (a
// line request's bias, the block's pull registers), and the level they give
// a pin that nothing drives.
#pragma once
#include <cstdint>

namespace vb {

struct PiBoard;

enum Pull : uint8_t { pl_none, pl_up, pl_down };

// Start every pin pulled up, or with `soc` at the SoC's power-on pulls; lay the model's pull registers.
void pulls_fill(PiBoard &pi, bool soc, uint32_t *shadow);
// With the SoC's pulls: the pull of each pin the program took, at the end of the run.
void pulls_report();
// Pins whose pull holds them high while nothing drives them (a pin without a pull reads low).
uint32_t pulls_high();
// Give GPIO `pin` the pull `p`; a change is traced, naming `by`.
void pull_set(int pin, uint8_t p, const char *by);
// Whether page word `word` is a pull register of this board's controller.
bool pull_register(uint32_t word);
// The program changed pull registers (`words`, their values before in `before`); act on them.
void pulls_written(const uint32_t *words, const uint32_t *before, int n);

}  // namespace vb
